heap = [[i, str(i)] for i in range(1, 300001)]
s = 0
for r in range(1, 3000001):
    k = r % 300000
    heap[k] = [r, heap[k][1]]
    s = s + heap[k][0] % 3
print(s)
