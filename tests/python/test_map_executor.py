"""map and map_unordered over a concurrent.futures.Executor: threads, processes, a cluster.

The engines are real and started here: a ThreadPoolExecutor per test, one
ProcessPoolExecutor of two processes per module (spawned, so that no fork
copies this process's threads), and one dask.distributed cluster of two
worker processes on 127.0.0.1 per module, where dask is installed. What the
callables need is defined at module level: the processes import this module.
"""

import concurrent.futures as cf
import gc
import multiprocessing
import sys
import threading
import time
import traceback

import pytest

import brask_queue
from brask_queue import map_unordered
from waits import BOUND, Call, bounded, wait_for
from workers import Held

MAPS = [brask_queue.map, map_unordered]
MAP_IDS = ["map", "map_unordered"]

DASK_MISSING = (
    "dask.distributed is not installed: pip install 'brask_queue[dask]' "
    "(in a checkout: pip install '.[dask]')"
)


class Boom(Exception):
    pass


def square(x):
    return x * x


class FailsAt:
    """x * x, except at `position`, where it raises Boom(position)."""

    def __init__(self, position):
        self.position = position

    def __call__(self, x):
        if x == self.position:
            raise Boom(x)
        return x * x


def sleepy(x):
    # Long enough that a caller slow to cancel (a loaded machine) still finds
    # the rest queued: each that finishes meanwhile is one fewer cancelled.
    time.sleep(0.5)
    return x


def fails_first(x):
    if x == 0:
        raise Boom(x)
    return sleepy(x)


class Unpicklable:
    """A callable that no process or cluster can be sent: it holds a lock."""

    def __init__(self):
        self.lock = threading.Lock()

    def __call__(self, x):
        return x


def raises_timeout(x):
    raise TimeoutError("fn's own")


class Source:
    """An iterable that counts how many items have been pulled."""

    def __init__(self, n):
        self.n = n
        self.pulled = 0

    def __iter__(self):
        for i in range(self.n):
            self.pulled += 1
            yield i


class Recording(cf.Executor):
    """Another executor's submit, keeping every future it returned."""

    def __init__(self, inner):
        self.inner = inner
        self.futures = []

    def submit(self, fn, /, *args, **kwargs):
        fut = self.inner.submit(fn, *args, **kwargs)
        self.futures.append(fut)
        return fut


# ---- the engines -----------------------------------------------------------------------


@pytest.fixture(scope="module")
def process_pool():
    pool = cf.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn"))
    try:
        yield pool
    finally:
        pool.shutdown(wait=True)


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed", reason=DASK_MISSING)
    cluster = distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        # A port of its own: with None it still serves its status pages on 8787,
        # which the suite's parallel processes would share.
        dashboard_address="127.0.0.1:0",
    )
    client = distributed.Client(cluster, timeout=BOUND)
    try:
        yield client
    finally:
        client.close(timeout=BOUND)
        cluster.close(timeout=BOUND)


@pytest.fixture
def thread_pool():
    pool = cf.ThreadPoolExecutor(4)
    yield pool
    pool.shutdown(wait=True)


@pytest.fixture(params=["threads", "processes", "dask"])
def engine(request):
    """Each kind of executor, as a user would make it."""
    if request.param == "threads":
        return request.getfixturevalue("thread_pool")
    if request.param == "processes":
        return request.getfixturevalue("process_pool")
    return request.getfixturevalue("dask_client").get_executor(pure=False)


def listed(results):
    """list(results), bounded: a fault must fail the test, not hang it."""
    return bounded(list, results)


# ---- the same results, on every engine --------------------------------------------------


@pytest.mark.parametrize("chunksize, in_flight", [(1, None), (4, None), (7, 10), (3, 2)])
def test_results_on_every_engine(engine, chunksize, in_flight):
    # 50 items: a last chunk shorter than the others, and (3, 2) a chunk
    # cut down to the bound.
    expected = [square(x) for x in range(50)]
    kw = {"executor": engine, "chunksize": chunksize, "in_flight": in_flight}
    assert listed(brask_queue.map(square, range(50), **kw)) == expected
    assert sorted(listed(map_unordered(square, range(50), **kw))) == expected


@pytest.mark.parametrize("chunksize", [1, 5])
def test_a_failure_is_raised_at_its_position_with_its_traceback(engine, chunksize):
    got = []

    def run():
        for r in brask_queue.map(FailsAt(12), range(40), executor=engine, chunksize=chunksize):
            got.append(r)

    with pytest.raises(Boom) as info:
        bounded(run)
    assert info.value.args == (12,)
    assert got == [square(x) for x in range(12)]
    # Where it failed, in this process's traceback or, from another process,
    # in the text of the remote one that the executor attached.
    text = "".join(traceback.format_exception(info.type, info.value, info.tb))
    assert ", in __call__\n" in text and "raise Boom(x)" in text, text


