# sorting a million random numbers, then a million strings
t, x = [], 42
for i in range(1000000):
    x = (x * 16807) % 2147483647
    t.append(x)
t.sort()
s = []
for i in range(1000000):
    x = (x * 16807) % 2147483647
    s.append("k" + str(x % 1000003))
s.sort()
print(t[0], t[499999], t[999999], s[0], s[999999])
