#!/usr/bin/env python3
"""Compiles and runs every ```cpp block of a Markdown file as a program.

Each block is a complete program. Its '// expect: <line>' comments, in
order, are the lines it must print; a block without them must only exit
with status 0. Binaries are kept under the work directory by a hash of the
block and the command, so that reruns (stress modes) do not compile again.

  check_cpp_blocks.py --cxx c++ --work DIR [--flag=F]... -- doc.md [lib.a -lx ...]
"""
import argparse
import concurrent.futures
import hashlib
import os
import re
import subprocess
import sys


def blocks(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    out, cur, start = [], None, 0
    for n, line in enumerate(lines, 1):
        if cur is None and line.strip() == "```cpp":
            cur, start = [], n + 1
        elif cur is not None and line.strip() == "```":
            out.append((start, "\n".join(cur) + "\n"))
            cur = None
        elif cur is not None:
            cur.append(line)
    return out


def check(args, doc, start, code):
    cmd = [args.cxx, "-std=c++17"] + args.flag
    key = hashlib.sha1((code + "\0" + " ".join(cmd + args.libs)).encode()).hexdigest()[:16]
    src = os.path.join(args.work, key + ".cpp")
    exe = os.path.join(args.work, key)
    where = "%s:%d" % (doc, start)
    if not os.path.exists(exe):
        with open(src, "w", encoding="utf-8") as f:
            f.write(code)
        r = subprocess.run(cmd + [src, "-o", exe + ".tmp"] + args.libs + ["-lm"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            return "%s: does not compile:\n%s" % (where, r.stderr)
        os.replace(exe + ".tmp", exe)
    r = subprocess.run([exe], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        return "%s: exit status %d\n%s%s" % (where, r.returncode, r.stdout, r.stderr)
    expected = re.findall(r"// expect: ?(.*)$", code, re.M)
    if expected and r.stdout.split("\n")[:-1] != expected:
        return "%s: printed\n%s\nexpected\n%s" % (where, r.stdout, "\n".join(expected))
    return None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cxx", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--flag", action="append", default=[])
    p.add_argument("doc")
    p.add_argument("libs", nargs="*")
    args = p.parse_args()
    os.makedirs(args.work, exist_ok=True)
    found = blocks(args.doc)
    if not found:
        print("no cpp blocks in " + args.doc)
        return 1
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda b: check(args, args.doc, *b), found))
    failures = [r for r in results if r]
    for f in failures:
        print(f)
    print("%d of %d blocks ok" % (len(found) - len(failures), len(found)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
