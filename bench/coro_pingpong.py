def gen():
    n = 0
    while True:
        n = n + (yield n)
g = gen()
next(g)
s = 0
for i in range(2000000):
    s = g.send(1)
print(s)
