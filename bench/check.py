#!/usr/bin/env python3
"""Runs every classic benchmark program once at a tiny size under kiv.

A script error or a wrong result (each program checks its own and then
exits with a nonzero status) fails the check; so does a missing "ok" line.
A last case makes sure that a wrong result does fail. With a full collection
at every allocation point (KIV_GC_STRESS=full) only the programs that stay
quick run.
  check.py KIV [name...]
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# name, tiny arguments (iterations, size, ...), quick under a full
# collection at every allocation point
CASES = [
    ("Bounce", ["1"], True),
    ("CD", ["1", "2"], False),
    ("DeltaBlue", ["1", "10"], True),
    ("Havlak", ["1", "1", "0", "1"], False),
    ("Json", ["1"], False),
    ("List", ["1"], True),
    ("Mandelbrot", ["1", "1"], True),
    ("NBody", ["1", "10"], True),
    ("Permute", ["1"], True),
    ("Queens", ["1"], True),
    ("Richards", ["1"], False),
    ("Sieve", ["1"], True),
    ("Storage", ["1"], False),
    ("Towers", ["1"], False),
]


def run(kiv, name, args):
    return subprocess.run([kiv, name + ".kiv"] + args, cwd=HERE, capture_output=True, text=True,
                          errors="replace")


def main():
    kiv = os.path.abspath(sys.argv[1])
    only = set(sys.argv[2:])
    full_stress = os.environ.get("KIV_GC_STRESS") == "full"
    failures = 0
    ran = 0
    passed = 0
    for name, args, quick in CASES:
        if (only and name not in only) or (full_stress and not quick):
            continue
        ran += 1
        p = run(kiv, name, args)
        want = "%s: 1 iterations, size %s, ok\n" % (name, args[1] if len(args) > 1 else "1")
        if p.returncode == 0 and p.stdout == want and not p.stderr:
            passed += 1
        else:
            failures += 1
            print("FAIL %s %s: status %d\n%s%s" % (name, " ".join(args), p.returncode, p.stdout, p.stderr))
    if not only or "Mandelbrot" in only:
        # No result is known for this size: the run must fail.
        p = run(kiv, "Mandelbrot", ["1", "2"])
        if p.returncode != 1 or "Mandelbrot: wrong result" not in p.stderr:
            failures += 1
            print("FAIL a wrong result passed: status %d\n%s" % (p.returncode, p.stderr))
    print("%d of %d classic programs passed" % (passed, ran))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
