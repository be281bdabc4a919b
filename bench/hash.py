keys = ["k" + str(i) for i in range(1, 1001)]
t = {}
for r in range(2000):
    for k in keys:
        t[k] = t.get(k, 0) + 1
print(t["k1"], t["k1000"])
