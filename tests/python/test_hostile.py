"""Callables that misbehave: the queue keeps its promises and the other
workers go on.

Every wait is bounded: results are collected on a helper thread that is
joined with a timeout, and conditions are polled with wait_for.
"""

import json
import sys
import threading
import time

import pytest

from brask_queue import PARALLEL, SEQUENTIAL, PyAsyncQueue
from children import run_child
from waits import BOUND, poll, wait_for


def collect(q, n, timeout=BOUND):
    """n results via get_blocking, taken on a helper thread; fails if they do
    not all arrive in time."""
    out, errors = [], []

    def run():
        try:
            for _ in range(n):
                out.append(q.get_blocking())
        except BaseException as e:
            errors.append(e)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), f"only {len(out)} of {n} results arrived; {q.get_stats()!r}"
    assert not errors, errors
    return sorted(out, key=lambda r: r.id)


def settled(q, processed):
    wait_for(lambda: q.total_processed() == processed)
    wait_for(lambda: q.active_workers() == 0)


# ---- exceptions of the callable's own ------------------------------------------


class Own(BaseException):
    pass


class OwnChild(Own):
    def __str__(self):
        return "child: " + super().__str__()


class Deeper(OwnChild):
    pass


RAISED = [
    pytest.param(Own("mine"), "Own: mine", id="own-BaseException"),
    pytest.param(Deeper("x"), "Deeper: child: x", id="own-subclass-with-str"),
    pytest.param(KeyboardInterrupt("ki"), "KeyboardInterrupt: ki", id="KeyboardInterrupt"),
    pytest.param(SystemExit(3), "SystemExit: 3", id="SystemExit"),
    pytest.param(GeneratorExit(), "GeneratorExit: ", id="GeneratorExit"),
]


@pytest.mark.parametrize("exc, text", RAISED)
def test_base_exceptions_become_error_records(exc, text):
    def work(item_id, data):
        if item_id % 3 == 0:
            raise exc
        return data + b"."

    q = PyAsyncQueue(PARALLEL, 16)
    q.start_with_results(work, 4)
    n = 30
    for i in range(1, n + 1):
        q.push(b"%d" % i)
    results = collect(q, n)
    assert [r.id for r in results] == list(range(1, n + 1))
    for r in results:
        if r.id % 3 == 0:
            assert (r.error, r.result, r.is_error()) == ("Worker error: " + text, b"", True)
        else:
            assert (r.error, r.result) == (None, b"%d." % r.id)
    settled(q, n)
    assert q.total_errors() == n // 3


FIRE_AND_FORGET_RAISES = r"""
import json, sys
from brask_queue import PyAsyncQueue
from waits import wait_for

class Own(BaseException):
    pass

excs = [Own("mine"), KeyboardInterrupt("ki"), SystemExit(3), GeneratorExit()]
seen = []

def work(item_id, data):
    seen.append(item_id)
    raise excs[item_id % 4]

q = PyAsyncQueue(1, 8)
q.start(work, 3)
for i in range(1, 21):
    q.push(b"")
wait_for(lambda: q.total_processed() >= 20)
print(json.dumps([q.total_processed(), q.total_errors(), sorted(seen)]))
"""


def test_base_exceptions_in_fire_and_forget_do_not_end_the_process():
    proc = run_child(FIRE_AND_FORGET_RAISES)
    assert proc.returncode == 0, proc.stderr
    processed, errors, seen = json.loads(proc.stdout)
    assert (processed, errors, seen) == (20, 0, list(range(1, 21)))
    texts = ["Own: mine", "KeyboardInterrupt: ki", "SystemExit: 3", "GeneratorExit: "]
    expected = sorted(f"Error in worker: {texts[i % 4]}" for i in range(1, 21))
    assert sorted(proc.stderr.decode().splitlines()) == expected


# ---- a callable that uses its own queue -----------------------------------------


