# joining large lists of strings and numbers
strs, nums = [], []
for i in range(1, 200001):
    strs.append("item" + str(i))
    nums.append(i * 0.5)
def num(v):
    return str(int(v)) if v == int(v) else repr(v)
total = 0
for _ in range(20):
    total += len(",".join(strs)) + len("".join(strs)) + len(" ".join(num(v) for v in nums[:100000]))
print(total)
