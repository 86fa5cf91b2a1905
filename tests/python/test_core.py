"""The queue core: item ids, counters, the mode, the bounded item channel,
push failures, ring allocation and destruction of the queue."""

import gc
import json
import os
import signal
import sys
import threading
import weakref

import pytest

from brask_queue import WorkQueue
from brask_queue._brask_queue import PyAsyncQueue
from children import run_child
from interpreters import FREE_THREADED
from texts import DISCONNECTED, NOT_STARTED_FULL
from waits import UNDER_SANITIZER, Call, borrowed, bounded, wait_for
from workers import Recorder, blocked_queue


def push_error(queue, data=b""):
    """The TypeError message of a push that is expected to fail at once."""

    def attempt():
        try:
            queue.push(data)
        except TypeError as e:
            assert type(e) is TypeError
            return e.args
        pytest.fail("push succeeded")

    args = bounded(attempt)
    assert len(args) == 1 and type(args[0]) is str
    return args[0]


COUNTERS = ["active_workers", "total_pushed", "total_processed", "total_errors"]


@pytest.mark.parametrize("args", [(), (0, 0), (1, 1)])
def test_new_queue_counts_nothing(args):
    q = PyAsyncQueue(*args)
    values = [getattr(q, c)() for c in COUNTERS]
    assert values == [0, 0, 0, 0]
    assert all(type(v) is int for v in values)


def test_mode_follows_every_set():
    q = PyAsyncQueue()
    assert q.get_mode() == 1
    seen = []
    for m in (0, 7, 0, 255, 1, 0):
        q.set_mode(m)
        seen.append(q.get_mode())
    assert seen == [0, 1, 0, 1, 1, 0]
    # After start the mode is only reported, but still set.
    q.start(Recorder(), 1)
    q.set_mode(7)
    assert q.get_mode() == 1
    assert type(q.get_mode()) is int


def test_ids_count_from_one_and_items_arrive_intact():
    class Tagged(bytes):
        pass

    q = PyAsyncQueue(mode=0)
    items = [b"first", b"", Tagged(b"sub"), bytes(range(256)), b"\x00" * 3]
    for data in items:
        assert q.push(data) is None
    assert q.total_pushed() == len(items)
    worker = Recorder()
    q.start(worker, 1)
    q.push(b"after start")
    wait_for(lambda: worker.count() == len(items) + 1)
    assert worker.ids() == list(range(1, len(items) + 2))
    assert [d for _, d in worker.calls] == [bytes(d) for d in items] + [b"after start"]
    assert all(type(i) is int and type(d) is bytes for i, d in worker.calls)
    assert q.total_pushed() == len(items) + 1


def test_concurrent_pushes_get_unique_ids_in_per_thread_order():
    threads, per_thread = 4, 200
    q = PyAsyncQueue(mode=0, buffer_size=16)
    worker = Recorder()
    q.start(worker, 1)

    def pusher(t):
        return lambda: [q.push(b"%d:%d" % (t, n)) for n in range(per_thread)]

    pushers = [Call(pusher(t)) for t in range(threads)]
    for p in pushers:
        p.join()
    total = threads * per_thread
    wait_for(lambda: worker.count() == total)
    assert q.total_pushed() == total
    assert sorted(worker.ids()) == list(range(1, total + 1))
    # One worker takes items in channel order: each thread's items entered
    # in the order pushed, with increasing ids.
    for t in range(threads):
        mine = [(i, d) for i, d in worker.calls if d.startswith(b"%d:" % t)]
        assert [d for _, d in mine] == [b"%d:%d" % (t, n) for n in range(per_thread)]
        assert [i for i, _ in mine] == sorted(i for i, _ in mine)


class Chunk(bytes):
    pass


