"""brask_queue.map and map_unordered: lazy, bounded, failing at the right place."""

import gc
import itertools
import threading
import time

import pytest

import brask_queue
from brask_queue import map_unordered
from texts import BAD_TIMEOUT
from waits import Call, native_threads, thread_ids, wait_for
from workers import Held


def double(data):
    return data * 2


class Source:
    """An iterable of bytes items that counts how many have been pulled."""

    def __init__(self, n):
        self.n = n
        self.pulled = 0

    def __iter__(self):
        for i in range(self.n):
            self.pulled += 1
            yield b"%d" % i


MAPS = [brask_queue.map, map_unordered]
MAP_IDS = ["map", "map_unordered"]


@pytest.mark.parametrize(
    ("workers", "in_flight", "n"),
    [(1, None, 100), (4, None, 1000), (3, 1, 50), (8, 5, 300), (2, 64, 0)],
)
def test_results_are_fn_of_each_item(threads_back, workers, in_flight, n):
    items = [b"%d" % i for i in range(n)]
    expected = [double(x) for x in items]
    ordered = list(brask_queue.map(double, items, workers=workers, in_flight=in_flight))
    assert ordered == expected
    unordered = list(map_unordered(double, items, workers=workers, in_flight=in_flight))
    assert sorted(unordered) == sorted(expected)


@pytest.mark.parametrize("mapper", MAPS, ids=MAP_IDS)
def test_items_in_flight_stay_bounded_whatever_the_length(mapper):
    in_flight = 16
    source = Source(20 * in_flight)
    most = 0
    taken = 0
    for _ in mapper(double, source, workers=4, in_flight=in_flight):
        taken += 1
        most = max(most, source.pulled - taken)
    assert taken == source.n
    assert most <= in_flight


def test_a_slow_item_holds_back_only_in_flight_items_behind_it():
    # The first item is held: the ordered map must not pull the whole
    # iterable while it waits for it.
    held = Held()
    source = Source(1000)

    def fn(data):
        return held(data) if data == b"0" else data

    results = brask_queue.map(fn, source, workers=4, in_flight=8)
    first = Call(next, results)
    # The generator pulls on the thread that iterates: asleep in its wait
    # for the head's result, it pulls nothing more until that comes.
    wait_for(lambda: source.pulled == 8 and first.parked())
    assert source.pulled == 8, "pulled past the bound while the head was held"
    held.release()
    assert first.join() == b"0"
    assert list(results) == [b"%d" % i for i in range(1, 1000)]


class Boom(Exception):
    pass


def fails_at(position):
    def fn(data):
        if data == b"%d" % position:
            raise Boom(data)
        return data

    return fn


def test_map_raises_the_workers_exception_at_its_position(threads_back):
    got = []
    with pytest.raises(Boom) as info:
        for r in brask_queue.map(fails_at(7), Source(100), workers=4, in_flight=10):
            got.append(r)
    assert got == [b"%d" % i for i in range(7)]
    assert info.value.args == (b"7",)
    assert info.traceback[-1].name == "fn", "the worker's own traceback is kept"


def test_map_unordered_raises_the_workers_exception(threads_back):
    with pytest.raises(Boom):
        list(map_unordered(fails_at(7), Source(100), workers=4, in_flight=10))


def test_a_value_that_is_not_bytes_like_fails_as_a_type_error(threads_back):
    with pytest.raises(TypeError, match="^Failed to extract result: expected bytes or string"):
        list(brask_queue.map(lambda d: 42, [b"x"]))


def bad_items():
    yield b"0"
    yield b"1"
    yield "two"
    yield b"3"


def broken_items():
    yield b"0"
    yield b"1"
    raise Boom("the iterable")


@pytest.mark.parametrize(
    ("items", "exc", "message"),
    [
        (bad_items, TypeError, "argument 'data': 'str' object is not an instance of 'bytes'"),
        (broken_items, Boom, "the iterable"),
    ],
    ids=["non-bytes item", "iterable raises"],
)
def test_a_bad_item_fails_after_the_results_before_it(threads_back, items, exc, message):
    got = []
    with pytest.raises(exc) as info:
        for r in brask_queue.map(double, items(), workers=2):
            got.append(r)
    assert str(info.value) == message
    assert got == [b"00", b"11"]
    with pytest.raises(exc):
        list(map_unordered(double, items(), workers=2))


def test_timeout_raises_timeout_error_and_ends_the_threads(threads_back):
    held = Held()
    try:
        with pytest.raises(TimeoutError):
            list(brask_queue.map(held, [b"a", b"b"], workers=2, timeout=0.05))
    finally:
        held.release()


@pytest.mark.parametrize("mapper", MAPS, ids=MAP_IDS)
def test_timeout_bounds_each_next_not_the_whole_iteration(mapper):
    # Each next() has the whole timeout for its own result: neither a late
    # start nor the caller's time between results counts against it.
    timeout = 1.0
    results = mapper(double, [b"1", b"2"], workers=2, timeout=timeout)
    time.sleep(1.5 * timeout)
    got = []
    for r in results:
        got.append(r)
        time.sleep(0.6 * timeout)
    assert sorted(got) == [b"11", b"22"]


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"workers": 0}, "'workers' must be at least 1"),
        ({"in_flight": 0}, "'in_flight' must be at least 1"),
        ({"timeout": -1}, BAD_TIMEOUT),
        ({"timeout": float("nan")}, BAD_TIMEOUT),
    ],
)
@pytest.mark.parametrize("mapper", MAPS, ids=MAP_IDS)
def test_bad_arguments_are_refused_at_the_call(mapper, kwargs, message):
    source = Source(3)
    with pytest.raises(ValueError) as info:
        mapper(double, source, **kwargs)
    assert str(info.value) == message
    assert source.pulled == 0


def abandon_by_break(results):
    for _ in results:
        break


def abandon_by_exception(results):
    with pytest.raises(KeyError):
        for _ in results:
            raise KeyError("consumer")


def abandon_by_collection(results):
    next(results)
    del results
    gc.collect()


@pytest.mark.parametrize("abandon", [abandon_by_break, abandon_by_exception, abandon_by_collection])
@pytest.mark.parametrize("mapper", MAPS, ids=MAP_IDS)
def test_an_abandoned_iteration_ends_its_threads(mapper, abandon):
    before = native_threads()
    source = Source(10**9)  # endless, for practical purposes
    abandon(mapper(double, source, workers=4, in_flight=32))
    wait_for(lambda: native_threads() <= before)
    pulled = source.pulled
    # That nothing happens for a while: no thread of the map is left, so
    # whatever still pulled would be one that should not exist.
    threading.Event().wait(0.02)
    assert source.pulled == pulled, "items were still pulled after the iteration ended"


def test_an_iteration_that_was_never_started_starts_nothing():
    # Ids, not a count: a thread of an earlier test may end meanwhile.
    before = thread_ids()
    results = brask_queue.map(double, itertools.count())
    assert thread_ids() <= before
    del results


def test_map_is_a_name_of_the_package_but_not_of_a_star_import():
    assert "map" not in brask_queue.__all__
    assert "map_unordered" in brask_queue.__all__
    namespace = {}
    exec("from brask_queue import *", namespace)
    assert "map" not in namespace
