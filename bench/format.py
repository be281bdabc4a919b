# string formatting with integer, float, string and hexadecimal items
n = 0
for i in range(1, 500001):
    s = "%d %5.2f %-8s|%x %g" % (i, i / 7, "k" + str(i % 100), i * 3, i * 0.001)
    n += len(s)
print(n)
