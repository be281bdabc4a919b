class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y
    def add(self, o):
        self.x = self.x + o.x
        self.y = self.y + o.y
p, q = Point(0, 0), Point(1, 2)
for i in range(5000000):
    p.add(q)
print(p.x, p.y)
