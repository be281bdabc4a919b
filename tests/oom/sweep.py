#!/usr/bin/env python3
"""Runs the allocation-failure sweep (oom_sweep) over scripts, in parallel.

  sweep.py --host OOM_SWEEP [--kiv KIV] [--jobs N] [--max-runs M]
           [--fail 1,2] [--log DIR] [--exclude AREA/NAME,...]
           [--skip-under-stress] PATH...

PATH is a .kiv script or a folder searched for them. Each script is counted
first, then its positions are cut into chunks that the workers run; with
--max-runs M a script gets a stride so that it has at most M runs per
failure mode (0: every allocation). --fail lists the modes: 1 fails one
allocation (an emergency collection and a retry follow), 2 fails the retry
too (the memory error is raised). A run that crashes, leaks or touches freed
memory is a finding: its report goes to the log folder and the sweep goes on
behind it. Exits with 1 when there are findings (77 when skipped under
collector stress with --skip-under-stress).
"""
import argparse
import concurrent.futures as cf
import os
import re
import subprocess
import sys
import threading

WHERE = re.compile(r"oom_sweep: (.*): failing allocation (\d+)")
SUMMARY = re.compile(r"(\d+) runs .*?: (\d+) ended ok, (\d+) with an error, (\d+) states refused, "
                     r"(\d+) never reached.*?(\d+) ran away")
CHUNK = 200


def scripts_of(paths):
    out = []
    for p in paths:
        if os.path.isdir(p):
            for root, _, files in sorted(os.walk(p)):
                out += [os.path.join(root, f) for f in sorted(files) if f.endswith(".kiv")]
        else:
            out.append(p)
    return out


class Sweep:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.runs = self.ok = self.errors = self.refused = self.missed = self.runaway = 0
        self.findings = []

    def host(self, script, extra):
        cmd = [self.args.host] + (["--kiv", self.args.kiv] if self.args.kiv else [])
        return subprocess.run(cmd + extra + [os.path.abspath(script)], capture_output=True,
                              timeout=self.args.timeout, stdin=subprocess.DEVNULL)

    def finding(self, script, fail, pos, text):
        with self.lock:
            n = len(self.findings) + 1
            self.findings.append((script, fail, pos))
            name = None
            if self.args.log:
                os.makedirs(self.args.log, exist_ok=True)
                name = os.path.join(self.args.log, f"finding{n}.txt")
                with open(name, "w", errors="replace") as f:
                    f.write(text)
            head = [l for l in text.splitlines() if "ERROR" in l or "oom_sweep:" in l][:3]
            print(f"FINDING {n}: {script} failing allocation {pos} (mode {fail})"
                  + (f", report in {name}" if name else ""), flush=True)
            for l in head:
                print("   ", l[:300], flush=True)

    def count(self, script):
        p = self.host(script, ["--count"])
        if p.returncode != 0:
            self.finding(script, 0, 0, p.stderr.decode("utf-8", "replace"))
            return 0
        return int(p.stdout.split()[0])

    def chunk(self, script, fail, first, last, stride):
        """Runs positions first, first + stride, ... <= last; returns chunks left to do."""
        try:
            p = self.host(script, ["--from", str(first), "--to", str(last), "--stride",
                                   str(stride), "--fail", str(fail)])
        except subprocess.TimeoutExpired:
            self.finding(script, fail, first, f"timed out in positions {first}..{last}\n")
            return []
        out = p.stdout.decode("utf-8", "replace")
        m = SUMMARY.search(out)
        if p.returncode == 0 and m:
            if self.args.verbose:
                print(out.strip(), flush=True)
            with self.lock:
                self.runs += int(m.group(1))
                self.ok += int(m.group(2))
                self.errors += int(m.group(3))
                self.refused += int(m.group(4))
                self.missed += int(m.group(5))
                self.runaway += int(m.group(6))
            return []
        err = p.stderr.decode("utf-8", "replace")
        where = WHERE.findall(err)
        pos = int(where[-1][1]) if where else first
        self.finding(script, fail, pos, err)
        with self.lock:
            self.runs += (pos - first) // stride + 1
        nxt = pos + stride
        return [(script, fail, nxt, last, stride)] if nxt <= last else []

    def run(self, scripts):
        with cf.ThreadPoolExecutor(self.args.jobs) as pool:
            counts = list(pool.map(self.count, scripts))
            tasks = []
            for script, n in zip(scripts, counts):
                stride = 1 if self.args.max_runs == 0 else (n + self.args.max_runs - 1) // self.args.max_runs
                stride = max(stride, 1)
                for fail in self.args.fail:
                    size = CHUNK if stride == 1 else self.args.long_chunk
                    for first in range(1 + self.args.offset, n + 1, size * stride):
                        tasks.append((script, fail, first, min(n, first + size * stride - 1), stride))
            # the longest scripts first, so that they do not finish last
            order = {s: n for s, n in zip(scripts, counts)}
            tasks.sort(key=lambda t: -order[t[0]])
            pending = {pool.submit(self.chunk, *t) for t in tasks}
            while pending:
                done, pending = cf.wait(pending, return_when=cf.FIRST_COMPLETED)
                for d in done:
                    for t in d.result():
                        pending.add(pool.submit(self.chunk, *t))
        print(f"oom sweep: {len(scripts)} scripts, {sum(counts)} allocations counted, {self.runs} runs "
              f"({self.ok} ended ok, {self.errors} with an error, {self.refused} states refused, "
              f"{self.missed} never reached the failing allocation, {self.runaway} ran away), "
              f"{len(self.findings)} findings",
              flush=True)
        return 1 if self.findings else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--kiv")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--max-runs", type=int, default=0)
    ap.add_argument("--fail", default="1,2")
    ap.add_argument("--log")
    ap.add_argument("--exclude", default="")
    ap.add_argument("--timeout", type=int, default=3600)
    ap.add_argument("--skip-under-stress", action="store_true")
    ap.add_argument("--verbose", action="store_true", help="a line for each chunk done")
    ap.add_argument("--long-chunk", type=int, default=20, help="runs per chunk with a stride")
    ap.add_argument("--offset", type=int, default=0, help="start at position 1 + offset")
    ap.add_argument("paths", nargs="+")
    args = ap.parse_args()
    if args.skip_under_stress and os.environ.get("KIV_GC_STRESS"):
        print("oom sweep: skipped under KIV_GC_STRESS")
        return 77
    args.fail = [int(x) for x in args.fail.split(",")]
    excluded = set(x for x in args.exclude.split(",") if x)
    scripts = [s for s in scripts_of(args.paths)
               if os.path.basename(s) not in excluded and
               os.path.join(os.path.basename(os.path.dirname(s)), os.path.basename(s)) not in excluded]
    return Sweep(args).run(scripts)


if __name__ == "__main__":
    sys.exit(main())
