"""The ways of handing work to threads that the scenarios time.

Each function does one whole run of one shape and returns when every item
has been processed (and, where the shape has results, every result taken).
brask_queue and the standard library each get one skeleton, parameterised
by the shape: where the items come from (this thread, all at once, or a
producer thread), whether the workers start first, and whether results come
back. The callables and items come from the caller, so the smoke tests can
count what each variant really does.
"""

import hashlib
import os
import queue
import statistics
import sysconfig
import threading
import time
import zlib
from concurrent.futures import ThreadPoolExecutor

from brask_queue import SEQUENTIAL, PyAsyncQueue
from brask_queue.bench.core import timed


def identity(item_id, data):
    return data


def sha256_item(item_id, data):
    return hashlib.sha256(data).digest()


def compress_and_hash(data):
    """The real-work callable: both release the interpreter lock on large inputs."""
    return hashlib.sha256(data).digest() + zlib.compress(data)


def compress_and_hash_item(item_id, data):
    return compress_and_hash(data)


class CpuTimer:
    """Wraps a callable and adds up the CPU time of the calling thread that
    each call takes (work that leaves the interpreter lock still runs on
    the caller's thread, so its own CPU clock sees all of it)."""

    def __init__(self, fn):
        self.fn = fn
        self.times = []

    def __call__(self, *args):
        clock = time.thread_time
        t0 = clock()
        result = self.fn(*args)
        self.times.append(clock() - t0)  # list.append is atomic under the interpreter lock
        return result

    @property
    def total(self):
        return sum(self.times)