@pytest.mark.parametrize("engine", ["processes", "dask"], indirect=True)  # threads pickle nothing
@pytest.mark.parametrize("mapper", MAPS, ids=MAP_IDS)
def test_an_unpicklable_callable_fails_at_the_first_item(mapper, engine):
    if isinstance(engine, cf.ProcessPoolExecutor) and sys.version_info < (3, 9):
        # The map reports it all the same; the pool cannot be ended after it.
        pytest.skip(
            "CPython 3.8's ProcessPoolExecutor hangs in shutdown once a call failed to pickle"
        )
    results = mapper(Unpicklable(), range(10**9), executor=engine, in_flight=4)
    with pytest.raises(Exception, match="pickle|serialize") as info:
        bounded(next, results)
    assert not isinstance(info.value, StopIteration)


def test_a_shut_down_executor_is_reported_as_such():
    for make in (
        lambda: cf.ThreadPoolExecutor(1),
        lambda: cf.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")),
    ):
        ex = make()
        ex.shutdown()
        results = brask_queue.map(square, range(3), executor=ex)
        with pytest.raises(RuntimeError, match="^cannot schedule new futures after shutdown$"):
            bounded(next, results)


def test_a_shut_down_or_closed_dask_executor_is_reported_as_such(dask_client):
    import distributed

    ex = dask_client.get_executor(pure=False)
    ex.shutdown()
    with pytest.raises(RuntimeError, match="^cannot schedule new futures after shutdown$"):
        bounded(next, brask_queue.map(square, range(3), executor=ex))
    # A client of its own, closed: the module's cluster stays up.
    other = distributed.Client(dask_client.scheduler.address, timeout=BOUND)
    ex = other.get_executor(pure=False)
    assert listed(brask_queue.map(square, range(3), executor=ex)) == [0, 1, 4]
    other.close(timeout=BOUND)
    # The words differ between dask's releases; each says the client is closed.
    with pytest.raises(Exception, match="(?i)closed"):
        bounded(next, brask_queue.map(square, range(3), executor=ex))


# ---- bounded and lazy -------------------------------------------------------------------


