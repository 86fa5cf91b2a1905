"""Result-producing processing: start_with_results, the conversion of what the
worker returns, failure records, counters and back-pressure."""

import functools
import random
import time

import pytest

from arguments import Index, case_id, nameless
from brask_queue import PARALLEL, SEQUENTIAL, PyAsyncQueue
from children import run_child
from texts import EXCEPTION_TEXTS, EXTRACT, raising_worker
from waits import Call, borrowed, drain, parked, wait_for
from workers import Recorder


def one_result(returned):
    """The record for one item whose worker returned `returned`."""
    q = PyAsyncQueue(SEQUENTIAL)
    q.start_with_results(lambda i, d: returned, 1)
    q.push(b"in")
    (r,) = drain(q, 1)
    assert r.id == 1
    return r


class MyBytes(bytes):
    pass


class MyByteArray(bytearray):
    pass


class MyStr(str):
    pass


class MyList(list):
    pass


class Seq:
    """A sequence by the interpreter's test (it has __getitem__ and __len__)."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class BrokenSeq(Seq):
    def __iter__(self):
        yield 1
        raise RuntimeError("iteration broke")


@pytest.mark.parametrize(
    "returned, expected",
    [
        (b"", b""),
        (b"abc\x00\xff", b"abc\x00\xff"),
        (MyBytes(b"sub"), b"sub"),
        ("h\u00e9llo", "h\u00e9llo".encode()),
        ("", b""),
        (MyStr("s"), b"s"),
        (bytearray(b"ab"), b"ab"),
        (MyByteArray(b"cd"), b"cd"),
        ([104, 105], b"hi"),
        ((104, 105), b"hi"),
        ([], b""),
        ((), b""),
        ([0, 255], b"\x00\xff"),
        ([True, False], b"\x01\x00"),
        ([Index(65)], b"A"),
        (MyList([66]), b"B"),
        (range(3), b"\x00\x01\x02"),
        (Seq([67, 68]), b"CD"),
    ],
    ids=case_id,
)
def test_returned_value_is_converted(returned, expected):
    r = one_result(returned)
    assert (r.result, r.error, r.is_error()) == (expected, None, False)


@pytest.mark.parametrize(
    "returned, text",
    [
        (None, "TypeError: 'None' is not an instance of 'str'"),
        (42, "TypeError: 'int' object is not an instance of 'str'"),
        (1.5, "TypeError: 'float' object is not an instance of 'str'"),
        ({1: 2}, "TypeError: 'dict' object is not an instance of 'str'"),
        ({1}, "TypeError: 'set' object is not an instance of 'str'"),
        (iter([1]), "TypeError: 'list_iterator' object is not an instance of 'str'"),
        # A sequence that is not one of byte values falls through to the last
        # rule; the sequence's own error is discarded.
        ([256], "TypeError: 'list' object is not an instance of 'str'"),
        ([-1], "TypeError: 'list' object is not an instance of 'str'"),
        ([2**70], "TypeError: 'list' object is not an instance of 'str'"),
        ([1.5], "TypeError: 'list' object is not an instance of 'str'"),
        ([1, "a"], "TypeError: 'list' object is not an instance of 'str'"),
        ((300,), "TypeError: 'tuple' object is not an instance of 'str'"),
        (MyList([999]), "TypeError: 'MyList' object is not an instance of 'str'"),
        (BrokenSeq([1, 2]), "TypeError: 'BrokenSeq' object is not an instance of 'str'"),
        (
            nameless(AttributeError),
            "TypeError: '<failed to extract type name>' object is not an instance of 'str'",
        ),
        (
            "a\udc80",
            "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udc80' "
            "in position 1: surrogates not allowed",
        ),
    ],
    ids=case_id,
)
def test_unconvertible_value_becomes_error_record(returned, text):
    r = one_result(returned)
    assert (r.result, r.error, r.is_error()) == (b"", EXTRACT + text, True)


@pytest.fixture(scope="module")
def raised_records():
    """name -> record, for a worker that raised each exception of
    EXCEPTION_TEXTS, plus the counters seen after each item."""
    q = PyAsyncQueue(SEQUENTIAL)
    q.start_with_results(raising_worker, 1)
    records, counters = {}, {}
    for name in EXCEPTION_TEXTS:
        before = (q.total_processed(), q.total_errors())
        q.push(name.encode())
        (records[name],) = drain(q, 1)
        # Counted just after the record is sent.
        wait_for(lambda done=before[0]: q.total_processed() != done)
        counters[name] = (before, (q.total_processed(), q.total_errors()))
    return records, counters


@pytest.mark.parametrize("name", list(EXCEPTION_TEXTS))
def test_raised_exception_becomes_error_record(raised_records, name):
    records, counters = raised_records
    r = records[name]
    assert r.error == "Worker error: " + EXCEPTION_TEXTS[name][1]
    assert r.result == b""
    assert r.is_error()
    (p0, e0), (p1, e1) = counters[name]
    assert (p1 - p0, e1 - e0) == (1, 1)


class Joiner:
    """Callables of every kind that the interpreter calls in its own way."""

    def __init__(self, sep):
        self.sep = sep

    def __call__(self, item_id, data):
        return b"%d%s%s" % (item_id, self.sep, data)

    def method(self, item_id, data):
        return self(item_id, data)

    @staticmethod
    def static(item_id, data):
        return b"%d:%s" % (item_id, data)


def _join(item_id, data, sep=b":"):
    return b"%d%s%s" % (item_id, sep, data)


@pytest.mark.parametrize(
    "worker",
    [
        _join,
        lambda i, d: b"%d:%s" % (i, d),
        Joiner(b":").method,  # a bound method, which puts its object before the arguments
        Joiner(b":"),  # an instance with __call__
        Joiner.static,
        functools.partial(_join, sep=b":"),
        lambda *args: b"%d:%s" % args,
    ],
    ids=["function", "lambda", "bound-method", "instance", "staticmethod", "partial", "star-args"],
)
def test_every_kind_of_callable_gets_the_id_and_the_data(worker):
    q = PyAsyncQueue(SEQUENTIAL)
    q.start_with_results(worker, 1)
    for d in (b"a", b"bc", b"x" * (20 << 10)):
        q.push(d)
    records = drain(q, 3)
    assert [(r.id, r.result, r.error) for r in records] == [
        (1, b"1:a", None),
        (2, b"2:bc", None),
        (3, b"3:" + b"x" * (20 << 10), None),
    ]


def test_non_callable_worker_fails_every_item():
    q = PyAsyncQueue()
    assert q.start_with_results(5, 2) is None
    q.push(b"a")
    q.push(b"b")
    rs = drain(q, 2)
    assert sorted(r.id for r in rs) == [1, 2]
    assert {r.error for r in rs} == {"Worker error: TypeError: 'int' object is not callable"}


def test_failures_and_successes_are_counted():
    q = PyAsyncQueue(PARALLEL)

    def worker(item_id, data):
        if item_id % 3 == 0:
            raise ValueError(str(item_id))
        if item_id % 3 == 1:
            return None  # an extraction failure counts the same
        return data

    q.start_with_results(worker, 3)
    for i in range(30):
        q.push(b"%d" % i)
    rs = drain(q, 30)
    wait_for(lambda: q.total_processed() == 30)
    assert q.total_errors() == 20
    assert q.active_workers() == 0
    assert sum(r.is_error() for r in rs) == 20
    for r in rs:
        if r.id % 3 == 0:
            assert r.error == "Worker error: ValueError: %d" % r.id
        elif r.id % 3 == 1:
            assert r.error == EXTRACT + "TypeError: 'None' is not an instance of 'str'"
        else:
            assert r.result == b"%d" % (r.id - 1)


def test_every_record_carries_its_push_id():
    q = PyAsyncQueue(PARALLEL)
    rng = random.Random(7)
    delays = [rng.random() * 0.002 for _ in range(200)]

    def worker(item_id, data):
        time.sleep(delays[item_id - 1])  # completes out of push order
        return data

    q.start_with_results(worker, 4)
    for i in range(1, 201):
        q.push(b"item-%d" % i)
    rs = drain(q, 200)
    assert sorted(r.id for r in rs) == list(range(1, 201))
    assert all(r.result == b"item-%d" % r.id for r in rs)


def test_back_pressure_with_nobody_taking_results():
    q = PyAsyncQueue(SEQUENTIAL)
    worker = Recorder()
    q.start_with_results(worker, 1)
    for i in range(1, 201):
        q.push(b"%d" % i)
    # 128 records fill the result channel; the 129th is made, and its send
    # waits for room: the worker thread sleeps there.
    wait_for(
        lambda: (
            worker.count() >= 129 and q.total_processed() >= 128 and parked(worker.native_ids[0])
        )
    )
    assert worker.count() == 129
    assert q.total_processed() == 128
    assert q.active_workers() == 1
    first = q.get()
    assert (first.id, first.result) == (1, b"1")
    wait_for(lambda: worker.count() >= 130)
    rest = drain(q, 199)
    assert [r.id for r in rest] == list(range(2, 201))
    assert all(r.result == b"%d" % r.id for r in rest)
    wait_for(lambda: q.total_processed() == 200)
    assert q.active_workers() == 0


def test_result_channel_capacity_ignores_buffer_size():
    q = PyAsyncQueue(SEQUENTIAL, 2)
    worker = Recorder()
    q.start_with_results(worker, 1)
    n = 0

    def push_some():
        nonlocal n
        for _ in range(140):
            n += 1
            q.push(b"")

    # The item channel (2 slots) fills once the result channel (128) is full
    # and the worker is stuck in its send; the next push then waits: two
    # buffered, one sending, and the 132nd push in its wait.
    pusher = Call(push_some)
    wait_for(
        lambda: (
            worker.count() == 129
            and n == 129 + 2 + 1
            and borrowed(q)
            and pusher.parked()
            and parked(worker.native_ids[0])
        )
    )
    assert worker.count() == 129
    assert n == 132
    assert q.total_processed() == 128
    assert not pusher.done()
    rs = drain(q, 140)
    pusher.join()
    assert [r.id for r in rs] == list(range(1, 141))


def test_result_mode_writes_nothing_to_standard_error():
    out = run_child(
        """
        from brask_queue import PyAsyncQueue
        q = PyAsyncQueue()
        def worker(item_id, data):
            if item_id % 2:
                raise ValueError("quiet")
            return None
        q.start_with_results(worker, 2)
        for _ in range(10):
            q.push(b"")
        errors = sorted(q.get_blocking().error for _ in range(10))
        print(len(errors))
        """
    )
    assert (out.returncode, out.stdout, out.stderr) == (0, b"10\n", b"")