# A WorkQueue copies a large item only when it is a subclass of bytes: a
# plain bytes object goes to fn as it is, and its submit costs what a small
# item's does, with the lock kept.
@pytest.mark.parametrize("kind", ["PyAsyncQueue", "WorkQueue-subclass"])
def test_a_run_of_large_pushes_lets_the_workers_start(kind):
    # A large item is copied with the interpreter lock given up, so a worker
    # takes items while a run of pushes that never waits goes on, even where
    # the interpreter would not take the lock from the pushing thread before
    # the run is over. The run stops short of a full buffer, whose wait would
    # give the lock up anyway.
    # Items of 1 MiB: each copy leaves the lock free for about a millisecond,
    # time enough for a waiting worker to be woken on a busy machine.
    room = 48
    item = b"x" * (1 << 20) if kind == "PyAsyncQueue" else Chunk(b"x" * (1 << 20))
    started = threading.Event()
    old = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    try:
        if kind == "PyAsyncQueue":
            q = PyAsyncQueue(1, room)
            q.start(lambda i, d: started.set(), 1)
            push = q.push
        else:
            q = WorkQueue(lambda d: started.set(), 1, buffer_size=room, results=False)
            push = q.submit
        pushed = 0
        while pushed < room and not started.is_set():
            push(item)
            pushed += 1
        during_the_run = started.is_set()
    finally:
        sys.setswitchinterval(old)
    assert during_the_run, f"no item was taken during {pushed} pushes"
    assert pushed < room


# ---- the item channel before and after start -----------------------------------------


@pytest.mark.parametrize("capacity", [0, 1, 3])
def test_unstarted_full_queue_refuses_at_once_and_counts_the_attempt(capacity):
    q = PyAsyncQueue(mode=0, buffer_size=capacity)
    for _ in range(capacity):
        bounded(lambda: q.push(b"kept"))
    assert push_error(q, b"refused") == NOT_STARTED_FULL
    assert push_error(q, b"refused") == NOT_STARTED_FULL
    assert q.total_pushed() == capacity + 2
    # The refused items are gone; the ids they took stay used.
    worker = Recorder()
    q.start(worker, 1)
    bounded(lambda: q.push(b"next"))
    wait_for(lambda: worker.count() == capacity + 1)
    assert worker.ids() == list(range(1, capacity + 1)) + [capacity + 3]
    assert [d for _, d in worker.calls] == [b"kept"] * capacity + [b"next"]


@pytest.mark.parametrize("capacity", [0, 1, 3])
def test_started_queue_buffers_capacity_items_then_push_waits(capacity):
    # Item 1 is handed to the worker, which keeps it; `capacity` more fit
    # into the buffer; the next push has to wait.
    q, worker = blocked_queue(capacity)
    try:
        waiting = Call(q.push, b"last")
        # In its wait, with the interpreter lock let go: not merely on its way.
        wait_for(lambda: borrowed(q) and waiting.parked())
        assert not waiting.done()
        assert q.total_pushed() == capacity + 2
    finally:
        worker.release()
    assert waiting.join() is None
    wait_for(lambda: worker.count() == capacity + 2)
    assert worker.ids() == list(range(1, capacity + 3))
    assert worker.calls[-1] == (capacity + 2, b"last")


@pytest.mark.parametrize("method", ["start", "start_with_results"])
def test_push_without_any_worker_fails_and_still_counts(method):
    q = PyAsyncQueue(mode=1, buffer_size=4)
    q.push(b"dropped with the channel")
    # Parallel mode with no threads: nothing holds the receiving end.
    getattr(q, method)(Recorder(), 0)
    assert push_error(q) == DISCONNECTED
    assert push_error(q) == DISCONNECTED
    assert q.total_pushed() == 3
    assert q.total_processed() == 0


class Interrupt(Exception):
    pass


def test_waiting_push_is_interrupted_by_a_signal_handler():
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    q, worker = blocked_queue(1)

    def handler(signum, frame):
        raise Interrupt()

    def send_signal_once_pushing():
        # Item 3's push holds its borrow: it is inside the call, where a
        # handler can only run from its wait. A push that cannot be
        # interrupted is released by the worker's bound and fails the test
        # instead of hanging it.
        wait_for(lambda: borrowed(q) and q.total_pushed() == 3)
        os.kill(os.getpid(), signal.SIGUSR1)

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        sender = Call(send_signal_once_pushing)
        with pytest.raises(Interrupt):
            q.push(b"3")
        sender.join()
    finally:
        signal.signal(signal.SIGUSR1, previous)
        worker.release()
    # The interrupted item was not queued; its id stays used.
    q.push(b"4")
    wait_for(lambda: worker.count() == 3)
    assert worker.calls == [(1, b"1"), (2, b"2"), (4, b"4")]
    assert q.total_pushed() == 4


