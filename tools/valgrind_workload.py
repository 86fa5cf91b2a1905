"""The workload of tools/valgrind-leaks.sh, run under memcheck."""

# Every way in and out of the extension, then a wait until every worker
# thread has ended, so that whatever is still allocated is a leak.
import gc
import os
import sys
import time

from brask_queue import PyAsyncQueue, PyProcessedResult, PyQueueStats


def threads():
    return len(os.listdir("/proc/self/task"))


base = threads()


def wait_threads_gone():
    deadline = time.monotonic() + 120
    while threads() != base:
        assert time.monotonic() < deadline, "worker threads did not end"
        time.sleep(0.01)


def work(i, d):
    if i % 5 == 0:
        raise ValueError("bad \udc80 %d" % i)
    if i % 7 == 0:
        return object()
    if i % 11 == 0:
        return [1, 2, 300]
    if i % 3 == 0:
        return "text %d" % i
    return d[::-1]


for mode in (0, 1):
    for buffer_size in (0, 2, 64):
        # Results: all fetched, some left unfetched, items left buffered.
        q = PyAsyncQueue(mode, buffer_size)
        q.start_with_results(work, 3)
        for n in range(60):
            q.push(b"item %d" % n)
        for _ in range(40):
            r = q.get_blocking()
            repr(r), r.id, r.result, r.error, r.is_error()
        repr(q.get_stats())
        del q

        # Fire and forget, with failures written to standard error.
        q = PyAsyncQueue(mode, buffer_size)
        q.start(work, 2)
        for n in range(30):
            q.push(b"f %d" % n)
        del q

        # Never started, items buffered.
        q = PyAsyncQueue(mode, max(buffer_size, 1))
        try:
            for _ in range(3):
                q.push(b"never")
        except TypeError:
            pass
        del q


# Errors of every kind.
def provoke_errors():
    # The queue dies with the call, before the wait below.
    q = PyAsyncQueue()
    for call in (
        lambda: PyAsyncQueue(256),
        lambda: PyAsyncQueue(None),
        lambda: PyAsyncQueue(1, -1),
        lambda: PyAsyncQueue(1, 2**64 - 1),
        lambda: PyAsyncQueue(1, 2, 3),
        lambda: PyAsyncQueue(bogus=1),
        lambda: q.push("str"),
        lambda: q.push(),
        lambda: q.push(b"", data=b""),
        lambda: q.set_mode(1.5),
        lambda: q.start(work, -1),
        lambda: q.get_blocking(),
        lambda: PyQueueStats(),
        lambda: PyProcessedResult(1),
    ):
        try:
            call()
        except BaseException:
            pass
    q.start_with_results(work, 0)
    for call in (lambda: q.push(b"x"), lambda: q.get_blocking(), lambda: q.start(work, 1)):
        try:
            call()
        except BaseException:
            pass


provoke_errors()

gc.collect()
wait_threads_gone()
gc.collect()
print("workload done", file=sys.stderr)
