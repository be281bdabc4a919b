t = []
for i in range(1, 3000001):
    t.append(i)
s = 0
for r in range(5):
    for i in range(len(t)):
        s = s + t[i]
print(s)
