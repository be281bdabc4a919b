#!/usr/bin/env python3
"""Checks the manual in docs/: every example runs, every name is documented.

usage:
  run_docs.py examples --kiv KIV --cc CC --cxx CXX --include DIR --lib LIB
                       [--flags "EXTRA FLAGS"] FILE.md...
  run_docs.py complete --kiv KIV --headers H... --docs DIR

"examples" extracts every fenced block of the given Markdown files:
  ```kiv   a script, run by kiv and checked like a script of tests/scripts
           (one "-- expect: TEXT" per printed line, "-- expect error: TEXT");
           it runs as "example.kiv" in a fresh directory
  ```c     a complete C program, compiled against the public headers only
  ```cpp   a complete C++ program, likewise; both must exit with status 0,
           and when the block has "// expect: TEXT" comments, its standard
           output must be those texts, one line each, in file order
Any other info string (text, sh, ...) marks a block that is not run; a fence
without an info string is an error, so that no example is skipped silently.

"complete" lists every field of the standard library tables (from the
running kiv), every method of file handles, and every function, macro and
type the public headers declare, and fails on each one the manual does not
document. A name is documented by a heading that starts with it (or lists it
in a list of names separated by commas), or by a list item or table row that starts with it in
backticks.
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import run_scripts  # noqa: E402

FENCE = re.compile(r"^( {0,3})```\s*([^\s`]*)")
RUN_KINDS = ("kiv", "c", "cpp")
C_EXPECT = "// expect: "


def blocks(path):
    """Yields (info, first line number, text) for each fenced block."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        indent, info, start = len(m.group(1)), m.group(2), i + 1
        body = []
        i += 1
        while i < len(lines) and not re.match(r"^ {0,3}```\s*$", lines[i]):
            line = lines[i]
            body.append(line[indent:] if line[:indent].strip() == "" else line)
            i += 1
        if i >= len(lines):
            yield info, start, None
            return
        yield info, start, "\n".join(body) + "\n"
        i += 1


def run_kiv(args, text, tmp):
    path = os.path.join(tmp, "example.kiv")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return run_scripts.check(args.kiv, path)


def run_native(args, kind, text, tmp):
    src = os.path.join(tmp, "example." + kind)
    with open(src, "w", encoding="utf-8") as f:
        f.write(text)
    obj, exe = os.path.join(tmp, "example.o"), os.path.join(tmp, "example")
    extra = args.flags.split()
    if kind == "c":
        compile_cmd = [args.cc, "-std=c99"]
    else:
        compile_cmd = [args.cxx, "-std=c++17"]
    compile_cmd += ["-Wall", "-Wextra", "-Werror", "-I", args.include] + extra
    compile_cmd += ["-c", src, "-o", obj]
    p = subprocess.run(compile_cmd, capture_output=True, cwd=tmp)
    if p.returncode != 0:
        return [f"does not compile: {p.stderr.decode(errors='replace').strip()[:3000]}"]
    libdir = os.path.dirname(os.path.abspath(args.lib))
    link = [args.cxx, obj, args.lib] + args.libs.split() + ["-lm", f"-Wl,-rpath,{libdir}", "-o", exe] + extra
    p = subprocess.run(link, capture_output=True, cwd=tmp)
    if p.returncode != 0:
        return [f"does not link: {p.stderr.decode(errors='replace').strip()[:3000]}"]
    try:
        p = subprocess.run([exe], capture_output=True, cwd=tmp, timeout=300,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return ["timed out"]
    if p.returncode != 0:
        out = (p.stdout + p.stderr).decode(errors="replace").strip()[:3000]
        return [f"exit status {p.returncode}: {out}"]
    want = [line[line.find(C_EXPECT) + len(C_EXPECT):]
            for line in text.split("\n") if C_EXPECT in line]
    got = p.stdout.decode("utf-8", "surrogateescape")
    if want and got != "".join(w + "\n" for w in want):
        return [f"expected output {want!r}, got {got.splitlines()!r}"[:3000]]
    return []


def check_block(args, name, line, info, text):
    with tempfile.TemporaryDirectory() as tmp:
        if info == "kiv":
            problems = run_kiv(args, text, tmp)
        else:
            problems = run_native(args, info, text, tmp)
    return f"{name}:{line} ({info})", problems


def examples(args):
    jobs, problems = [], []
    for md in args.files:
        name = os.path.basename(md)
        for info, line, text in blocks(md):
            if text is None:
                problems.append((f"{name}:{line}", ["fence never closed"]))
            elif info == "":
                problems.append((f"{name}:{line}", ["fence without an info string"]))
            elif info in RUN_KINDS:
                jobs.append((name, line, info, text))
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda j: check_block(args, *j), jobs))
    failed = 0
    for where, probs in problems + results:
        if probs:
            failed += 1
            print(f"FAIL {where}")
            for pr in probs:
                print(f"    {pr}")
        else:
            print(f"ok   {where}")
    print(f"{len(results) + len(problems) - failed} passed, {failed} failed")
    return 1 if failed else 0


