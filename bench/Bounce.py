"""Bounce: 100 balls bouncing in a box for 50 steps; counts the bounces.
Measures method calls, field access and simple arithmetic."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import support  # noqa: E402


class Ball:
    def __init__(self, random):
        self.x = random.next() % 500
        self.y = random.next() % 500
        self.x_vel = (random.next() % 300) - 150
        self.y_vel = (random.next() % 300) - 150

    def bounce(self):
        x_limit, y_limit = 500, 500
        bounced = False
        self.x = self.x + self.x_vel
        self.y = self.y + self.y_vel
        if self.x > x_limit:
            self.x = x_limit
            self.x_vel = 0 - abs(self.x_vel)
            bounced = True
        if self.x < 0:
            self.x = 0
            self.x_vel = abs(self.x_vel)
            bounced = True
        if self.y > y_limit:
            self.y = y_limit
            self.y_vel = 0 - abs(self.y_vel)
            bounced = True
        if self.y < 0:
            self.y = 0
            self.y_vel = abs(self.y_vel)
            bounced = True
        return bounced


def benchmark(_inner):
    random = support.Random()
    ball_count = 100
    bounces = 0
    balls = [Ball(random) for _ in range(ball_count)]
    for _ in range(50):
        for i in range(ball_count):
            if balls[i].bounce():
                bounces += 1
    return bounces


support.run("Bounce", benchmark, lambda result, _inner: result == 1331, 500, 1)
