"""PyQueueStats and PyProcessedResult: read-only records handed out by the
queue."""

import gc
import threading
import weakref

import pytest

from brask_queue._brask_queue import PyAsyncQueue, PyProcessedResult, PyQueueStats
from waits import BOUND, wait_for

STATS_FIELDS = ["total_pushed", "total_processed", "total_errors", "active_workers"]
RESULT_FIELDS = ["id", "result", "error"]


def echo_or_raise(item_id, data):
    """Returns the data, or raises ValueError with the text after b"raise:"."""
    if data.startswith(b"raise:"):
        raise ValueError(data[len(b"raise:") :].decode("utf-8"))
    return data


@pytest.fixture
def process():
    """process(*items) runs the items through a sequential result-producing
    queue and returns their PyProcessedResults in push order."""

    def run(*items):
        q = PyAsyncQueue(mode=0)
        q.start_with_results(echo_or_raise, 1)
        for item in items:
            q.push(item)
        # Counters move only after a record is in the result channel.
        wait_for(lambda: q.total_processed() == len(items))
        results = [q.get() for _ in items]
        assert q.get() is None
        return results

    return run


@pytest.fixture
def result(process):
    return process(b"hello")[0]


# ---- PyProcessedResult ------------------------------------------------------------


def test_successful_result(result):
    assert type(result) is PyProcessedResult
    assert type(result.id) is int and result.id == 1
    assert type(result.result) is bytes and result.result == b"hello"
    assert result.error is None
    assert result.is_error() is False
    assert repr(result) == "ProcessedResult(id=1, result=5 bytes)"
    assert str(result) == repr(result)


def test_result_bytes_are_made_anew_on_each_access(result):
    first, second = result.result, result.result
    assert first == second == b"hello"
    assert first is not second


def test_empty_successful_result(process):
    (r,) = process(b"")
    assert r.result == b""
    assert r.error is None
    assert r.is_error() is False
    assert repr(r) == "ProcessedResult(id=1, result=0 bytes)"


@pytest.mark.parametrize(
    "text",
    ["boom", 'two\nlines and a "quote"', "it's", "caf\u00e9 \u2713 \U0001f600", "a)b(c", ""],
    ids=["plain", "newline-and-double-quote", "single-quote", "non-ascii", "parens", "empty"],
)
def test_error_result(process, text):
    (r,) = process(b"raise:" + text.encode("utf-8"))
    message = "Worker error: ValueError: " + text
    assert r.id == 1
    assert r.error == message
    assert r.is_error() is True
    assert r.result == b""
    # The message goes in verbatim; the result is not mentioned.
    assert repr(r) == f"ProcessedResult(id=1, error={message})"
    assert str(r) == repr(r)


def test_ids_follow_push_order_and_results_outlive_the_queue(process):
    rs = process(b"a", b"raise:x", b"ccc")
    assert [r.id for r in rs] == [1, 2, 3]
    assert [r.is_error() for r in rs] == [False, True, False]
    assert [repr(r) for r in rs] == [
        "ProcessedResult(id=1, result=1 bytes)",
        "ProcessedResult(id=2, error=Worker error: ValueError: x)",
        "ProcessedResult(id=3, result=3 bytes)",
    ]
    gc.collect()
    assert rs[2].result == b"ccc"


def test_is_error_takes_no_arguments(result):
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        result.is_error(1)


# ---- PyQueueStats -------------------------------------------------------------------


def test_stats_of_a_new_queue():
    s = PyAsyncQueue().get_stats()
    assert type(s) is PyQueueStats
    for field in STATS_FIELDS:
        value = getattr(s, field)
        assert type(value) is int and value == 0
    assert (
        repr(s) == "QueueStats(total_pushed=0, total_processed=0, total_errors=0, active_workers=0)"
    )
    assert str(s) == repr(s)