# Lists the fields of the library tables and the methods of file handles.
LIST_LIBRARIES = r"""
local libs = {"coroutine", "package", "string", "table", "math", "bit32",
              "io", "os", "debug"}
local islib = {}
for _, l in ipairs(libs) do islib[l] = true end
for k, v in pairs(_G) do
  if not islib[k] then print(k) end
end
for _, l in ipairs(libs) do
  for k in pairs(_G[l]) do print(l .. "." .. k) end
end
for k in pairs(getmetatable(io.stdout).__index) do
  if not k:find("^__") then print("file:" .. k) end
end
"""


def library_names(kiv):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "list.kiv")
        with open(path, "w") as f:
            f.write(LIST_LIBRARIES)
        p = subprocess.run([kiv, path], capture_output=True, check=True)
    return p.stdout.decode().split()


def header_names(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    names = set()
    for m in re.finditer(r"^\s*#\s*define\s+(\w+)", text, flags=re.M):
        if not m.group(1).endswith("_H"):  # include guards
            names.add(m.group(1))
    body = re.sub(r"^\s*#.*$", "", text, flags=re.M)
    # functions: a name followed by its parameter list, at the outer level
    for m in re.finditer(r"[\w\*\s]\b(kiv\w*)\s*\([^()]*\)\s*;", body):
        names.add(m.group(1))
    # types: typedef names and public struct tags
    for m in re.finditer(r"typedef\s[^;{]*?\(\s*\*\s*(\w+)\s*\)", body):
        names.add(m.group(1))
    for m in re.finditer(r"typedef\s+[^;({]*?\b(\w+)\s*;", body):
        names.add(m.group(1))
    for m in re.finditer(r"typedef\s+struct\s+\w*\s*\{.*?\}\s*(\w+)\s*;", body, flags=re.S):
        names.add(m.group(1))
    for m in re.finditer(r"\bstruct\s+(kiv\w+)\s*\{", body):
        names.add(m.group(1))
    return names


def documented(docs):
    heads, entries = [], []
    for f in sorted(os.listdir(docs)):
        if not f.endswith(".md"):
            continue
        with open(os.path.join(docs, f), encoding="utf-8") as fh:
            fenced = False
            for line in fh:
                if re.match(r"^ {0,3}```", line):
                    fenced = not fenced
                    continue
                if fenced:
                    continue
                if line.startswith("#"):
                    heads.append(line.lstrip("#").strip())
                elif re.match(r"^\s*([-*]|\|)\s*`", line):
                    entries.append(line.strip())
    return heads, entries


def is_documented(name, heads, entries):
    n = re.escape(name)
    head = re.compile(r"^(?:`?[\w.:]+`?\s*,\s*)*`?" + n + r"(?![\w.:])")
    entry = re.compile(r"^(?:[-*]|\|)\s*`" + n + r"(?![\w.:])")
    return any(head.match(h) for h in heads) or any(entry.match(e) for e in entries)


def complete(args):
    names = set(library_names(args.kiv))
    for h in args.headers:
        names |= header_names(h)
    heads, entries = documented(args.docs)
    missing = sorted(n for n in names if not is_documented(n, heads, entries))
    for n in missing:
        print(f"not documented: {n}")
    print(f"{len(names) - len(missing)} of {len(names)} names documented")
    return 1 if missing else 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    ex = sub.add_parser("examples")
    ex.add_argument("--kiv", required=True)
    ex.add_argument("--cc", required=True)
    ex.add_argument("--cxx", required=True)
    ex.add_argument("--include", required=True)
    ex.add_argument("--lib", required=True)
    ex.add_argument("--flags", default="")
    ex.add_argument("--libs", default="", help="what the library itself links (static builds)")
    ex.add_argument("files", nargs="+")
    co = sub.add_parser("complete")
    co.add_argument("--kiv", required=True)
    co.add_argument("--headers", nargs="+", required=True)
    co.add_argument("--docs", required=True)
    args = ap.parse_args()
    if args.cmd == "examples":
        args.kiv = os.path.abspath(args.kiv)
        args.include = os.path.abspath(args.include)
        args.lib = os.path.abspath(args.lib)
        return examples(args)
    return complete(args)


if __name__ == "__main__":
    sys.exit(main())