# ---- ring allocation ------------------------------------------------------------------


def test_huge_buffer_sizes_fail_without_ending_the_process():
    proc = run_child(
        """
        import json
        import brask_queue
        from brask_queue import _brask_queue
        from brask_queue._brask_queue import PyAsyncQueue
        out, types = [], []
        # 2**54 rings fit the address range but no memory; 2**62 and
        # 2**64 - 1 slots do not fit the address range at all.
        for size in (2**54, 2**62, 2**64 - 1):
            try:
                PyAsyncQueue(buffer_size=size)
                out.append("created")
            except BaseException as e:
                t = type(e)
                types.append(t)
                out.append([t.__module__, t.__qualname__, [b.__name__ for b in t.__bases__],
                            isinstance(e, Exception), [type(a).__name__ for a in e.args]])
        q = PyAsyncQueue(buffer_size=2)
        q.push(b"still working")
        print(json.dumps({
            "outcomes": out,
            "one_failure_type": types[1] is types[2],
            "attribute": [hasattr(brask_queue, "InternalFailure"),
                          hasattr(_brask_queue, "InternalFailure")],
            "pushed": q.total_pushed(),
        }))
        """,
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    out = json.loads(proc.stdout.decode().strip().splitlines()[-1])
    internal = ["brask_queue", "InternalFailure", ["BaseException"], False, ["str"]]
    assert out == {
        "outcomes": [["builtins", "MemoryError", ["Exception"], True, []], internal, internal],
        "one_failure_type": True,
        "attribute": [False, False],
        "pushed": 1,
    }


# ---- destruction --------------------------------------------------------------------


@pytest.mark.skipif(
    UNDER_SANITIZER,
    reason="AddressSanitizer's quarantine holds freed memory, so resident size says nothing",
)
def test_destroying_an_unstarted_queue_frees_its_buffered_items():
    # Items above glibc's largest mmap threshold come from, and go back to,
    # the operating system directly, so the resident size shows them. A
    # free-threaded CPython allocates objects with mimalloc, which keeps freed
    # pages for reuse: there a second queue of the same items must fit in them.
    proc = run_child(
        """
        import gc, json, os
        from brask_queue._brask_queue import PyAsyncQueue
        page = os.sysconf("SC_PAGE_SIZE")
        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * page
        blob = b"x" * (40 << 20)
        base = resident()
        out = {}
        for round in ("first", "second"):
            q = PyAsyncQueue(buffer_size=4)
            q.push(blob)
            q.push(blob)
            out[round] = resident() - base
            del q
            gc.collect()
            out["left"] = resident() - base
        print(json.dumps(out))
        """,
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    out = json.loads(proc.stdout.decode().strip().splitlines()[-1])
    mib = 1 << 20
    assert out["first"] > 70 * mib, out
    assert out["second"] - out["first"] < 20 * mib, out
    if not FREE_THREADED:
        assert out["left"] < 20 * mib, out


@pytest.mark.parametrize("method", ["start", "start_with_results"])
@pytest.mark.parametrize("threads", [1, 3])
def test_destroyed_started_queue_still_processes_buffered_items(method, threads):
    worker = Recorder(held=True)
    gone = weakref.ref(worker)
    q = PyAsyncQueue(mode=1, buffer_size=16)
    getattr(q, method)(worker, threads)
    for n in range(1, 9):
        q.push(b"%d" % n)
    # A default argument, not a closure: the name is deleted below so that
    # only the workers keep the callable alive.
    wait_for(lambda count=worker.count: count() >= 1)
    del q
    gc.collect()
    release = worker.release
    items = worker.calls
    del worker
    release()
    wait_for(lambda: len(items) == 8)
    assert sorted(items) == [(n, b"%d" % n) for n in range(1, 9)]
    # Once the workers have ended, nothing holds the callable any more.
    del release
    wait_for(lambda: gone() is None)
    assert len(items) == 8
