"""Permute: generates all permutations of six elements by recursive
swapping, counting the calls. Measures calls and array access."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import support  # noqa: E402


class Permute:
    def __init__(self):
        self.count = 0
        self.v = None

    def swap(self, i, j):
        v = self.v
        tmp = v[i]
        v[i] = v[j]
        v[j] = tmp

    def permute(self, n):
        self.count += 1
        if n != 0:
            n1 = n - 1
            self.permute(n1)
            for i in range(n1, -1, -1):
                self.swap(n1, i)
                self.permute(n1)
                self.swap(n1, i)


def benchmark(_inner):
    p = Permute()
    p.v = [0] * 6
    p.permute(6)
    return p.count


support.run("Permute", benchmark, lambda result, _inner: result == 8660, 500, 1)
