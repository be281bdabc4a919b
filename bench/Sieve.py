"""Sieve: the sieve of Eratosthenes up to 5000; counts the primes.
Measures array stores and loops."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import support  # noqa: E402


def sieve(flags, size):
    prime_count = 0
    for i in range(2, size + 1):
        if flags[i - 1]:
            prime_count += 1
            k = i + i
            while k <= size:
                flags[k - 1] = False
                k += i
    return prime_count


def benchmark(_inner):
    flags = [True] * 5000
    return sieve(flags, 5000)


support.run("Sieve", benchmark, lambda result, _inner: result == 669, 1500, 1)
