"""WorkQueue: submit, get, timeouts, close, join, iteration, the context manager."""

import gc
import math
import os
import queue
import signal
import sys
import threading
import time
import weakref

import pytest

import brask_queue
from brask_queue import PyAsyncQueue, Result, ShutDown, WorkQueue, _workqueue
from texts import BAD_TIMEOUT
from waits import BOUND, Call, parked, thread_ids, wait_for
from workers import Held


def upper(data):
    return data.upper()


# ---- submit and get ----------------------------------------------------------------


@pytest.mark.parametrize("workers", [1, 4])
def test_submit_returns_ids_and_results_carry_them(workers):
    with WorkQueue(upper, workers) as q:
        ids = [q.submit(b"item%d" % i) for i in range(50)]
        results = [q.get(timeout=BOUND) for _ in ids]
        q.close()
    assert ids == list(range(1, 51))
    if workers == 1:  # one worker keeps submit order
        assert [r.id for r in results] == ids
    assert sorted((r.id, r.result) for r in results) == [(i, b"ITEM%d" % (i - 1)) for i in ids]
    assert all(r.error is None and r.exception is None and not r.is_error() for r in results)
    assert repr(results[0]) == "Result(id=%d, result=5 bytes)" % results[0].id


class LargeBytes(bytes):
    pass


# A large item that is exactly a bytes object reaches fn as the submitted
# object itself, as ThreadPoolExecutor hands on its arguments; a subclass, or
# a small item, reaches it as a bytes object of its own. Built at run time:
# a folded constant may be interned, or immortal.
SUBMITTED = [
    pytest.param(lambda: b"".join([b"L"] * (64 * 1024)), True, id="large-bytes"),
    pytest.param(lambda: LargeBytes(b"S" * (64 * 1024)), False, id="large-subclass"),
    pytest.param(lambda: b"".join([b"s"] * 700), False, id="small"),
]


@pytest.mark.parametrize("results", [True, False], ids=["results", "fire-and-forget"])
@pytest.mark.parametrize(("make", "same"), SUBMITTED)
def test_what_fn_receives_and_that_nothing_keeps_it(make, same, results):
    data = make()
    before = sys.getrefcount(data)
    held = Held()
    q = WorkQueue(held, 1, buffer_size=8, results=results)
    for _ in range(4):
        q.submit(data)
    wait_for(lambda: held.count() == 1)
    # The three still queued are dropped by the close, the one in the call by
    # its worker: neither may keep the item, nor lose a reference to it.
    assert q.close(immediate=True) == 3
    held.release()
    q.join(timeout=BOUND)
    (seen,) = held.calls
    assert type(seen) is bytes and seen == data
    assert (seen is data) == same
    del seen
    held.calls.clear()
    assert sys.getrefcount(data) == before


def fails_with(kind):
    def fn(data):
        if kind == "raise":
            raise ValueError("boom")
        return {"int": 42, "none": None, "list": [256]}[kind]

    return fn


@pytest.mark.parametrize("kind", ["raise", "int", "none", "list"])
def test_failures_have_the_raw_queues_text_and_an_exception(kind):
    fn = fails_with(kind)
    raw = PyAsyncQueue()
    raw.start_with_results(lambda i, d: fn(d), 1)
    raw.push(b"x")
    expected = Call(raw.get_blocking).join().error

    with WorkQueue(fn) as q:
        q.submit(b"x")
        r = q.get(timeout=BOUND)
        q.close()
    assert r.is_error() and r.result == b""
    assert r.error == expected
    assert repr(r) == "Result(id=1, error=%s)" % expected
    if kind == "raise":
        assert type(r.exception) is ValueError and r.exception.args == ("boom",)
        # The traceback reaches into the worker's own frame.
        frames = []
        tb = r.exception.__traceback__
        while tb is not None:
            frames.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        assert frames[-1] == "fn"
    else:
        assert type(r.exception) is TypeError and str(r.exception) == expected


