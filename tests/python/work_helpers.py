"""Workers and bounded waits shared by the WorkQueue and map tests."""

import os
import threading
import time

import pytest

# Seconds. Nothing these tests wait for takes more than a fraction of this.
BOUND = 15.0


class Held:
    """fn(data) that records each item and holds it until release().

    A held call never waits longer than BOUND, so a forgotten release cannot
    keep a worker stuck for good. Returns the data upper-cased.
    """

    def __init__(self):
        self._lock = threading.Lock()
        self._go = threading.Event()
        self.seen = []

    def __call__(self, data):
        with self._lock:
            self.seen.append(data)
        self._go.wait(BOUND)
        return data.upper()

    def release(self):
        self._go.set()

    def count(self):
        with self._lock:
            return len(self.seen)


def native_threads():
    """Threads of this process, native ones included (threading sees only its own)."""
    return len(os.listdir("/proc/self/task"))


def wait_for(predicate, timeout=BOUND):
    """Polls until predicate() holds; fails the test after `timeout` s."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"condition not reached within {timeout} s")
        time.sleep(0.002)
