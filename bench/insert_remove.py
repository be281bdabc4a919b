t, s = [], 0
for r in range(20):
    for i in range(1, 100001):
        t.append(i)
    for i in range(100000):
        s = s + t.pop()
print(s, len(t))
