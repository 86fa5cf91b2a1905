"""Workers and bounded helper threads shared by the queue tests.

Every wait in here has a bound, so a fault in the extension fails a test
instead of hanging the suite.
"""

import threading

# Seconds. Nothing these tests wait for takes more than a fraction of this.
BOUND = 10.0


class Recorder:
    """A worker that records (item_id, data) and may hold each call.

    A held recorder keeps every call waiting until release(); the wait is
    bounded by BOUND so a failing test never leaves a worker stuck for good.
    Calls return the data, so the same object serves start_with_results.
    """

    def __init__(self, held=False):
        self.items = []
        self._lock = threading.Lock()
        self._open = threading.Event()
        if not held:
            self._open.set()

    def __call__(self, item_id, data):
        with self._lock:
            self.items.append((item_id, data))
        self._open.wait(BOUND)
        return data

    def release(self):
        self._open.set()

    @property
    def ids(self):
        with self._lock:
            return [i for i, _ in self.items]

    def count(self):
        with self._lock:
            return len(self.items)


class InThread:
    """Runs fn() on a helper thread and keeps what it returned or raised."""

    def __init__(self, fn):
        self._fn = fn
        self._result = None
        self._error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            self._result = self._fn()
        except BaseException as e:  # handed to the test by outcome()
            self._error = e

    def alive(self):
        return self.thread.is_alive()

    def outcome(self, timeout=BOUND):
        """Joins (bounded) and returns the result, or raises what fn raised."""
        self.thread.join(timeout)
        assert not self.thread.is_alive(), f"helper thread still blocked after {timeout} s"
        if self._error is not None:
            raise self._error
        return self._result
