#!/usr/bin/env python3
"""Runs every .kiv script of one area folder under kiv and checks it.

A script checks itself with assert, or states its expected output inline:
  print(1 + 1) -- expect: 2
One "-- expect: TEXT" comment per printed line; the expected standard output
is those texts, in file order, each followed by a newline. A script that
must fail carries "-- expect error: TEXT": it must then exit with status 1
and TEXT must appear in its standard error. Any other script must exit with
status 0 and write nothing to standard error.
"""
import os
import subprocess
import sys

EXPECT = "-- expect: "
EXPECT_ERROR = "-- expect error: "


def check(kiv, path):
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        lines = f.read().split("\n")
    out, err = [], None
    for line in lines:
        i = line.find(EXPECT)
        if i >= 0:
            out.append(line[i + len(EXPECT):])
        j = line.find(EXPECT_ERROR)
        if j >= 0:
            err = line[j + len(EXPECT_ERROR):]
    try:
        p = subprocess.run([kiv, os.path.basename(path)], cwd=os.path.dirname(path),
                           capture_output=True, timeout=300, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return ["timed out"]
    stdout = p.stdout.decode("utf-8", "surrogateescape")
    stderr = p.stderr.decode("utf-8", "surrogateescape")
    problems = []
    want = "".join(t + "\n" for t in out)
    if stdout != want:
        got = stdout.split("\n")
        exp = want.split("\n")
        for n, (g, e) in enumerate(zip(got, exp), 1):
            if g != e:
                problems.append(f"output line {n}: expected {e!r}, got {g!r}")
                break
        else:
            problems.append(f"expected {len(exp) - 1} output lines, got {len(got) - 1}")
    if err is None:
        if p.returncode != 0 or stderr:
            problems.append(f"exit status {p.returncode}, stderr: {stderr.strip()[:2000]}")
    else:
        if p.returncode != 1:
            problems.append(f"expected exit status 1, got {p.returncode}")
        if err not in stderr:
            problems.append(f"expected error {err!r} in stderr, got {stderr.strip()[:2000]!r}")
    return problems


def main():
    kiv, folder = sys.argv[1], sys.argv[2]
    scripts = sorted(f for f in os.listdir(folder) if f.endswith(".kiv"))
    failed = 0
    for s in scripts:
        problems = check(os.path.abspath(kiv), os.path.join(os.path.abspath(folder), s))
        if problems:
            failed += 1
            print(f"FAIL {s}")
            for pr in problems:
                print(f"    {pr}")
        else:
            print(f"ok   {s}")
    print(f"{len(scripts) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
