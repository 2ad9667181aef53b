"""Waiting on the loopback broker and recording callbacks."""

import threading
import time

__all__ = ["Events", "wait_for"]


def wait_for(pred, timeout=5.0, interval=0.005):
    """Polls pred() until it is true; fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(interval)


class Events:
    """Records the calls of callbacks, thread-safely, in order: `items` holds
    (name, args), or with `flat` set (name, *args).  `named(name)` lists the
    calls' arguments, each call's single argument itself when `unwrap` or
    `flat` is set; `wait` blocks until a name was called `count` times."""

    def __init__(self, unwrap=False, *, flat=False):
        self.items = []
        self.cond = threading.Condition()
        self.unwrap = unwrap or flat
        self.flat = flat

    def record(self, name, *args):
        with self.cond:
            self.items.append((name, *args) if self.flat else (name, args))
            self.cond.notify_all()

    def hook(self, name):
        def record(*args):
            self.record(name, *args)
        return record

    def _args(self, item):
        return item[1:] if self.flat else item[1]

    def named(self, name):
        with self.cond:
            calls = [self._args(item) for item in self.items if item[0] == name]
        return [a[0] if self.unwrap and len(a) == 1 else a for a in calls]

    def wait(self, name, count=1, timeout=5.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len([1 for item in self.items if item[0] == name]) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"waited for {count} x {name}, saw {self.items!r}")
                self.cond.wait(left)
        return self.named(name)
