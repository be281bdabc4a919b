def counter():
    n = 0
    def inc():
        nonlocal n
        n += 1
        return n
    return inc
s = 0
for i in range(1000000):
    c = counter()
    s = s + c() + c()
print(s)
