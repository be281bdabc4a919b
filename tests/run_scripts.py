#!/usr/bin/env python3
"""Runs every .kiv script of one area folder under kiv and checks it.

A script checks itself with assert, or states its expected output inline:
  print(1 + 1) -- expect: 2
One "-- expect: TEXT" comment per printed line; the expected standard output
is those texts, in file order, each followed by a newline. A script that
must fail carries "-- expect error: TEXT": it must then exit with status 1
and TEXT must appear in its standard error. Any other script must exit with
status 0 and write nothing to standard error.

With --kivc PATH each script is first compiled with kivc and the binary
chunk is run in its place (with --strip, compiled with -s: positions then
vanish from messages, so an expected error is matched without its
"chunk:line: " prefix).
"""
import os
import subprocess
import sys

EXPECT = "-- expect: "
EXPECT_ERROR = "-- expect error: "


import re
import tempfile

POSITION = re.compile(r"^[^:\s]*:\d+: ")


def compile_chunk(kivc, path, strip, tmp):
    out = os.path.join(tmp, os.path.basename(path) + ".out")
    cmd = [kivc] + (["-s"] if strip else []) + ["-o", out, os.path.basename(path)]
    p = subprocess.run(cmd, cwd=os.path.dirname(path), capture_output=True)
    if p.returncode != 0:
        return None, p.stderr.decode("utf-8", "replace")
    return out, None


def check(kiv, path, kivc=None, strip=False, tmp=None):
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
    target = os.path.basename(path)
    if kivc:
        target, problem = compile_chunk(kivc, path, strip, tmp)
        if target is None:
            if err is not None and (err in problem or
                                    (strip and POSITION.sub("", err) in problem)):
                return []
            return [f"kivc failed: {problem.strip()[:2000]}"]
        if strip and err is not None:
            err = POSITION.sub("", err)
    try:
        p = subprocess.run([kiv, target], cwd=os.path.dirname(path),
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
    args = sys.argv[1:]
    kivc, strip = None, False
    if "--kivc" in args:
        i = args.index("--kivc")
        kivc = os.path.abspath(args[i + 1])
        del args[i:i + 2]
    if "--strip" in args:
        args.remove("--strip")
        strip = True
    kiv, folder = args[0], args[1]
    scripts = sorted(f for f in os.listdir(folder) if f.endswith(".kiv"))
    failed = 0
    tmp = tempfile.mkdtemp()
    for s in scripts:
        problems = check(os.path.abspath(kiv), os.path.join(os.path.abspath(folder), s),
                         kivc, strip, tmp)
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
