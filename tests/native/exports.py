#!/usr/bin/env python3
"""Checks the dynamic symbols of a binary against the public headers.

usage: exports.py BINARY HEADER...

Every function the headers declare must be exported (native modules resolve
them from the program or from libkiv.so), and nothing else of Kiv may be:
no exported name may mention kiv unless the headers declare it.
"""
import re
import subprocess
import sys

DECL = re.compile(r"\b((?:kiv_|kivL_|kivopen_)\w+)\s*\(")


def declared(headers):
    names = set()
    for h in headers:
        with open(h) as f:
            text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
        in_macro = False
        for line in text.split("\n"):
            if in_macro or line.lstrip().startswith("#"):
                in_macro = line.rstrip().endswith("\\")
                continue
            # a declaration, not a use inside a macro or a typedef'd pointer
            m = DECL.search(line)
            if m and not line.lstrip().startswith("typedef"):
                names.add(m.group(1))
    return names


def exported(binary):
    out = subprocess.run(["nm", "-D", "--defined-only", binary], check=True,
                         capture_output=True, text=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}


def main():
    binary, headers = sys.argv[1], sys.argv[2:]
    want, have = declared(headers), exported(binary)
    problems = []
    missing = sorted(want - have)
    if missing:
        problems.append("declared but not exported: " + " ".join(missing))
    extra = sorted(s for s in have - want if "kiv" in s.lower())
    if extra:
        problems.append("exported but not public: " + " ".join(extra))
    for p in problems:
        print(p)
    if not want:
        problems.append("no declarations found")
    print(f"{len(want)} public functions, {len(have)} exported symbols")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
