#!/usr/bin/env python3
"""The interactive loop at a terminal: completion and lasting history.

usage: repl_pty.py <path-to-kiv>

Runs kiv on a pseudo-terminal (readline is used only there), types keys and
waits for the text each step must produce. A wait ends early when the text
shows up; its time-out only turns a hang into a failure.
"""
import os
import pty
import select
import sys
import tempfile

KIV = os.path.abspath(sys.argv[1])
TIMEOUT = 20.0
failures = []


class Session:
    def __init__(self, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.environ.clear()
            os.environ.update(env)
            os.execv(KIV, [KIV])
        self.seen = b""
        self.expect(b"> ")

    def read(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            return False
        try:
            data = os.read(self.fd, 4096)
        except OSError:
            return False
        self.seen += data
        return bool(data)

    def expect(self, text, what=None):
        """Waits until 'text' follows what was seen so far; consumes it."""
        while text not in self.seen:
            if not self.read(TIMEOUT):
                failures.append("%s: %r not seen; got %r" % (what or "wait", text, self.seen))
                return False
        self.seen = self.seen[self.seen.index(text) + len(text):]
        return True

    def type(self, keys):
        os.write(self.fd, keys)

    def close(self):
        """Ends the input and returns everything written until exit."""
        self.type(b"\x04")
        while self.read(TIMEOUT):
            pass
        os.waitpid(self.pid, 0)
        os.close(self.fd)
        return self.seen


def check(cond, what):
    if not cond:
        failures.append(what)


tmp = tempfile.mkdtemp()
hist = os.path.join(tmp, "history")
base_env = {"TERM": "dumb", "HOME": tmp, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
env = dict(base_env, KIV_HISTORY=hist)
setup_env = dict(base_env, KIV_HISTORY="")

# Completion of keywords, globals and fields; nothing is called meanwhile.
s = Session(setup_env)
s.type(b"obj = setmetatable({own = 1}, {__index = {method = 2, __index = 3}})\n")
s.expect(b"> ")
s.type(b"spy = setmetatable({}, {__index = function() print('CALLED') end})\n")
s.expect(b"> ")
cases = [
    (b"whi\t", b"while", "keyword"),
    (b"stri\t", b"string", "global name"),
    (b"string.for\t", b".format", "library field"),
    (b"obj.me\t", b".method", "field through __index"),
    (b"obj:me\t", b":method", "method through __index"),
    (b"obj.ow\t", b".own", "own field"),
]
for keys, shown, what in cases:
    s.type(keys)
    s.expect(shown, what)
    s.type(b"\x15")  # kill the line
s.type(b"spy.x\tzzz\t\x15")
s.type(b"print('done')\n")
s.expect(b"done\r\n> ", "line after completions")
out = s.close()
check(b"CALLED" not in s.seen + out, "completion called a function")

# History lasts across sessions, without empty lines and repetitions.
s = Session(env)
for line in [b"x = 41", b"x = 41", b"", b"print(40 + 2)"]:
    s.type(line + b"\n")
    s.expect(b"> ")
s.close()
with open(hist, "rb") as f:
    saved = f.read()
check(saved == b"x = 41\nprint(40 + 2)\n", "history file holds %r" % saved)
s = Session(env)
s.type(b"\x10\n")  # the previous line again
s.expect(b"42\r\n", "recalled line")
s.type(b"os.exit(0)\n")  # history is written on os.exit too
s.close()
with open(hist, "rb") as f:
    check(f.read().endswith(b"os.exit(0)\n"), "history not saved on os.exit")

# An empty KIV_HISTORY saves nothing; an unwritable file is ignored quietly.
s = Session(dict(base_env, KIV_HISTORY=""))
s.type(b"print(1)\n")
s.expect(b"> ")
s.close()
check(not os.path.exists(os.path.join(tmp, ".kiv_history")), "empty KIV_HISTORY saved")
s = Session(dict(base_env, KIV_HISTORY=os.path.join(tmp, "no", "such", "dir")))
s.type(b"print(1)\n")
s.expect(b"> ")
out = s.close()
check(out.strip(b"\r\n> ") == b"", "unwritable history file: %r" % out)
# The default file is ~/.kiv_history.
s = Session(base_env)
s.type(b"print(3)\n")
s.expect(b"> ")
s.close()
with open(os.path.join(tmp, ".kiv_history"), "rb") as f:
    check(f.read() == b"print(3)\n", "default history file")

for f in failures:
    print("FAIL", f)
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