class Tracked(ValueError):
    pass  # unlike built-in exceptions, instances of a subclass take weak references


def test_unread_exceptions_are_released_when_results_are_dropped():
    refs = []

    def fn(data):
        e = Tracked(data)
        refs.append(weakref.ref(e))
        raise e

    q = WorkQueue(fn, 2)
    for i in range(20):
        q.submit(b"%d" % i)
    wait_for(lambda: q.stats().processed == 20)
    taken = q.get(timeout=BOUND)
    q.close(immediate=True)
    q.join(timeout=BOUND)
    gc.collect()
    alive = [r for r in refs if r() is not None]
    assert alive == [weakref.ref(taken.exception)], "a dropped result kept its exception"


BAD_CALLS = [
    (lambda q: q.submit("text"), TypeError, "argument 'data': 'str' object is not an instance of 'bytes'"),
    (lambda q: q.submit(bytearray(b"x")), TypeError, "argument 'data': 'bytearray' object is not an instance of 'bytes'"),
    (lambda q: q.submit(None), TypeError, "argument 'data': 'None' is not an instance of 'bytes'"),
    (lambda q: q.submit(b"x", True, -1), ValueError, BAD_TIMEOUT),
    (lambda q: q.submit(b"x", timeout=math.nan), ValueError, BAD_TIMEOUT),
    (lambda q: q.get(timeout=-0.5), ValueError, BAD_TIMEOUT),
    (lambda q: q.get(timeout=float("nan")), ValueError, BAD_TIMEOUT),
    (lambda q: q.get(timeout="1"), TypeError, "must be real number, not str"),
    (lambda q: q.join(timeout=-1), ValueError, BAD_TIMEOUT),
    (lambda q: q.submit(), TypeError, "WorkQueue.submit() missing 1 required positional argument: 'data'"),
    (lambda q: q.get(wait=1), TypeError, "WorkQueue.get() got an unexpected keyword argument 'wait'"),
    (lambda q: q.join(), RuntimeError, "cannot join a queue that is not closed"),
]  # fmt: skip


@pytest.mark.parametrize(("call", "exc", "message"), BAD_CALLS)
def test_bad_calls_raise_and_change_nothing(call, exc, message):
    with WorkQueue(upper) as q:
        with pytest.raises(exc) as info:
            call(q)
        assert str(info.value) == message
        assert q.submit(b"ok") >= 1
        assert q.get(timeout=BOUND).result == b"OK"
        q.close()


BAD_CONSTRUCTIONS = [
    ((42,), {}, TypeError, "'int' object is not callable"),
    ((upper, 0), {}, ValueError, "'workers' must be at least 1"),
    ((upper, 1, 16), {}, TypeError, "WorkQueue() takes from 1 to 2 positional arguments but 3 were given"),
    ((upper,), {"buffer_size": -1}, OverflowError, "can't convert negative int to unsigned"),
    ((upper,), {"mode": 1}, TypeError, "WorkQueue() got an unexpected keyword argument 'mode'"),
    ((), {}, TypeError, "WorkQueue() missing 1 required positional argument: 'fn'"),
]  # fmt: skip


@pytest.mark.parametrize(("args", "kwargs", "exc", "message"), BAD_CONSTRUCTIONS)
def test_bad_constructions_are_refused(threads_back, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        WorkQueue(*args, **kwargs)
    assert str(info.value) == message


def test_result_is_made_by_the_queue_only():
    with pytest.raises(TypeError, match="cannot create 'brask_queue._workqueue.Result' instances"):
        Result()


# ---- timeouts ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "how", [{"timeout": 0.05}, {"block": False}, {"block": False, "timeout": 5}]
)
def test_a_submit_that_found_no_room_did_not_queue_its_item(how):
    held = Held()
    q = WorkQueue(held, 1, buffer_size=1)
    try:
        assert q.submit(b"busy") == 1
        wait_for(lambda: held.count() == 1)
        assert q.submit(b"fills") == 2
        with pytest.raises(queue.Full):
            q.submit(b"refused", **how)
    finally:
        held.release()
    assert q.submit(b"last", timeout=BOUND) == 3  # the refused submit used no id
    q.close()
    assert sorted(r.result for r in q) == [b"BUSY", b"FILLS", b"LAST"]
    assert held.calls == [b"busy", b"fills", b"last"]