def make_items(n, item_bytes):
    # Distinct objects, as real items would be, built once outside the clock.
    return [(i % (1 << 64)).to_bytes(8, "little") * (item_bytes // 8) for i in range(n)]


def library_sources(limit):
    """Up to `limit` of the interpreter's own .py files, read into memory.

    The standard library is on every machine and is real, varied text; the
    order is fixed so that every run compresses the same files.
    """
    root = sysconfig.get_paths()["stdlib"]
    paths = []
    for here, dirs, files in os.walk(root):
        dirs[:] = sorted(
            d for d in dirs if d not in ("site-packages", "dist-packages", "__pycache__")
        )
        paths.extend(os.path.join(here, f) for f in sorted(files) if f.endswith(".py"))
    if len(paths) > limit:
        step = len(paths) / limit  # an even sample keeps the mix of sizes
        paths = [paths[int(k * step)] for k in range(limit)]
    out = []
    for p in paths:
        with open(p, "rb") as f:
            out.append(f.read())
    return out


def _in_thread(fn):
    t = threading.Thread(target=fn)
    t.start()
    return t


# ---- brask_queue -------------------------------------------------------------------


def wait_processed(q, n):
    """Fire-and-forget has no results: wait as the README says, on the counters."""
    processed, active = q.total_processed, q.active_workers
    while processed() < n or active():
        # A short sleep, not a spin: a spinning poller would hold the
        # interpreter lock that the worker needs.
        time.sleep(0.0002)


def brask_run(
    items,
    fn,
    *,
    results=True,
    buffer_size=None,
    start_first=True,
    producer=False,
    mode=SEQUENTIAL,
    workers=1,
    ordered=False,
):
    """One run of a shape on brask_queue.

    buffer_size None means room for every item. With `ordered`, the results
    are returned in push order (PARALLEL workers may finish out of order).
    """
    n = len(items)
    q = PyAsyncQueue(mode, n + 1 if buffer_size is None else buffer_size)
    start = q.start_with_results if results else q.start

    def feed():
        push = q.push
        for d in items:
            push(d)

    if start_first:
        start(fn, workers)
    thread = _in_thread(feed) if producer else feed()
    if not start_first:
        start(fn, workers)
    out = None
    if not results:
        wait_processed(q, n)
    elif ordered:
        out = [None] * n
        get = q.get_blocking
        for _ in range(n):
            r = get()
            out[r.id - 1] = r.result
    else:
        get = q.get_blocking
        for _ in range(n):
            _ = get().result
    if thread is not None:
        thread.join()
    return out


def brask_prefilled(items, fn, mode, workers):
    """Seconds from start_with_results to the last result, the items pushed
    first: the measure of how the workers share the work, without the one
    thread that copies the items in."""
    q = PyAsyncQueue(mode, len(items) + 1)
    for d in items:
        q.push(d)

    def run():
        q.start_with_results(fn, workers)
        get = q.get_blocking
        for _ in range(len(items)):
            _ = get().result

    return timed_seconds(run)


def brask_round_trip(items, fn):
    """Median seconds of push + get_blocking with one item in flight."""
    q = PyAsyncQueue()
    q.start_with_results(fn, 1)
    push, get = q.push, q.get_blocking
    return _median_round_trip(lambda i, d: push(d), lambda: get().result, items)


def brask_polled(items, fn, wait):
    """Seconds from start(fn, 1) until every item is processed, the items
    pushed first, while this thread polls total_processed() with wait()
    between polls."""
    q = PyAsyncQueue(SEQUENTIAL, len(items) + 1)
    for d in items:
        q.push(d)

    def run():
        q.start(fn, 1)
        processed, n = q.total_processed, len(items)
        while processed() < n:
            wait()

    return timed_seconds(run)


# ---- the standard library ----------------------------------------------------------


def serve(get, put, fn):
    """The standard-library worker loop: (id, data) jobs until a None."""
    while True:
        job = get()
        if job is None:
            return
        result = fn(job[0], job[1])
        if put is not None:
            put((job[0], result))


def stdlib_run(items, fn, inbox, outbox=None, *, start_first=True, producer=False):
    """One run of a shape on a queue-and-thread arrangement of the standard
    library: one worker thread serving `inbox`, results to `outbox` if any."""
    n = len(items)
    worker = threading.Thread(target=serve, args=(inbox.get, outbox and outbox.put, fn))

    def feed():
        put = inbox.put
        for i, d in enumerate(items, 1):
            put((i, d))
        put(None)

    if start_first:
        worker.start()
    thread = _in_thread(feed) if producer else feed()
    if not start_first:
        worker.start()
    if outbox is not None:
        get = outbox.get
        for _ in range(n):
            _ = get()[1]
    if thread is not None:
        thread.join()
    worker.join()


def stdlib_round_trip(items, fn, requests, replies):
    worker = _in_thread(lambda: serve(requests.get, replies.put, fn))
    put, get = requests.put, replies.get
    try:
        return _median_round_trip(lambda i, d: put((i, d)), lambda: get()[1], items)
    finally:
        put(None)
        worker.join()


def stdlib_polled(items, fn, wait):
    """brask_polled's shape on a SimpleQueue and one thread, which counts the
    items it has done where this thread polls it."""
    inbox = queue.SimpleQueue()
    for i, d in enumerate(items, 1):
        inbox.put((i, d))
    inbox.put(None)
    done = [0]

    def work():
        get, count = inbox.get, 0
        while True:
            job = get()
            if job is None:
                return
            fn(job[0], job[1])
            count += 1
            done[0] = count

    worker = threading.Thread(target=work)

    def run():
        worker.start()
        n = len(items)
        while done[0] < n:
            wait()

    seconds = timed_seconds(run)
    worker.join()
    return seconds


def executor_map(items, fn, workers, with_ids=True):
    """ThreadPoolExecutor(workers).map over the items, results in order."""
    with ThreadPoolExecutor(workers) as ex:
        if with_ids:
            return list(ex.map(fn, range(1, len(items) + 1), items))
        return list(ex.map(fn, items))


# ---- shared ------------------------------------------------------------------------


def spin():
    """A poll's wait that never gives the interpreter lock up by itself."""


def nap():
    """A poll's wait that gives the lock up: a sleep of 1 ms."""
    time.sleep(0.001)


def timed_seconds(fn):
    return timed(fn)[0]


def _median_round_trip(send, receive, items):
    clock = time.perf_counter
    rtts = []
    for i, d in enumerate(items, 1):
        t0 = clock()
        send(i, d)
        receive()
        rtts.append(clock() - t0)
    return statistics.median(rtts)
