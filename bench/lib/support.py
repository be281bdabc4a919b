"""Shared pieces of the classic benchmark programs: the harness, the
deterministic random generator and the small collection classes. Every
program brings these along (rather than the language's own containers) so
that the Kiv and the Python version run the same data structures.
Collections are 0-based here and 1-based in support.kiv; nothing else differs.
"""
import sys


def run(name, benchmark, verify, iterations, inner):
    """Runs benchmark(inner) `iterations` times and checks every result.

    The command line may override both counts: prog [iterations [inner]].
    A wrong result ends the run with a nonzero status.
    """
    if len(sys.argv) > 1:
        iterations = int(sys.argv[1])
    if len(sys.argv) > 2:
        inner = int(sys.argv[2])
    for _ in range(iterations):
        result = benchmark(inner)
        if not verify(result, inner):
            sys.exit("%s: wrong result %s for size %d" % (name, result, inner))
    print("%s: %d iterations, size %d, ok" % (name, iterations, inner))


class Random:
    """Linear congruential generator with a fixed seed."""

    def __init__(self):
        self.seed = 74755

    def next(self):
        self.seed = ((self.seed * 1309) + 13849) & 65535
        return self.seed


class Vector:
    """A growable array with a removable front. for_each and has_some see
    elements appended while they run."""

    def __init__(self):
        self.items = []
        self.first_idx = 0

    @staticmethod
    def with_(elem):
        v = Vector()
        v.append(elem)
        return v

    def at(self, i):
        if i >= len(self.items):
            return None
        return self.items[i]

    def at_put(self, i, value):
        items = self.items
        while len(items) <= i:
            items.append(None)
        items[i] = value

    def append(self, elem):
        self.items.append(elem)

    def is_empty(self):
        return len(self.items) <= self.first_idx

    def size(self):
        return len(self.items) - self.first_idx

    def first(self):
        if len(self.items) <= self.first_idx:
            return None
        return self.items[self.first_idx]

    def remove_first(self):
        i = self.first_idx
        if len(self.items) <= i:
            return None
        self.first_idx = i + 1
        return self.items[i]

    def for_each(self, fn):
        items = self.items
        i = self.first_idx
        while i < len(items):
            fn(items[i])
            i += 1

    def has_some(self, fn):
        items = self.items
        i = self.first_idx
        while i < len(items):
            if fn(items[i]):
                return True
            i += 1
        return False

    def remove(self, obj):
        """Removes every occurrence of obj; returns whether there was one."""
        items, kept, found = self.items, [], False
        for i in range(self.first_idx, len(items)):
            e = items[i]
            if e is obj:
                found = True
            else:
                kept.append(e)
        self.items, self.first_idx = kept, 0
        return found

    def remove_all(self):
        self.items, self.first_idx = [], 0

    def sort(self, compare):
        """Quicksort with a median of three; compare(a, b) returns a negative
        number, zero or a positive number."""
        if len(self.items) - 1 > self.first_idx:
            _sort_range(self.items, self.first_idx, len(self.items) - 1, compare)


def _sort_range(items, i, j, compare):
    n = j + 1 - i
    if n <= 1:
        return
    di, dj = items[i], items[j]
    if compare(di, dj) > 0:
        items[i], items[j] = dj, di
        di, dj = dj, di
    if n == 2:
        return
    ij = (i + j) // 2
    dij = items[ij]
    if compare(di, dij) <= 0:
        if compare(dij, dj) > 0:
            items[j], items[ij] = dij, dj
            dij = dj
    else:
        items[i], items[ij] = dij, di
        dij = di
    if n == 3:
        return
    k, l = i, j - 1
    while True:
        while k <= l and compare(dij, items[l]) <= 0:
            l -= 1
        k += 1
        while k <= l and compare(items[k], dij) <= 0:
            k += 1
        if k > l:
            break
        items[k], items[l] = items[l], items[k]
    _sort_range(items, i, l, compare)
    _sort_range(items, k, j, compare)


class Set:
    """A set on a vector: membership is a linear search with ==."""

    def __init__(self):
        self.items = Vector()

    def add(self, obj):
        if not self.contains(obj):
            self.items.append(obj)

    def contains(self, obj):
        return self.items.has_some(lambda e: e == obj)

    def for_each(self, fn):
        self.items.for_each(fn)

    def size(self):
        return self.items.size()

    def remove_all(self):
        self.items.remove_all()


class _Entry:
    def __init__(self, hash_, key, value):
        self.hash = hash_
        self.key = key
        self.value = value
        self.next = None


def _key_hash(key):
    h = key.custom_hash()
    return h ^ (h >> 16)


class IdentityDictionary:
    """A hash map on keys compared by identity, hashed by key.custom_hash().
    Chained buckets; the bucket vector doubles when the map holds more
    entries than buckets, splitting each chain in two."""

    def __init__(self):
        self.buckets = [None] * 16
        self.capacity = 16
        self.count = 0

    def size(self):
        return self.count

    def at(self, key):
        hash_ = _key_hash(key)
        e = self.buckets[hash_ & (self.capacity - 1)]
        while e is not None:
            if e.hash == hash_ and e.key is key:
                return e.value
            e = e.next
        return None

    def at_put(self, key, value):
        hash_ = _key_hash(key)
        i = hash_ & (self.capacity - 1)
        current = self.buckets[i]
        if current is None:
            self.buckets[i] = _Entry(hash_, key, value)
            self.count += 1
        else:
            while True:
                if current.hash == hash_ and current.key is key:
                    current.value = value
                    return
                if current.next is None:
                    current.next = _Entry(hash_, key, value)
                    self.count += 1
                    break
                current = current.next
        if self.count > self.capacity:
            self.resize()

    def resize(self):
        old, old_cap = self.buckets, self.capacity
        cap = old_cap * 2
        buckets = [None] * cap
        self.buckets, self.capacity = buckets, cap
        for i in range(old_cap):
            current = old[i]
            if current is not None:
                if current.next is None:
                    buckets[current.hash & (cap - 1)] = current
                else:
                    lo_head = lo_tail = hi_head = hi_tail = None
                    while current is not None:
                        if current.hash & old_cap == 0:
                            if lo_tail is not None:
                                lo_tail.next = current
                            else:
                                lo_head = current
                            lo_tail = current
                        else:
                            if hi_tail is not None:
                                hi_tail.next = current
                            else:
                                hi_head = current
                            hi_tail = current
                        current = current.next
                    if lo_tail is not None:
                        lo_tail.next = None
                        buckets[i] = lo_head
                    if hi_tail is not None:
                        hi_tail.next = None
                        buckets[i + old_cap] = hi_head

    def remove_all(self):
        self.buckets, self.count = [None] * self.capacity, 0
