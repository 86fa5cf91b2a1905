"""Worker callables that record their calls and may hold them, and a queue
kept waiting by one.

Child interpreters import this module too, on every CPython from 3.8 on:
brask_queue is imported only when a queue is made.
"""

import threading

from waits import BOUND, bounded, wait_for


class Recorder:
    """A worker of PyAsyncQueue, fn(item_id, data), that records every call.

    Returns `result`, or the data when no result is given, so that the same
    object serves start and start_with_results. A held recorder keeps every
    call waiting until release(); a call never waits longer than BOUND, so a
    forgotten release cannot keep a worker thread stuck for good.
    """

    def __init__(self, result=None, held=False):
        self._lock = threading.Lock()
        self._go = threading.Event()
        if not held:
            self._go.set()
        self._result = result
        self.calls = []  # the arguments of each call, in call order
        self.threads = set()  # threading.get_ident() of each calling thread
        self.native_ids = []  # kernel ids of the calling threads, in call order
        self.in_progress = 0
        self.max_in_progress = 0

    def __call__(self, item_id, data):
        self._enter((item_id, data))
        return data if self._result is None else self._result

    def _enter(self, call):
        with self._lock:
            self.calls.append(call)
            self.threads.add(threading.get_ident())
            self.native_ids.append(threading.get_native_id())
            self.in_progress += 1
            self.max_in_progress = max(self.max_in_progress, self.in_progress)
        try:
            self._go.wait(BOUND)
        finally:
            with self._lock:
                self.in_progress -= 1

    def release(self):
        self._go.set()

    def count(self):
        with self._lock:
            return len(self.calls)

    def ids(self):
        with self._lock:
            return [i for i, _ in self.calls]


class Blocker(Recorder):
    """A Recorder that holds every call until release() and returns `result`."""

    def __init__(self, result=b"ok"):
        super().__init__(result, held=True)


class Held(Recorder):
    """fn(data) for WorkQueue and map: records each item in `calls` and holds
    it until release(); returns the data upper-cased."""

    def __init__(self):
        super().__init__(held=True)

    def __call__(self, data):
        self._enter(data)
        return data.upper()


def blocked_queue(capacity=1):
    """A started SEQUENTIAL queue whose Blocker holds item 1, with `capacity`
    more items filling its buffer: the next push waits until the worker is
    released. Returns (queue, worker). Each of those pushes is bounded:
    none of them may wait."""
    from brask_queue import PyAsyncQueue

    q = PyAsyncQueue(0, capacity)
    worker = Blocker()
    q.start(worker, 1)
    bounded(q.push, b"1")
    wait_for(lambda: worker.count() == 1)
    for n in range(capacity):
        bounded(q.push, b"%d" % (n + 2))
    return q, worker
