def rng(n):
    for i in range(1, n + 1):
        yield i
s = 0
for i in rng(3000000):
    s = s + i
print(s)
