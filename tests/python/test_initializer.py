"""Worker initializers of WorkQueue, map and map_unordered.

The initializer runs once on each worker thread before its first item; one
that raises breaks the queue, and every later submit and get says so.
"""

import asyncio
import threading

import pytest

import brask_queue
from brask_queue import BrokenQueue, WorkQueue, map_unordered
from waits import BOUND, Call, wait_for

MAPS = [brask_queue.map, map_unordered]
MAP_IDS = ["map", "map_unordered"]


def upper(data):
    return data.upper()


class InitFailed(Exception):
    pass


def failing_init(*args):
    raise InitFailed("no database")


BROKEN = "the queue is broken: a worker's initializer raised InitFailed: no database"


def assert_broken(info):
    assert str(info.value) == BROKEN
    cause = info.value.__cause__
    assert type(cause) is InitFailed and cause.__traceback__ is not None


class Recorder:
    """An initializer that keeps its arguments in a thread-local, and notes
    each thread it ran on."""

    def __init__(self):
        self.local = threading.local()
        self.threads = []
        self.lock = threading.Lock()

    def __call__(self, *args):
        self.local.args = args
        with self.lock:
            self.threads.append(threading.get_ident())

    def fn(self, data):
        # Fails the item if this thread's initializer has not run yet.
        return b"%r" % (self.local.args,)


@pytest.mark.parametrize("results", [True, False])
@pytest.mark.parametrize("workers", [1, 3])
def test_the_initializer_runs_once_on_each_worker_thread_before_its_first_item(workers, results):
    init = Recorder()
    q = WorkQueue(init.fn, workers, results=results, initializer=init, initargs=[7, "a"])
    for _ in range(60):
        q.submit(b"x")
    q.close()
    q.join(timeout=BOUND)
    assert len(init.threads) == len(set(init.threads)) == workers
    assert q.stats().errors == 0
    if results:
        assert {r.result for r in q} == {b"(7, 'a')"}


@pytest.mark.parametrize("results", [True, False])
def test_an_initializer_that_raises_breaks_the_queue(threads_back, results):
    q = WorkQueue(upper, 2, results=results, initializer=failing_init)
    wait_for(lambda: q.closed)  # the break closes the queue
    calls = [lambda: q.submit(b"x"), lambda: q.submit(b"x", block=False)]
    calls.append(lambda: q.submit(b"x", timeout=BOUND))
    if results:
        calls += [q.get, q.get_nowait, lambda: q.get(timeout=BOUND), lambda: list(q)]
    for call in calls:
        with pytest.raises(BrokenQueue) as info:
            call()
        assert_broken(info)
    q.join(timeout=BOUND)
    assert q.stats().submitted == 0


def test_a_break_ends_every_wait_and_drops_what_is_queued(threads_back):
    gate = threading.Event()

    def init():
        gate.wait(BOUND)
        raise InitFailed("no database")

    q = WorkQueue(upper, 1, buffer_size=2, initializer=init)
    q.submit(b"a")
    q.submit(b"b")
    blocked_submit = Call(q.submit, b"c")
    blocked_get = Call(q.get)
    wait_for(lambda: blocked_submit.parked() and blocked_get.parked())
    gate.set()
    for call in (blocked_submit, blocked_get):
        with pytest.raises(BrokenQueue) as info:
            call.join()
        assert_broken(info)
    q.join(timeout=BOUND)
    assert q.stats() == (2, 0, 0, 0, 2)


def test_a_break_by_one_thread_hides_the_results_of_the_others():
    # Every get after the break raises, results made before it included:
    # whatever is read from a broken queue would be a partial picture.
    first = threading.Lock()
    gate = threading.Event()

    def init():
        if first.acquire(blocking=False):
            return  # the first thread serves
        gate.wait(BOUND)
        raise InitFailed("no database")

    q = WorkQueue(upper, 2, initializer=init)
    q.submit(b"a")
    wait_for(lambda: q.stats().processed == 1)
    gate.set()
    wait_for(lambda: q.closed)
    with pytest.raises(BrokenQueue) as info:
        q.get(timeout=BOUND)
    assert_broken(info)
    q.join(timeout=BOUND)


def test_an_await_on_a_queue_that_breaks_raises_broken_queue():
    gate = threading.Event()

    def init():
        gate.wait(BOUND)
        raise InitFailed("no database")

    async def main():
        q = WorkQueue(upper, 1, initializer=init)
        waiter = asyncio.ensure_future(q.get_async())
        await asyncio.sleep(0)
        assert not waiter.done()
        gate.set()
        with pytest.raises(BrokenQueue) as info:
            await waiter
        assert_broken(info)
        with pytest.raises(BrokenQueue):
            async for _ in q:
                pass
        q.join(timeout=BOUND)

    asyncio.run(asyncio.wait_for(main(), BOUND))


@pytest.mark.parametrize("mapper", MAPS, ids=MAP_IDS)
def test_map_runs_the_initializer_on_each_worker_thread(threads_back, mapper):
    init = Recorder()
    items = [b"%d" % i for i in range(50)]
    out = list(mapper(init.fn, items, workers=3, initializer=init, initargs=(b"t",)))
    assert out == [b"(b't',)"] * 50
    assert len(init.threads) == len(set(init.threads)) == 3


@pytest.mark.parametrize("mapper", MAPS, ids=MAP_IDS)
def test_a_map_whose_initializer_raises_raises_broken_queue(threads_back, mapper):
    results = mapper(upper, iter(lambda: b"x", None), workers=2, initializer=failing_init)
    with pytest.raises(BrokenQueue) as info:
        list(results)
    assert_broken(info)


def make_queue(**kwargs):
    return WorkQueue(upper, **kwargs)


def make_map(**kwargs):
    return brask_queue.map(upper, [], **kwargs)


def make_map_unordered(**kwargs):
    return map_unordered(upper, [], **kwargs)


@pytest.mark.parametrize("make", [make_queue, make_map, make_map_unordered])
@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"initializer": 42}, "'initializer' must be callable, not 'int'"),
        ({"initializer": failing_init, "initargs": 5}, "'int' object is not iterable"),
    ],
)
def test_a_bad_initializer_is_refused_at_the_call(threads_back, make, kwargs, message):
    with pytest.raises(TypeError) as info:
        make(**kwargs)
    assert str(info.value) == message