@pytest.mark.parametrize("how", [{"timeout": 0.05}, {"block": False}, {}])
def test_a_get_that_timed_out_took_nothing(how):
    with WorkQueue(upper, 2) as q:
        with pytest.raises(queue.Empty):
            if how:
                q.get(**how)
            else:
                q.get_nowait()
        q.submit(b"next")
        assert q.get(timeout=BOUND).result == b"NEXT"
        q.close()


def test_gets_timing_out_while_results_arrive_lose_none():
    n = 2000
    q = WorkQueue(upper, 3)
    got = []

    def consume():
        while len(got) < n:
            try:
                got.append(q.get(timeout=0.0005).id)
            except queue.Empty:
                pass

    consumer = Call(consume)
    for i in range(n):
        q.submit(b"%d" % i, timeout=BOUND)
    consumer.join()
    q.close()
    q.join(timeout=BOUND)
    assert sorted(got) == list(range(1, n + 1))


class Interrupt(Exception):
    pass


def _wait_that_blocks(kind, q, held):
    if kind == "get":
        return lambda: q.get(timeout=BOUND * 2)
    if kind == "submit":
        q.submit(b"busy")
        wait_for(lambda: held.count() == 1)
        q.submit(b"fills")
        return lambda: q.submit(b"blocked", timeout=BOUND * 2)
    q.submit(b"busy")
    wait_for(lambda: held.count() == 1)
    q.close()
    return lambda: q.join(timeout=BOUND * 2)


@pytest.mark.parametrize(
    ("kind", "signals"),
    [
        ("get", "one-at-a-time"),
        ("submit", "one-at-a-time"),
        ("join", "one-at-a-time"),
        # Faster than the wait's slices (a profiler's timer, SIGCHLD from many
        # children): the handlers must still run, one of them may be Ctrl-C's.
        ("get", "storm"),
        ("submit", "storm"),
        ("join", "storm"),
    ],
)
def test_a_signal_handler_that_raises_interrupts_a_timed_wait(kind, signals):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    held = Held()
    q = WorkQueue(held if kind != "get" else upper, 1, buffer_size=1)
    wait = _wait_that_blocks(kind, q, held)
    main = threading.get_native_id()
    ran, over = threading.Event(), threading.Event()
    # One entry per signal handled. The handler takes no lock: a storm's
    # signal can run a handler inside the last one, and one that waits there
    # for a lock the handler it interrupted holds (Event.set takes one) never
    # gets it; every later signal then nests one handler deeper until the
    # stack runs out. Appending to a list runs no Python code, so no handler
    # runs inside it.
    handled = []

    def handler(signum, frame):
        handled.append(signum)
        # Only a handler that runs inside the wait counts: it then runs in the
        # frame that called the wait, between two of its slices. A signal that
        # came before the wait began is let through, and so is one handled
        # once the storm is over, when the wait may have ended.
        if frame is not None and frame.f_code is wait.__code__ and not over.is_set():
            ran.set()
            raise Interrupt()

    def one_at_a_time():
        # Each signal goes in once this thread sleeps and the last was handled.
        while not ran.is_set():
            wait_for(lambda: parked(main) or ran.is_set())
            if ran.is_set():
                return
            before = len(handled)
            os.kill(os.getpid(), signal.SIGUSR1)
            wait_for(lambda before=before: len(handled) > before or ran.is_set())

    def storm():
        # Every few milliseconds, whatever the main thread does; over well
        # before the held worker's own bound lets it go, which would end the
        # wait.
        deadline = time.monotonic() + BOUND / 2
        while not ran.is_set() and time.monotonic() < deadline:
            os.kill(os.getpid(), signal.SIGUSR1)
            ran.wait(0.002)
        over.set()
        held.release()

    previous = signal.signal(signal.SIGUSR1, handler)
    signaller = Call(one_at_a_time if signals == "one-at-a-time" else storm)
    try:
        with pytest.raises(Interrupt):
            wait()
    finally:
        ran.set()  # ends the signaller, if the wait was not interrupted
        signaller.join()
        signal.signal(signal.SIGUSR1, previous)
        held.release()
    if kind == "submit":
        assert q.submit(b"after", timeout=BOUND) == 3  # the interrupted one used no id
    q.close()
    q.join(timeout=BOUND)
    if kind == "submit":
        assert held.calls == [b"busy", b"fills", b"after"]