def test_stats_fields_each_show_their_own_counter():
    # Four different values, so that no field can stand in for another:
    # item 1 succeeds, item 2 fails, item 3 is held in the worker, item 4 waits.
    release = threading.Event()

    def worker(item_id, data):
        if data == b"hold":
            release.wait(BOUND)
        return echo_or_raise(item_id, data)

    q = PyAsyncQueue(mode=0)
    q.start_with_results(worker, 1)
    for item in (b"ok", b"raise:bad", b"hold", b"tail"):
        q.push(item)
    try:
        wait_for(lambda: q.total_processed() == 2 and q.active_workers() == 1)
        s = q.get_stats()
    finally:
        release.set()
    assert [getattr(s, f) for f in STATS_FIELDS] == [4, 2, 1, 1]
    assert (
        repr(s) == "QueueStats(total_pushed=4, total_processed=2, total_errors=1, active_workers=1)"
    )

    # A snapshot never changes afterwards.
    wait_for(lambda: q.total_processed() == 4)
    assert (
        repr(s) == "QueueStats(total_pushed=4, total_processed=2, total_errors=1, active_workers=1)"
    )
    assert repr(q.get_stats()) == (
        "QueueStats(total_pushed=4, total_processed=4, total_errors=1, active_workers=0)"
    )


# ---- shared type properties -----------------------------------------------------------


@pytest.fixture(params=["stats", "result"])
def value(request, process):
    if request.param == "stats":
        return PyAsyncQueue().get_stats()
    return process(b"x")[0]


CLASS_PROPERTIES = [
    (PyQueueStats, "PyQueueStats", "Python wrapper for QueueStats"),
    (PyProcessedResult, "PyProcessedResult", "Python wrapper for ProcessedResult"),
]


@pytest.mark.parametrize("cls, name, doc", CLASS_PROPERTIES)
def test_class_properties(cls, name, doc):
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == "brask_queue._brask_queue"
    assert cls.__doc__ == doc
    assert cls.__text_signature__ is None
    assert cls.__bases__ == (object,)
    assert cls.__flags__ & (1 << 10) == 0  # Py_TPFLAGS_BASETYPE
    assert cls.__flags__ & (1 << 14) == 0  # Py_TPFLAGS_HAVE_GC
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Derived", (cls,), {})


def test_attribute_docstrings():
    assert [getattr(PyQueueStats, f).__doc__ for f in STATS_FIELDS] == ["", "", "", ""]
    assert [getattr(PyProcessedResult, f).__doc__ for f in RESULT_FIELDS] == [
        "Item ID that was processed",
        "Result data (empty if error occurred)",
        "Error message if one occurred",
    ]
    is_error = PyProcessedResult.is_error
    assert is_error.__doc__ == "Check if result represents an error"
    assert is_error.__text_signature__ == "($self)"


def test_public_attributes_are_exactly_the_documented_ones():
    assert {k for k in vars(PyQueueStats) if not k.startswith("__")} == set(STATS_FIELDS)
    assert {k for k in vars(PyProcessedResult) if not k.startswith("__")} == {
        *RESULT_FIELDS,
        "is_error",
    }


@pytest.mark.parametrize("cls", [PyQueueStats, PyProcessedResult])
@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((1,), {}), ((1, 2, 3, 4), {}), ((), {"id": 1}), ((), {"total_pushed": 0})],
)
def test_construction_from_python_is_refused(cls, args, kwargs):
    message = f"cannot create 'brask_queue._brask_queue.{cls.__qualname__}' instances"
    with pytest.raises(TypeError) as info:
        cls(*args, **kwargs)
    assert info.value.args == (message,)
    with pytest.raises(TypeError) as info:
        cls.__new__(cls, *args, **kwargs)
    assert info.value.args == (message,)


def test_attributes_cannot_be_set_or_deleted(value):
    fields = STATS_FIELDS if type(value) is PyQueueStats else RESULT_FIELDS
    before = repr(value)
    for field in fields:
        old = getattr(value, field)
        with pytest.raises(AttributeError):
            setattr(value, field, 5)
        with pytest.raises(AttributeError):
            delattr(value, field)
        assert getattr(value, field) == old
    with pytest.raises(AttributeError):
        value.extra = 1
    assert repr(value) == before


def test_instances_have_no_dict_weakref_or_gc_tracking(value):
    assert not hasattr(value, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(value)
    assert not gc.is_tracked(value)


def test_equality_and_hash_are_identity():
    q = PyAsyncQueue()
    a, b = q.get_stats(), q.get_stats()
    assert repr(a) == repr(b)
    assert a == a and a != b
    assert hash(a) == object.__hash__(a)