@pytest.mark.parametrize("chunksize", [1, 4])
@pytest.mark.parametrize("mapper", MAPS, ids=MAP_IDS)
def test_items_outstanding_stay_within_in_flight(thread_pool, mapper, chunksize):
    in_flight = 16
    source = Source(20 * in_flight)
    recording = Recording(thread_pool)
    most = taken = 0
    for _ in mapper(square, source, executor=recording, in_flight=in_flight, chunksize=chunksize):
        taken += 1
        most = max(most, source.pulled - taken)
    assert taken == source.n
    assert most <= in_flight
    # Whole chunks only, but for the last: a result taken does not become a
    # task of one item.
    sizes = [len(f.result()[0]) if chunksize > 1 else 1 for f in recording.futures]
    assert sizes == [chunksize] * (source.n // chunksize)


def test_a_held_item_holds_back_only_in_flight_items_behind_it(thread_pool):
    held = Held()
    source = Source(1000)

    def fn(x):
        return held(b"") if x == 0 else x

    results = brask_queue.map(fn, source, executor=thread_pool, in_flight=8)
    first = Call(next, results)
    wait_for(lambda: source.pulled == 8 and held.count() == 1)
    time.sleep(0.02)  # whatever would pull past the bound had its chance
    assert source.pulled == 8, "pulled past the bound while the head was held"
    held.release()
    assert first.join() == b""
    assert listed(results) == list(range(1, 1000))


def test_nothing_is_submitted_before_the_first_next(thread_pool):
    recording = Recording(thread_pool)
    source = Source(10)
    results = brask_queue.map(square, source, executor=recording)
    assert (source.pulled, recording.futures) == (0, [])
    del results


# ---- breaking off -----------------------------------------------------------------------


# Each takes one result, calls ready(), and then lets the iteration go.


def abandon_by_break(results, ready):
    for _ in results:
        ready()
        break


def abandon_by_exception(results, ready):
    with pytest.raises(KeyError):
        for _ in results:
            ready()
            raise KeyError("consumer")


def abandon_by_collection(results, ready):
    next(results)
    ready()
    del results
    gc.collect()


@pytest.mark.parametrize("abandon", [abandon_by_break, abandon_by_exception, abandon_by_collection])
@pytest.mark.parametrize("mapper", MAPS, ids=MAP_IDS)
def test_an_abandoned_iteration_cancels_what_has_not_started(mapper, abandon):
    # One thread, held at the second item: the first result comes back, the
    # rest wait in the executor's queue and must be cancelled, not run.
    held = Held()

    def fn(x):
        return held(b"") if x == 1 else x

    with cf.ThreadPoolExecutor(1) as pool:
        recording = Recording(pool)
        source = Source(10**9)
        results = mapper(fn, source, executor=recording, in_flight=32)
        # Not before the held item has started: it must stay uncancelled.
        bounded(abandon, results, lambda: wait_for(lambda: held.count() == 1))
        del results
        pulled = source.pulled
        held.release()
    assert pulled == 32 and source.pulled == pulled
    states = [(f.cancelled(), f.done()) for f in recording.futures]
    assert states[:2] == [(False, True)] * 2  # the one taken, the one held
    assert states[2:] == [(True, True)] * 30
    assert held.count() == 1


def test_a_failure_cancels_the_rest(process_pool):
    recording = Recording(process_pool)
    with pytest.raises(Boom):
        listed(brask_queue.map(fails_first, range(64), executor=recording, in_flight=64))
    # Two processes, a few calls queued ahead: most never started.
    assert sum(f.cancelled() for f in recording.futures) >= 64 - 8
    # The pool is still usable.
    assert listed(brask_queue.map(square, range(3), executor=process_pool)) == [0, 1, 4]


def test_an_abandoned_dask_iteration_cancels_its_tasks(dask_client):
    recording = Recording(dask_client.get_executor(pure=False))
    results = brask_queue.map(sleepy, range(10**9), executor=recording, in_flight=40)
    assert bounded(next, results) == 0
    results.close()
    # Two single-threaded workers could have started only a few.
    assert sum(f.cancelled() for f in recording.futures) >= 40 - 8


# ---- timeouts and arguments ------------------------------------------------------------


@pytest.mark.parametrize("mapper", MAPS, ids=MAP_IDS)
def test_timeout_raises_timeout_error_and_cancels_the_rest(mapper):
    held = Held()
    with cf.ThreadPoolExecutor(1) as pool:
        recording = Recording(pool)
        try:
            with pytest.raises(TimeoutError, match="^no result within the map's timeout$"):
                listed(mapper(lambda x: held(b""), range(3), executor=recording, timeout=0.05))
        finally:
            held.release()
    assert [f.cancelled() for f in recording.futures] == [False, True, True]


@pytest.mark.parametrize("chunksize", [1, 2])
def test_timeout_counts_from_each_next(thread_pool, chunksize):
    # Late to start and slow between results, never slow to get one: the
    # caller's own time does not count against the results.
    results = brask_queue.map(
        square, range(4), executor=thread_pool, chunksize=chunksize, timeout=0.5
    )
    time.sleep(0.6)
    got = []
    for r in results:
        got.append(r)
        if len(got) % 2:
            time.sleep(0.6)
    assert got == [0, 1, 4, 9]


@pytest.mark.parametrize("mapper", MAPS, ids=MAP_IDS)
def test_a_timeout_error_of_fn_is_fn_s_own(thread_pool, mapper):
    with pytest.raises(TimeoutError, match="^fn's own$"):
        listed(mapper(raises_timeout, range(3), executor=thread_pool, timeout=BOUND))


def test_chunksize_without_an_executor_is_ignored_as_thread_pools_ignore_it():
    items = [b"%d" % i for i in range(20)]
    assert list(brask_queue.map(bytes.upper, items, workers=2, chunksize=8)) == items


@pytest.mark.parametrize(
    ("kwargs", "exc", "message"),
    [
        ({"chunksize": 0}, ValueError, "'chunksize' must be at least 1"),
        ({"chunksize": 0, "executor": None}, ValueError, "'chunksize' must be at least 1"),
        ({"in_flight": 0}, ValueError, "'in_flight' must be at least 1"),
        (
            {"workers": 2},
            ValueError,
            "'workers' does not apply with an executor: it has workers of its own",
        ),
        ({"timeout": -1}, ValueError, "'timeout' must be a non-negative number"),
        (
            {"initializer": print},
            ValueError,
            "'initializer' does not apply with an executor: give the executor its own initializer",
        ),
        (
            {"initargs": (1,)},
            ValueError,
            "'initargs' does not apply with an executor: give the executor its own initializer",
        ),
    ],
)
@pytest.mark.parametrize("mapper", MAPS, ids=MAP_IDS)
def test_bad_arguments_are_refused_at_the_call(thread_pool, mapper, kwargs, exc, message):
    source = Source(3)
    kwargs = {"executor": thread_pool, **kwargs}
    with pytest.raises(exc) as info:
        mapper(square, source, **kwargs)
    assert str(info.value) == message
    assert source.pulled == 0


@pytest.mark.parametrize("mapper", MAPS, ids=MAP_IDS)
def test_an_executor_must_have_submit(mapper):
    with pytest.raises(
        TypeError, match="^'executor' must be a concurrent.futures.Executor, not Pool$"
    ):
        mapper(square, [1], executor=type("Pool", (), {})())