def test_callable_calls_its_own_queue():
    holder = []  # cleared at the end so that the queue can go away
    stolen = []
    seen_stats = []
    start_errors = []

    def work(item_id, data):
        q = holder[0]
        seen_stats.append((q.get_stats().active_workers, q.active_workers()))
        if data.startswith(b"spawn"):
            q.push(b"child of %d" % item_id)  # there is room: 64 slots, at most 40 items
        r = q.get()
        if r is not None:
            stolen.append(r)
        try:
            q.start(print, 1)
        except TypeError as e:
            start_errors.append(str(e))
        return data.upper()

    q = PyAsyncQueue(PARALLEL, 64)
    holder.append(q)
    q.start_with_results(work, 2)
    for i in range(20):
        q.push(b"spawn %d" % i)
    total = 40
    taken = []

    def all_taken():
        if len(taken) + len(stolen) < total:
            r = q.get()
            if r is not None:
                taken.append(r)
        return len(taken) + len(stolen) >= total

    wait_for(
        all_taken,
        interval=0.001,
        describe=lambda: f"{len(taken) + len(stolen)} of {total}; {q.get_stats()!r}",
    )
    settled(q, total)
    results = sorted(taken + stolen, key=lambda r: r.id)
    assert [r.id for r in results] == list(range(1, total + 1))
    assert all(r.error is None for r in results)
    parents = {r.result for r in results if r.result.startswith(b"SPAWN")}
    children = {r.result for r in results if r.result.startswith(b"CHILD")}
    assert len(parents) == len(children) == 20
    # Inside the callable its own item is already counted as active.
    assert all(1 <= a <= 2 and 1 <= b <= 2 for a, b in seen_stats)
    assert start_errors == ["Queue already started"] * total
    assert q.get() is None
    holder.clear()


def test_callable_drops_the_last_reference_to_its_queue():
    holder = []
    calls = []

    def work(item_id, data):
        calls.append(item_id)
        if item_id == 1:
            holder.clear()  # the queue is destroyed here, on a worker thread
        return data

    before = sys.getrefcount(work)
    q = PyAsyncQueue(SEQUENTIAL, 32)
    for _ in range(10):
        q.push(b"x")
    holder.append(q)
    q.start_with_results(work, 1)
    del q
    # The buffered items are still handed to the callable; their results
    # have nobody to go to. Then the worker ends and lets the callable go.
    wait_for(lambda: len(calls) == 10)
    wait_for(lambda: sys.getrefcount(work) == before)
    assert calls == list(range(1, 11))


# ---- deep recursion -------------------------------------------------------------


def test_runaway_recursion_fails_the_item_only():
    def dive(n):
        return dive(n + 1) + 1

    def work(item_id, data):
        if data == b"dive":
            dive(0)
        return data

    q = PyAsyncQueue(PARALLEL, 16)
    q.start_with_results(work, 3)
    for i in range(12):
        q.push(b"dive" if i % 2 else b"fine")
    results = collect(q, 12)
    for r in results:
        if r.id % 2 == 0:
            assert r.error.startswith(
                "Worker error: RecursionError: maximum recursion depth exceeded"
            ), r.error
        else:
            assert (r.error, r.result) == (None, b"fine")
    settled(q, 12)
    assert q.total_errors() == 6


def test_recursion_close_to_the_limit_works_on_a_worker_thread():
    depth = sys.getrecursionlimit() - 100

    def down(n):
        return 0 if n == 0 else down(n - 1) + 1

    q = PyAsyncQueue(PARALLEL, 4)
    q.start_with_results(lambda i, d: str(down(depth)), 2)
    q.push(b"")
    q.push(b"")
    assert [r.result for r in collect(q, 2)] == [str(depth).encode()] * 2


# ---- a very large result --------------------------------------------------------

BIG = 100_000_000


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: b"\xab" * BIG, id="bytes"),
        pytest.param(lambda: bytearray(b"\xab") * BIG, id="bytearray"),
    ],
)
def test_hundred_megabyte_result(make):
    def work(item_id, data):
        return make() if data == b"big" else data

    q = PyAsyncQueue(PARALLEL, 8)
    q.start_with_results(work, 2)
    q.push(b"small")
    q.push(b"big")
    q.push(b"small")
    results = collect(q, 3, timeout=BOUND * 2)
    big = results[1].result
    assert results[1].error is None
    assert (
        len(big) == BIG and big[:1] == b"\xab" and big[-1:] == b"\xab" and big.count(b"\xab") == BIG
    )
    del big
    assert [results[0].result, results[2].result] == [b"small", b"small"]
    assert "result=100000000 bytes" in repr(results[1])


