# gsub over a 1 MB text: a plain letter, runs of blanks, captures, and a
# function replacement
import re

words = ["lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit"]
parts, x = [], 1
size = 0
while size < 1000000:
    x = (x * 16807) % 2147483647
    w = words[x % len(words)]
    parts.append(w)
    size += len(w) + 1
text = " ".join(parts)
total = 0
ws, pairs, letters = re.compile(r"\s+"), re.compile(r"(\w+) (\w+)"), re.compile(r"[A-Za-z]+")
for _ in range(5):
    a, n1 = re.subn("o", "0", text)
    b, n2 = ws.subn("  ", text)
    c, n3 = pairs.subn(r"\2 \1", text)
    d, n4 = letters.subn(lambda m: m.group(0).upper() if len(m.group(0)) > 5 else m.group(0), text)
    total += len(a) + len(b) + len(c) + len(d) + n1 + n2 + n3 + n4
print(total)