# ---- ids from many producers -------------------------------------------------------


def test_ids_are_distinct_and_complete_with_eight_producers():
    producers, each = 8, 400
    q = WorkQueue(upper, 4, buffer_size=16)
    start = threading.Barrier(producers)
    ids = [[] for _ in range(producers)]

    def produce(k):
        start.wait(BOUND)
        for i in range(each):
            ids[k].append((q.submit(b"%d-%d" % (k, i), timeout=BOUND), b"%d-%d" % (k, i)))

    got = {}

    def consume():
        for _ in range(producers * each):
            r = q.get(timeout=BOUND)
            got[r.id] = r.result

    consumer = Call(consume)
    calls = [Call(produce, k) for k in range(producers)]
    for c in calls:
        c.join()
    consumer.join()
    q.close()
    q.join(timeout=BOUND)
    submitted = dict(pair for per in ids for pair in per)
    assert sorted(submitted) == list(range(1, producers * each + 1))
    assert got == {i: data.upper() for i, data in submitted.items()}


def test_one_worker_gives_results_in_id_order_whoever_submits():
    # An id is given as its item enters the queue, so the one worker, which
    # takes items in the order they entered, hands results back in id order.
    producers, each = 4, 2000
    q = WorkQueue(upper, 1, buffer_size=16)
    start = threading.Barrier(producers)

    def produce():
        start.wait(BOUND)
        return [q.submit(b"x", timeout=BOUND) for _ in range(each)]

    consumer = Call(lambda: [r.id for r in q])
    calls = [Call(produce) for _ in range(producers)]
    per_producer = [c.join() for c in calls]
    q.close()
    assert consumer.join() == list(range(1, producers * each + 1))
    assert all(ids == sorted(ids) for ids in per_producer)


# ---- close, join, iteration --------------------------------------------------------


def test_close_refuses_submits_and_drains_what_is_queued():
    held = Held()
    q = WorkQueue(held, 1, buffer_size=8)
    for i in range(5):
        q.submit(b"%d" % i)
    assert not q.closed
    assert q.close() == 0
    assert q.closed
    with pytest.raises(ShutDown, match="^the queue is closed$"):
        q.submit(b"late")
    held.release()
    assert [r.result for r in q] == [b"%d" % i for i in range(5)]
    with pytest.raises(ShutDown, match="^the queue is closed and drained$"):
        q.get(timeout=BOUND)
    with pytest.raises(ShutDown):
        q.get_nowait()
    q.join(timeout=BOUND)
    assert q.stats() == (5, 5, 0, 0, 0)


@pytest.mark.parametrize("results", [True, False])
@pytest.mark.parametrize("how", [{}, {"block": False}, {"timeout": 1.0}])
def test_a_submit_after_the_workers_ended_raises_shut_down(results, how):
    q = WorkQueue(upper, 2, results=results)
    q.close()
    q.join(timeout=BOUND)  # the workers have ended, and let go of their end of the queue
    with pytest.raises(ShutDown, match="^the queue is closed$"):
        q.submit(b"late", **how)
    assert q.stats().submitted == 0


def test_shut_down_is_the_standard_librarys_where_it_exists():
    assert issubclass(ShutDown, Exception)
    assert ShutDown.__module__ == "brask_queue" and ShutDown is _workqueue.ShutDown
    if sys.version_info >= (3, 13):
        assert issubclass(ShutDown, queue.ShutDown)


