import sys
n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
lines = []
for i in range(1, n + 1):
    lines.append("def f%d(a, b):\n  t = [a, b, %d]\n  if a > b:\n    return t[2] + a\n  else:\n    return b * %d\n" % (i % 150, i, i))
src = "".join(lines)
for r in range(5):
    compile(src, "big", "exec")
print(n, len(src))
