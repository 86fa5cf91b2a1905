"""References and memory: nothing the queue touches keeps an extra reference
once the queue and its workers are gone, and memory stays flat over many
queue lifetimes.

Workers end asynchronously after their queue is deleted, so every "back to
where it started" check is a bounded wait, never an immediate assertion.
"""

import gc
import json
import sys

import pytest

from arguments import Index
from brask_queue import PARALLEL, SEQUENTIAL, PyAsyncQueue, PyProcessedResult, PyQueueStats
from children import run_child
from waits import BOUND, UNDER_SANITIZER, drain, wait_for


def _count_seen_by_callee(obj, _before):
    return sys.getrefcount(obj)


def _parameter_overhead():
    """How many more references a function sees on its first argument than
    its caller does: one for the parameter, and on interpreters before 3.11
    one more for the caller's evaluation stack."""
    probe = object()
    base = sys.getrefcount(probe)
    return _count_seen_by_callee(probe, 0) - base


PARAMETER_OVERHEAD = _parameter_overhead()


def refcount_returns(obj, before):
    """Waits until obj's count, seen from the caller, is back at `before`."""
    # The closures reach obj through a cell, which takes over the parameter's
    # reference rather than adding one: the count is the parameter's.
    expected = before + PARAMETER_OVERHEAD
    wait_for(
        lambda: sys.getrefcount(obj) == expected,
        describe=lambda: (
            f"reference count stays {sys.getrefcount(obj) - expected} above where it started"
        ),
    )


def wait_processed(q, n):
    wait_for(lambda: q.total_processed() == n)


class Callable:
    """A worker whose own reference count is easy to watch."""

    def __init__(self, result=None, raise_=None):
        self.result = result
        self.raise_ = raise_
        self.seen = []

    def __call__(self, item_id, data):
        self.seen.append(data)
        if self.raise_ is not None:
            raise self.raise_
        return data if self.result is None else self.result


# ---- the callable ----------------------------------------------------------------


@pytest.mark.parametrize("method", ["start", "start_with_results"])
@pytest.mark.parametrize(
    "mode, workers", [(SEQUENTIAL, 1), (PARALLEL, 3)], ids=["sequential", "parallel"]
)
@pytest.mark.parametrize("fetch", ["all", "none", "buffered-at-deletion"])
def test_callable_released_once_queue_and_workers_are_gone(method, mode, workers, fetch):
    fn = Callable()
    before = sys.getrefcount(fn)
    q = PyAsyncQueue(mode, 64)
    getattr(q, method)(fn, workers)
    for _ in range(20):
        q.push(b"item")
    if fetch == "all":
        wait_processed(q, 20)
        while q.get() is not None:
            pass
    elif fetch == "none":
        wait_processed(q, 20)
    assert sys.getrefcount(fn) > before, "the workers hold the callable"
    del q
    refcount_returns(fn, before)
    # The items buffered at deletion were still handed to the callable.
    assert len(fn.seen) == 20


def test_callable_released_at_once_without_worker_threads():
    fn = Callable()
    before = sys.getrefcount(fn)
    q = PyAsyncQueue(PARALLEL, 8)
    q.start_with_results(fn, 0)
    assert sys.getrefcount(fn) == before
    del q


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda q, fn: q.start(fn, -1), id="bad-num_workers"),
        pytest.param(lambda q, fn: q.start_with_results(fn, "2"), id="bad-num_workers-type"),
        pytest.param(lambda q, fn: q.start(fn, num_workers=1, extra=1), id="bad-keyword"),
        pytest.param(lambda q, fn: q.start_with_results(fn, 1), id="already-started"),
    ],
)
def test_refused_start_keeps_no_reference(call):
    q = PyAsyncQueue(PARALLEL, 8)
    q.start(Callable(), 1)
    fn = Callable()
    before = sys.getrefcount(fn)
    for _ in range(50):
        with pytest.raises((TypeError, OverflowError)):
            call(q, fn)
    assert sys.getrefcount(fn) == before


# ---- what goes in and what comes out ---------------------------------------------


# Items under 16 KiB travel in the engine's own form; larger ones as the bytes
# object their push copied them into.
ITEM_SIZES = [pytest.param(700, id="small"), pytest.param(64 * 1024, id="large")]


