"""Runs a command with its output discarded and prints its wall time in
seconds and its peak resident memory in kilobytes, for machines without
/usr/bin/time. The child starts as a copy of this interpreter, so a reading
never falls below this interpreter's own size."""
import resource
import subprocess
import sys
import time

start = time.perf_counter()
status = subprocess.call(sys.argv[1:], stdout=subprocess.DEVNULL)
elapsed = time.perf_counter() - start
if status != 0:
    sys.exit("%s: exit status %d" % (" ".join(sys.argv[1:]), status))
print("%.6f %d" % (elapsed, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
