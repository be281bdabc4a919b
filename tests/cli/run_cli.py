#!/usr/bin/env python3
"""Golden tests of the command-line programs.

usage: run_cli.py <path-to-kiv> [<path-to-kivc>]

Runs every tests/cli/*.case file. A case is a sequence of sections, each
opened by a line starting with "--- ". Lines before the first section are
comments. Section bodies are taken verbatim (tabs included); a body ends
with a newline unless its header carries the word "noeol".

  --- file NAME [noeol]   a file written into the case's fresh working
                          directory before the first run
  --- run                 starts a step: one word per line, the program
                          first ("kiv" or "kivc", which is also argv[0]),
                          then its arguments
  --- env                 NAME=VALUE lines added to the step's environment
                          (KIV_* variables of the caller are always removed)
  --- stdin [noeol]       standard input of the step (default: empty)
  --- stdin from NAME     standard input read from a file of the working
                          directory (for instance one written by an earlier
                          step)
  --- interrupt           seconds after which SIGINT is sent to the step
  --- status              expected exit status (default 0)
  --- stdout [noeol]      exact expected standard output
  --- stderr [noeol]      exact expected standard error
  --- stdout masked       exact, after every address (0x...) in the
                          output is replaced by ADDR
  --- stdout contains     every line must occur in the standard output
  --- stderr contains     every line must occur in the standard error

Sections after a "run" belong to that step. Unless a stderr section says
otherwise, a step must write nothing to standard error. Cases with a kivc
step are skipped when no kivc path is given.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def parse(path):
    with open(path, "rb") as f:
        raw = f.read().decode("utf-8", "surrogateescape")
    lines = raw.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    sections = []
    for line in lines:
        if line.startswith("--- "):
            sections.append([line[4:].split(), []])
        elif sections:
            sections[-1][1].append(line)
    files, steps = [], []
    for header, body in sections:
        kind, words = header[0], header[1:]
        noeol = "noeol" in words
        text = "\n".join(body) + ("" if noeol or not body else "\n")
        if kind == "file":
            files.append((words[0], text))
        elif kind == "run":
            steps.append({"argv": body, "env": {}, "stdin": "", "status": 0,
                          "checks": [], "interrupt": None})
        else:
            if not steps:
                raise ValueError(f"{path}: section '{kind}' before any run")
            st = steps[-1]
            if kind == "env":
                for b in body:
                    k, _, v = b.partition("=")
                    st["env"][k] = v
            elif kind == "stdin":
                if words[:1] == ["from"]:
                    st["stdin_file"] = words[1]
                else:
                    st["stdin"] = text
            elif kind == "interrupt":
                st["interrupt"] = float(body[0])
            elif kind == "status":
                st["status"] = int(body[0])
            elif kind in ("stdout", "stderr"):
                mode = ("contains" if "contains" in words else
                        "masked" if "masked" in words else "exact")
                st["checks"].append((kind, mode, body if mode == "contains" else text))
            else:
                raise ValueError(f"{path}: unknown section '{kind}'")
    return files, steps


def run_step(step, programs, cwd):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KIV_")}
    env.update(step["env"])
    argv = step["argv"]
    proc = subprocess.Popen(argv, executable=programs[argv[0]], cwd=cwd, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    data = step["stdin"].encode("utf-8", "surrogateescape")
    if "stdin_file" in step:
        with open(os.path.join(cwd, step["stdin_file"]), "rb") as f:
            data = f.read()
    if step["interrupt"] is not None:
        # the input is there but stays open, so that an interactive loop
        # does not see its end before the interrupt arrives
        proc.stdin.write(data)
        proc.stdin.flush()
        data = None
        time.sleep(step["interrupt"])
        proc.send_signal(signal.SIGINT)
    try:
        out, err = proc.communicate(data, timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return ["timed out"]
    out = out.decode("utf-8", "surrogateescape")
    err = err.decode("utf-8", "surrogateescape")
    problems = []
    if proc.returncode != step["status"]:
        problems.append(f"exit status {proc.returncode}, expected {step['status']}")
    streams = {"stdout": out, "stderr": err}
    checked_err = False
    for stream, mode, want in step["checks"]:
        got = streams[stream]
        checked_err |= stream == "stderr"
        if mode == "masked":
            got = re.sub(r"0x[0-9a-f]+", "ADDR", got)
        if mode in ("exact", "masked"):
            if got != want:
                problems.append(f"{stream}: expected {want!r}, got {got!r}")
        else:
            for w in want:
                if w not in got:
                    problems.append(f"{stream}: {w!r} not found in {got!r}")
    if not checked_err and err:
        problems.append(f"unexpected stderr: {err!r}")
    return problems


def main():
    programs = {"kiv": os.path.abspath(sys.argv[1])}
    if len(sys.argv) > 2 and sys.argv[2]:
        programs["kivc"] = os.path.abspath(sys.argv[2])
    cases = sorted(f for f in os.listdir(HERE) if f.endswith(".case"))
    failed = skipped = 0
    for name in cases:
        files, steps = parse(os.path.join(HERE, name))
        if any(s["argv"][0] not in programs for s in steps):
            skipped += 1
            print(f"skip {name}")
            continue
        problems = []
        with tempfile.TemporaryDirectory() as tmp:
            for fname, text in files:
                full = os.path.join(tmp, fname)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "wb") as f:
                    f.write(text.encode("utf-8", "surrogateescape"))
            for n, step in enumerate(steps, 1):
                for p in run_step(step, programs, tmp):
                    problems.append(f"run {n} ({' '.join(step['argv'])}): {p}")
        if problems:
            failed += 1
            print(f"FAIL {name}")
            for p in problems:
                print(f"    {p}")
        else:
            print(f"ok   {name}")
    print(f"{len(cases) - failed - skipped} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
