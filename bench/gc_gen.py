def make(d):
    if d == 0:
        return []
    return [make(d - 1), make(d - 1)]
def check(t):
    if not t:
        return 1
    return 1 + check(t[0]) + check(t[1])
long = make(16)
n = 0
for i in range(40):
    n = n + check(make(14))
print(n, check(long))