def test_hundred_megabyte_text_result():
    q = PyAsyncQueue(SEQUENTIAL, 4)
    q.start_with_results(lambda i, d: "é" * (BIG // 2), 1)
    q.push(b"")
    (r,) = collect(q, 1, timeout=BOUND * 2)
    assert len(r.result) == BIG and r.result[:4] == "éé".encode()


# ---- holding or releasing the interpreter lock for a long time ------------------


def hog_in_c():
    # One C call that keeps the interpreter lock the whole time.
    return sum(range(5_000_000))


def hog_in_bytecode():
    end = time.monotonic() + 0.2
    n = 0
    while time.monotonic() < end:
        n += 1
    return n


@pytest.mark.parametrize("hog", [hog_in_c, hog_in_bytecode])
def test_callable_that_holds_the_interpreter_lock(hog):
    def work(item_id, data):
        if data == b"hog":
            hog()
        return data + b"!"

    q = PyAsyncQueue(PARALLEL, 64)
    q.start_with_results(work, 4)
    n = 40
    for i in range(n):
        q.push(b"hog" if i % 10 == 0 else b"%d" % i)
    # The main thread keeps working while the hogs run.
    assert q.total_pushed() == n
    results = collect(q, n, timeout=BOUND * 2)
    assert [r.id for r in results] == list(range(1, n + 1))
    for i, r in enumerate(results):
        assert r.result == (b"hog!" if i % 10 == 0 else b"%d!" % i)
    settled(q, n)


def block_on_event(release):
    release.wait(BOUND)


def block_in_sleep(release):
    poll(release.is_set, BOUND, interval=0.005)


@pytest.mark.parametrize("block", [block_on_event, block_in_sleep])
def test_blocked_callable_does_not_stall_the_other_workers(block):
    release = threading.Event()

    def work(item_id, data):
        if data == b"block":
            block(release)
        return data

    q = PyAsyncQueue(PARALLEL, 64)
    q.start_with_results(work, 3)
    q.push(b"block")
    for i in range(30):
        q.push(b"%d" % i)
    try:
        # Everything but the blocked item finishes while it is still blocked.
        others = collect(q, 30)
        assert [r.id for r in others] == list(range(2, 32))
        wait_for(lambda: q.active_workers() == 1)
        assert q.get() is None
    finally:
        release.set()
    (last,) = collect(q, 1)
    assert (last.id, last.result) == (1, b"block")
    settled(q, 31)


# ---- the internal-failure type raised by the callable ---------------------------

RAISES_INTERNAL_FAILURE = r"""
import json
from brask_queue import PyAsyncQueue
from waits import native_threads, wait_for

try:
    PyAsyncQueue(1, 2**64 - 1)
except BaseException as e:
    internal = type(e)
assert internal.__name__ == "InternalFailure", internal

def work(item_id, data):
    if item_id == 1:
        raise internal("from the callable")
    return data

q = PyAsyncQueue(1, 16)
threads_before = native_threads()
q.start_with_results(work, 2)
for _ in range(11):
    q.push(b"x")
got = []
def took_ten():
    r = q.get()
    if r is not None:
        got.append(r.id)
    return len(got) == 10
wait_for(took_ten)
# The lost item's thread never lowers active_workers again ...
wait_for(lambda: (q.total_processed(), q.active_workers()) == (10, 1))
# ... and its thread ends once it has reported why.
wait_for(lambda: native_threads() == threads_before + 1)
print(json.dumps([sorted(got), q.total_processed(), q.total_errors(), q.active_workers(),
                  native_threads() - threads_before]))
"""


def test_callable_raising_the_internal_failure_type_ends_only_its_thread():
    proc = run_child(RAISES_INTERNAL_FAILURE)
    assert proc.returncode == 0, proc.stderr
    ids, processed, errors, active, threads = json.loads(proc.stdout)
    # Item 1 is lost uncounted, its thread is gone, the other thread did the rest.
    assert ids == list(range(2, 12))
    assert (processed, errors, active, threads) == (10, 0, 1, 1)
    err = proc.stderr.decode()
    assert "Traceback" in err and "from the callable" in err, err
    # The notice and its traceback come first, then the line of the thread's end.
    notice = err.find(
        "brask_queue: the worker raised brask_queue.InternalFailure; ending its thread"
    )
    ended = err.find(
        "brask_queue: a worker thread ended after an internal failure: "
        "the worker raised the internal-failure exception"
    )
    assert 0 <= notice < err.find("from the callable") < ended, err