def test_immediate_close_cancels_queued_items_and_unread_results():
    held = Held()
    q = WorkQueue(held, 1, buffer_size=8)
    for i in range(6):
        q.submit(b"%d" % i)
    wait_for(lambda: held.count() == 1)
    assert q.close(immediate=True) == 5
    assert q.close(immediate=True) == 0
    with pytest.raises(ShutDown, match="drained"):
        q.get_nowait()
    held.release()
    q.join(timeout=BOUND)
    assert held.calls == [b"0"]
    assert list(q) == []
    assert q.stats().cancelled == 5


@pytest.mark.parametrize("immediate", [False, True])
def test_close_wakes_a_waiting_submit_and_a_waiting_get(immediate):
    held = Held()
    q = WorkQueue(held, 1, buffer_size=1)
    q.submit(b"busy")
    wait_for(lambda: held.count() == 1)
    q.submit(b"fills")
    blocked_submit = Call(q.submit, b"blocked")
    other = WorkQueue(upper, 1)
    blocked_get = Call(other.get)
    wait_for(blocked_submit.parked)
    q.close(immediate)
    other.close()
    with pytest.raises(ShutDown, match="^the queue is closed$"):
        blocked_submit.join()
    with pytest.raises(ShutDown, match="drained"):
        blocked_get.join()
    held.release()
    q.join(timeout=BOUND)


def _fill(q, n):
    for i in range(n):
        q.submit(b"%d" % i, timeout=BOUND)


@pytest.mark.parametrize("leave", ["with", "close-join"])
@pytest.mark.parametrize("workers", [1, 4])
def test_unread_results_do_not_hold_up_the_join_and_stay_readable(threads_back, leave, workers):
    # Far more results than an open queue keeps room for (128): its workers
    # wait for a reader, and the reader is the thread that joins them.
    n = 600

    def run():
        if leave == "with":
            with WorkQueue(upper, workers, buffer_size=1024) as q:
                _fill(q, n)
        else:
            q = WorkQueue(upper, workers, buffer_size=1024)
            _fill(q, n)
            q.close()
            q.join()
        return q

    q = Call(run).join()
    results = [(r.id, r.result) for r in q]
    if workers != 1:
        results.sort()
    assert results == [(i + 1, b"%d" % i) for i in range(n)]
    assert q.stats() == (n, n, 0, 0, 0)


def test_unread_results_still_hold_back_an_open_queue():
    q = WorkQueue(upper, 1, buffer_size=4)
    accepted = 0

    def filled():
        nonlocal accepted
        try:
            q.submit(b"x", block=False)
        except queue.Full:
            # Full while the worker waits with its item: nothing moves now.
            s = q.stats()
            return s.processed == 128 and s.active == 1
        accepted += 1
        return False

    wait_for(filled)
    # 128 unread results, the item in the worker's hand, 4 in the buffer.
    assert accepted == 128 + 1 + 4
    threading.Event().wait(0.05)
    assert q.stats().processed == 128
    q.close()
    q.join(timeout=BOUND)
    assert len(list(q)) == accepted


def test_join_times_out_while_a_worker_is_busy_then_returns(threads_back):
    held = Held()
    q = WorkQueue(held, 3)
    q.submit(b"busy")
    wait_for(lambda: held.count() == 1)
    q.close()
    with pytest.raises(TimeoutError):
        q.join(timeout=0.05)
    held.release()
    q.join(timeout=BOUND)
    q.join()  # again: nothing left to wait for
    assert [r.result for r in q] == [b"BUSY"]


