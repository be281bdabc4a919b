"""Storage: builds a tree of arrays four wide and seven deep whose leaves
are arrays of random length. Measures allocation and the collector."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import support  # noqa: E402


class Storage:
    def __init__(self):
        self.count = 0

    def build_tree_depth(self, depth, random):
        self.count += 1
        if depth == 1:
            return [0] * (random.next() % 10 + 1)
        arr = [0] * 4
        for i in range(4):
            arr[i] = self.build_tree_depth(depth - 1, random)
        return arr


def benchmark(_inner):
    s = Storage()
    s.build_tree_depth(7, support.Random())
    return s.count


support.run("Storage", benchmark, lambda result, _inner: result == 5461, 100, 1)