@pytest.mark.parametrize("size", ITEM_SIZES)
def test_pushed_objects_keep_no_extra_reference(size):
    q = PyAsyncQueue(PARALLEL, 2)
    data = b"p" * size
    not_bytes = bytearray(b"nope")
    before, before_nb = sys.getrefcount(data), sys.getrefcount(not_bytes)
    q.push(data)
    q.push(data=data)
    with pytest.raises(TypeError):
        q.push(data)  # the buffer is full and nothing is started
    with pytest.raises(TypeError):
        q.push(not_bytes)
    assert (sys.getrefcount(data), sys.getrefcount(not_bytes)) == (before, before_nb)
    q.start_with_results(Callable(), 0)
    with pytest.raises(TypeError):
        q.push(data)  # no receiving end any more
    assert sys.getrefcount(data) == before


@pytest.mark.parametrize("size", ITEM_SIZES)
def test_arguments_handed_to_the_callable_are_not_kept(size):
    fn = Callable()
    q = PyAsyncQueue(PARALLEL, 64)
    q.start_with_results(fn, 2)
    pushed = [(b"%d," % i * size)[:size] for i in range(30)]
    for data in pushed:
        q.push(data)
    wait_processed(q, 30)
    del q
    wait_for(lambda: sys.getrefcount(fn) == 2)
    # Only fn.seen refers to each data object now (plus `d` and the argument).
    assert [sys.getrefcount(d) for d in fn.seen] == [3] * 30
    # Each is a copy of its own: equal to what was pushed, and not the same object.
    assert sorted(fn.seen) == sorted(pushed)
    assert not any(d is p for d in fn.seen for p in pushed)


@pytest.mark.parametrize("results", [True, False], ids=["results", "fire-and-forget"])
def test_a_worker_lets_a_large_item_go_while_its_queue_lives_on(results):
    # The worker keeps a large item's bytes object back past its result, so
    # that freeing it does not delay the result; an idle worker must still
    # let it go, not keep it for as long as the queue lives.
    fn = Callable()
    q = PyAsyncQueue(SEQUENTIAL, 4)
    (q.start_with_results if results else q.start)(fn, 1)
    q.push(b"L" * (64 * 1024))
    wait_processed(q, 1)
    # Only fn.seen refers to the data object now (plus the argument).
    wait_for(lambda: sys.getrefcount(fn.seen[0]) == 2)
    q.push(b"l" * (64 * 1024))
    wait_processed(q, 2)
    wait_for(lambda: [sys.getrefcount(d) for d in fn.seen] == [3, 3])
    q.push(b"s")  # and the worker is still there for the next item
    wait_processed(q, 3)
    del q


def unconvertible():
    return object()


# What the callable hands back: make() returns the object, which the
# callable returns or raises.
HANDED_BACK = [
    # Built at run time: a folded constant may be interned, and immortal from
    # 3.12 (and every constant is, on a free-threaded CPython).
    pytest.param("return", lambda: b"".join([b"r"] * 1000), None, id="bytes"),
    pytest.param("return", lambda: bytearray(b"r" * 10), None, id="bytearray"),
    pytest.param("return", lambda: "".join(["text"] * 10), None, id="str"),
    pytest.param("return", lambda: [1, 2, 3], None, id="list"),
    pytest.param("return", lambda: [1, 2, 300], None, id="list-out-of-range"),
    pytest.param("return", lambda: "\ud800" * 3, None, id="lone-surrogate"),
    pytest.param("return", unconvertible, None, id="unconvertible"),
    pytest.param(
        "raise",
        lambda: ValueError("boom" * 3),
        "Worker error: ValueError: boomboomboom",
        id="raised-exception",
    ),
]


@pytest.mark.parametrize("how, make, error", HANDED_BACK)
def test_what_the_callable_hands_back_is_released(how, make, error):
    value = make()
    fn = Callable(result=value) if how == "return" else Callable(raise_=value)
    before = sys.getrefcount(value)
    q = PyAsyncQueue(PARALLEL, 64)
    q.start_with_results(fn, 2)
    for _ in range(40):
        q.push(b"x")
    results = drain(q, 40)
    assert len({r.id for r in results}) == 40
    if error is not None:
        assert all(r.error == error for r in results)
        value.__traceback__ = None
    # fn itself holds one reference (fn.result or fn.raise_).
    refcount_returns(value, before)
    del q


@pytest.mark.parametrize("target", [1, 10**30, -(10**30)], ids=["fits", "too-big", "negative"])
def test_converted_arguments_keep_no_reference(target):
    value = target * 1  # a fresh int object, not a cached one
    idx = Index(value)
    before = (sys.getrefcount(idx), sys.getrefcount(value))
    for _ in range(50):
        for call in (
            lambda: PyAsyncQueue(idx, 4),
            lambda: PyAsyncQueue(1, idx),
            lambda: PyAsyncQueue().set_mode(idx),
            lambda: PyAsyncQueue(1, 4).start(print, idx),
        ):
            try:
                call()
            except OverflowError:
                pass
    assert (sys.getrefcount(idx), sys.getrefcount(value)) == before


