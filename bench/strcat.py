n = 0
for i in range(1, 1000001):
    s = "item" + str(i) + ":" + str(i * 2)
    n = n + len(s)
print(n)