def test_join_from_a_worker_of_the_queue_is_refused():
    queues = []
    seen = []

    def fn(data):
        q = queues[0]
        for target in (q, other):
            try:
                target.join(timeout=0)
                seen.append("joined")
            except RuntimeError as e:
                seen.append(str(e))
        return data

    other = WorkQueue(upper)
    other.close()
    other.join(timeout=BOUND)
    q = WorkQueue(fn, 2)
    queues.append(q)
    q.submit(b"x")
    assert q.get(timeout=BOUND).result == b"x"
    q.close()
    q.join(timeout=BOUND)
    assert seen == [
        "cannot join a queue from one of its own workers: it would wait for itself",
        "joined",
    ]


def test_iteration_ends_when_another_thread_closes_the_queue():
    q = WorkQueue(upper, 2)
    consumer = Call(lambda: [r.result for r in q])
    for word in (b"a", b"b", b"c"):
        q.submit(word)
    wait_for(lambda: q.stats().processed == 3)
    assert not consumer.done()
    q.close()
    assert sorted(consumer.join()) == [b"A", b"B", b"C"]


def test_fire_and_forget_writes_failures_counts_them_and_keeps_no_results(capfd):
    def fn(data):
        if data == b"bad":
            raise ValueError("boom")

    q = WorkQueue(fn, 2, results=False)
    for data in (b"ok", b"bad", b"ok"):
        q.submit(data)
    q.close()
    q.join(timeout=BOUND)
    assert q.stats() == (3, 3, 1, 0, 0)
    for call in (q.get, q.get_nowait, lambda: list(q)):
        with pytest.raises(RuntimeError, match="results=False"):
            call()
    assert capfd.readouterr().err == "Error in worker: ValueError: boom\n"


# ---- the context manager and shutdown ----------------------------------------------


class Upper:
    def __call__(self, data):
        return data.upper()


def test_with_block_closes_and_joins(threads_back):
    # Ids, not a count: a thread of an earlier test may end meanwhile.
    before = thread_ids()
    fn = Upper()
    held_by_threads = weakref.ref(fn)
    with WorkQueue(fn, 4) as q:
        del fn
        assert len(thread_ids() - before) >= 4
        q.submit(b"x")
    assert q.closed
    # The join returns once every thread has let go of what it held; the
    # callable goes with the last of them.
    assert held_by_threads() is None, "join returned while a thread held the callable"
    assert [r.result for r in q] == [b"X"]


def test_an_exception_in_the_with_block_drops_what_would_block_the_join(threads_back):
    # More unread results than the result channel holds: a plain close would
    # leave the workers waiting for room, and the join waiting for them.
    def body():
        with WorkQueue(upper, 2, buffer_size=512) as q:
            for i in range(400):
                q.submit(b"%d" % i)
            raise KeyError("stop")

    with pytest.raises(KeyError):
        Call(body).join()


@pytest.mark.parametrize(
    ("kwargs", "closed_immediately"),
    [({}, False), ({"immediate": True}, True), ({"wait": False}, False)],
)
def test_shutdown(kwargs, closed_immediately):
    held = Held()
    q = WorkQueue(held, 1)
    q.submit(b"busy")
    wait_for(lambda: held.count() == 1)
    q.submit(b"queued")
    releaser = None
    if closed_immediately:
        # Only once the queue is closed: a worker let go before that (which
        # takes no interpreter lock on a free-threaded one) may take the
        # queued item before the close cancels it.
        releaser = Call(lambda: (wait_for(lambda: q.closed), held.release()))
    elif kwargs.get("wait", True):
        held.release()
    q.shutdown(**kwargs)
    held.release()
    if releaser is not None:
        releaser.join()
    q.join(timeout=BOUND)
    assert q.stats().cancelled == (1 if closed_immediately else 0)


def test_the_package_class_is_a_subclass_that_users_can_subclass_again():
    class Tagged(WorkQueue):
        def submit_text(self, text):
            return self.submit(text.encode())

    assert issubclass(WorkQueue, _workqueue.WorkQueue)
    with Tagged(upper) as q:
        assert q.submit_text("hi") == 1
        assert q.get(timeout=BOUND).result == b"HI"
        q.close()
    assert isinstance(q, brask_queue.WorkQueue)
