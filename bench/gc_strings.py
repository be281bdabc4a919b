n = 0
for i in range(1, 2000001):
    s = "s" + str(i % 1000) + "-" + str(i)
    n = n + len(s)
print(n)
