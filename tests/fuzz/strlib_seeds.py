#!/usr/bin/env python3
"""Writes seed inputs for fuzz_strlib into the folder given: one selector
byte, the lengths of the pattern and of the replacement, the pattern, the
replacement, then the subject (see fuzz_strlib.cpp)."""
import os
import sys

FIND, MATCH, GMATCH, GSUB, GSUBT, FORMAT, PLAIN, QUOTE = range(8)
GSUBF = GSUBT | 8  # gsub with a function

# (selector, pattern or format, replacement or argument kinds, subject)
CASES = [
    (FIND, b"l+", b"\x01", b"hello world"),
    (FIND, b"^(%w+)%s*=%s*(%w+)$", b"\x01", b"key = value"),
    (FIND, b"%f[%w]%w+", b"\x03", b"THE (quick) fox"),
    (FIND, b"%bxy", b"\x01", b"axbxyyc"),
    (FIND, b"()a()", b"\xfe", b"banana"),
    (MATCH, b"(%d+)-(%d+)", b"\x01", b"2024-12 and 7-8"),
    (MATCH, b"^[%a_][%w_]*", b"\x01", b"_name1 rest"),
    (MATCH, b"[^%s]+$", b"\x01", b"trailing word"),
    (MATCH, b"(h)(e)(l)(l)(o)", b"\x01", b"hello"),
    (MATCH, b"%1", b"\x01", b"aa"),
    (MATCH, b"(a*(.)%w(%s*))", b"\x01", b"aaab  c"),
    (MATCH, b"[%]]", b"\x01", b"x]"),
    (MATCH, b"[a-%%]", b"\x01", b"%"),
    (MATCH, b"%z+", b"\x01", b"a\x00\x00b"),
    (MATCH, b".-b", b"\x01", b"aaaaaaaaaaab"),
    (GMATCH, b"%a+", b"", b"one two three"),
    (GMATCH, b"(%w+)=(%w+)", b"", b"a=1, b=2, c=3"),
    (GMATCH, b"", b"", b"abc"),
    (GSUB, b"%s+", b" ", b"  many   spaces  here "),
    (GSUB, b"(%w+)", b"<%1>", b"hello world from kiv"),
    (GSUB, b"%w", b"%0%0", b"abc"),
    (GSUB, b"", b"-", b"abc"),
    (GSUB | 16 | 64, b"o", b"0", b"foo boo zoo"),
    (GSUB, b"(a)(b)", b"%2%1%%", b"abab"),
    (GSUBT, b"%a", b"A", b"a b c d"),
    (GSUBF, b"%w+", b"", b"x yy zzz wwww"),
    (GSUBF, b"()", b"", b"abc"),
    (FORMAT, b"%d %s %q", b"\x01\x02\x02", b"subject\n\"x\"\x00"),
    (FORMAT, b"%5.2f|%-10s|%x|%X|%o", b"\x00\x02\x01\x01\x01", b"s"),
    (FORMAT, b"%g %e %a %c", b"\x05\x0a\x0f\x01", b""),
    (FORMAT, b"%%%10.3s%+d% d%#x", b"\x02\x01\x01\x01", b"abcdef"),
    (FORMAT, b"%099d", b"\x01", b""),
    (FORMAT, b"%s %s", b"\x04\x0c", b""),
    (FORMAT, b"%i%u", b"\x01\x01", b""),
    (PLAIN, b"(.)", b"\x01", b"a(.)b"),
    (QUOTE, b"", b"", b"line\nnext\r\x00\x01\xff\\\""),
]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for i, (op, pat, rep, subj) in enumerate(CASES, 1):
        with open(os.path.join(out, "%02d" % i), "wb") as f:
            f.write(bytes([op, len(pat), len(rep)]) + pat + rep + subj)


if __name__ == "__main__":
    main()