# ---- the instance, its methods and the classes ------------------------------------


def every_method_once(q, started):
    """Every method, on its success and on its error paths; nothing that
    could wait once the queue is started."""
    outcomes = []
    calls = [
        lambda: q.push(b"x"),
        lambda: q.push("x"),
        lambda: q.push(),
        lambda: q.push(b"x", data=b"y"),
        lambda: q.get_mode(),
        lambda: q.get_mode(1),
        lambda: q.set_mode(0),
        lambda: q.set_mode(mode=1),
        lambda: q.set_mode(256),
        lambda: q.set_mode(None),
        lambda: q.active_workers(),
        lambda: q.total_pushed(),
        lambda: q.total_processed(),
        lambda: q.total_errors(),
        lambda: q.get_stats(),
        lambda: q.start(print, -1),
        lambda: q.start_with_results(print),
        lambda: repr(q.get_stats()),
    ]
    if not started:
        calls += [q.get, q.get_blocking]
    for call in calls:
        try:
            outcomes.append(call())
        except (TypeError, OverflowError):
            pass
    return outcomes


def test_methods_keep_no_reference_to_the_instance():
    q = PyAsyncQueue(PARALLEL, 100_000)
    gc.collect()
    before = sys.getrefcount(q)
    for _ in range(200):
        every_method_once(q, started=False)
    assert sys.getrefcount(q) == before
    q.start_with_results(lambda i, d: d, 1)
    for _ in range(200):
        every_method_once(q, started=True)
        assert q.get_blocking().result == b"x"
    # Take the results still waiting, so that the worker can finish the rest.
    wait_for(lambda: q.get() is None and q.total_processed() == q.total_pushed())
    assert sys.getrefcount(q) == before


def test_class_objects_are_not_leaked_or_overreleased():
    types = (PyAsyncQueue, PyQueueStats, PyProcessedResult)
    before = [sys.getrefcount(t) for t in types]
    for _ in range(300):
        q = PyAsyncQueue(SEQUENTIAL, 4)
        q.start_with_results(lambda i, d: d if i % 2 else 1 / 0, 1)
        q.push(b"a")
        q.push(b"b")
        for r in (q.get_blocking(), q.get_blocking()):
            repr(r), r.id, r.result, r.error, r.is_error()
        s = q.get_stats()
        repr(s), s.total_pushed
        del q, r, s
    wait_for(lambda: [sys.getrefcount(t) for t in types] == before)


# ---- resident memory and threads over many queue lifetimes -----------------------

CYCLES = r"""
import json, sys

from brask_queue import PyAsyncQueue
from waits import native_threads as threads, wait_for

def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

def work(i, d):
    return d[::-1]

payload = b"p" * 8192
base_threads = threads()
base_refs = sys.getrefcount(work)

def one_cycle(k):
    q = PyAsyncQueue(k % 2, 256)
    if k % 3 == 0:
        q.start(work, 2)
    elif k % 3 == 1:
        q.start_with_results(work, 2)
    for _ in range(40):
        q.push(payload)
    if k % 3 == 1:
        for _ in range(20):
            assert len(q.get_blocking().result) == 8192
    del q  # fire-and-forget items, unfetched results and never-started items all go here
    wait_for(lambda: threads() == base_threads)  # the worker threads end
    wait_for(lambda: sys.getrefcount(work) == base_refs)  # and let the callable go

for k in range(60):
    one_cycle(k)
warm = rss_kib()
for k in range(600):
    one_cycle(k)
print(json.dumps({"warm_kib": warm, "end_kib": rss_kib()}))
"""


@pytest.mark.skipif(
    UNDER_SANITIZER,
    reason="AddressSanitizer's quarantine holds freed memory, so resident size says nothing",
)
def test_resident_memory_and_threads_stay_flat_over_many_queues():
    proc = run_child(CYCLES, timeout=BOUND * 8)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    figures = json.loads(proc.stdout)
    # 600 lifetimes each pass 320 KiB of items and results through the queue;
    # keeping even a tenth of that would add about 19 MiB.
    growth = figures["end_kib"] - figures["warm_kib"]
    assert growth < 16 * 1024, figures
