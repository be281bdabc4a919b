"""Mandelbrot: the set on a size x size grid, folded into a checksum of the
bitmap's bytes. Measures floating-point arithmetic in tight loops."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import support  # noqa: E402


def mandelbrot(size):
    sum_, byte_acc, bit_num = 0, 0, 0
    y = 0
    while y < size:
        ci = (2.0 * y / size) - 1.0
        x = 0
        while x < size:
            zrzr, zi, zizi = 0.0, 0.0, 0.0
            cr = (2.0 * x / size) - 1.5
            z = 0
            not_done = True
            escape = 0
            while not_done and z < 50:
                zr = zrzr - zizi + cr
                zi = 2.0 * zr * zi + ci
                zrzr = zr * zr
                zizi = zi * zi
                if zrzr + zizi > 4.0:
                    not_done = False
                    escape = 1
                z += 1
            byte_acc = (byte_acc << 1) + escape
            bit_num += 1
            if bit_num == 8:
                sum_ ^= byte_acc
                byte_acc, bit_num = 0, 0
            elif x == size - 1:
                byte_acc <<= 8 - bit_num
                sum_ ^= byte_acc
                byte_acc, bit_num = 0, 0
            x += 1
        y += 1
    return sum_


EXPECTED = {1: 128, 500: 191, 750: 50}

support.run("Mandelbrot", mandelbrot, lambda result, size: result == EXPECTED.get(size), 1, 500)
