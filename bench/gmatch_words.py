# word frequencies over a 1 MB text with a regular-expression scan
import re

words = ["the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "and", "cat"]
parts, x, size = [], 7, 0
while size < 1000000:
    x = (x * 16807) % 2147483647
    w = words[x % len(words)]
    if x % 7 == 0:
        w = w + ","
    parts.append(w)
    size += len(w) + 1
text = " ".join(parts)
result = 0
letters = re.compile(r"[A-Za-z]+")
for _ in range(5):
    freq, n = {}, 0
    for m in letters.finditer(text):
        w = m.group(0)
        freq[w] = freq.get(w, 0) + 1
        n += 1
    result += n + freq["fox"]
print(result)
