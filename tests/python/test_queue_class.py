"""PyAsyncQueue as a Python class: construction, argument parsing and
conversion, the borrow rules, docstrings and type properties."""

import ctypes
import gc
import operator
import sys
import weakref

import pytest

from arguments import NO_ARGUMENT_METHODS, Index, IndexRaises
from brask_queue._brask_queue import PyAsyncQueue
from texts import ALREADY_BORROWED, ALREADY_STARTED, MUTABLY_BORROWED, NOT_STARTED_FULL
from waits import Call, borrowed, wait_for
from workers import Recorder, blocked_queue


def noop(item_id, data):
    return data


def capacity_of(queue, limit=300):
    """How many pushes an unstarted queue takes before it reports full."""
    for n in range(limit):
        try:
            queue.push(b"")
        except TypeError as e:
            assert str(e) == NOT_STARTED_FULL
            return n
    pytest.fail(f"no full buffer after {limit} pushes")


def index_error_text(obj):
    """The interpreter's own TypeError text for obj used as an integer."""
    with pytest.raises(TypeError) as info:
        operator.index(obj)
    return str(info.value)


def c_conversion_error_text(function, value):
    """The interpreter's own OverflowError text from a C integer reader."""
    fn = getattr(ctypes.pythonapi, function)
    fn.argtypes = [ctypes.py_object]
    fn.restype = ctypes.c_ulonglong if "Unsigned" in function else ctypes.c_long
    with pytest.raises(OverflowError) as info:
        fn(value)
    return str(info.value)


def as_long_overflow(value):
    return c_conversion_error_text("PyLong_AsLong", value)


def as_u64_overflow(value):
    return c_conversion_error_text("PyLong_AsUnsignedLongLong", value)


class IntWithHostileIndex(int):
    """An int subclass is read directly; its __index__ must never run."""

    def __index__(self):
        raise AssertionError("__index__ called on an int subclass")


class Outer:
    class Inner:
        pass


# ---- construction ---------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, mode, capacity",
    [
        ((), {}, 1, 128),
        ((1, 128), {}, 1, 128),
        ((0, 0), {}, 0, 0),
        ((), {"mode": 0, "buffer_size": 0}, 0, 0),
        ((), {"buffer_size": 0, "mode": 0}, 0, 0),
        ((0,), {"buffer_size": 3}, 0, 3),
        ((), {"buffer_size": 1}, 1, 1),
        ((), {"mode": 0}, 0, 128),
    ],
)
def test_constructor_defaults_and_forms(args, kwargs, mode, capacity):
    q = PyAsyncQueue(*args, **kwargs)
    assert type(q) is PyAsyncQueue
    assert q.get_mode() == mode
    assert capacity_of(q) == capacity


# ---- argument parsing -----------------------------------------------------------


def start_rows(method):
    full = f"PyAsyncQueue.{method}()"
    return [
        (
            method,
            (),
            {},
            f"{full} missing 2 required positional arguments: 'worker' and 'num_workers'",
        ),
        (method, (noop,), {}, f"{full} missing 1 required positional argument: 'num_workers'"),
        (
            method,
            (),
            {"num_workers": 1},
            f"{full} missing 1 required positional argument: 'worker'",
        ),
        (method, (noop, 1, 2), {}, f"{full} takes 2 positional arguments but 3 were given"),
        (method, (noop, 1), {"worker": noop}, f"{full} got multiple values for argument 'worker'"),
        (
            method,
            (noop,),
            {"num_workers": 1, "threads": 2},
            f"{full} got an unexpected keyword argument 'threads'",
        ),
        # An unknown keyword is reported before the missing parameters.
        (method, (), {"bogus": 1}, f"{full} got an unexpected keyword argument 'bogus'"),
        # Parsing comes before conversion: the bad count wins over bad values.
        (method, (None, None, None), {}, f"{full} takes 2 positional arguments but 3 were given"),
    ]


PARSE_CASES = [
    (
        "__new__",
        (1, 2, 3),
        {},
        "PyAsyncQueue.__new__() takes from 0 to 2 positional arguments but 3 were given",
    ),
    (
        "__new__",
        (1, 2, 3, 4),
        {"bogus": 1},
        "PyAsyncQueue.__new__() takes from 0 to 2 positional arguments but 4 were given",
    ),
    (
        "__new__",
        (),
        {"bogus": 1},
        "PyAsyncQueue.__new__() got an unexpected keyword argument 'bogus'",
    ),
    (
        "__new__",
        (),
        {"Mode": 1},
        "PyAsyncQueue.__new__() got an unexpected keyword argument 'Mode'",
    ),
    (
        "__new__",
        (1,),
        {"mode": 1},
        "PyAsyncQueue.__new__() got multiple values for argument 'mode'",
    ),
    (
        "__new__",
        (1, 2),
        {"buffer_size": 2},
        "PyAsyncQueue.__new__() got multiple values for argument 'buffer_size'",
    ),
    ("push", (), {}, "PyAsyncQueue.push() missing 1 required positional argument: 'data'"),
    ("push", (b"a", b"b"), {}, "PyAsyncQueue.push() takes 1 positional arguments but 2 were given"),
    (
        "push",
        (None, None),
        {"bogus": 1},
        "PyAsyncQueue.push() takes 1 positional arguments but 2 were given",
    ),
    (
        "push",
        (b"a",),
        {"data": b"a"},
        "PyAsyncQueue.push() got multiple values for argument 'data'",
    ),
    ("push", (b"a",), {"mode": 1}, "PyAsyncQueue.push() got an unexpected keyword argument 'mode'"),
    ("push", (), {"dat": b"a"}, "PyAsyncQueue.push() got an unexpected keyword argument 'dat'"),
    (
        "push",
        (),
        {"d\u00e4t\u00e4": b"a"},
        "PyAsyncQueue.push() got an unexpected keyword argument 'd\u00e4t\u00e4'",
    ),
    # Keywords are checked in the order they were given.
    (
        "push",
        (),
        {"bogus": 1, "data": b""},
        "PyAsyncQueue.push() got an unexpected keyword argument 'bogus'",
    ),
    (
        "push",
        (b"",),
        {"data": None, "bogus": 1},
        "PyAsyncQueue.push() got multiple values for argument 'data'",
    ),
    ("set_mode", (), {}, "PyAsyncQueue.set_mode() missing 1 required positional argument: 'mode'"),
    (
        "set_mode",
        (0, 1),
        {},
        "PyAsyncQueue.set_mode() takes 1 positional arguments but 2 were given",
    ),
    (
        "set_mode",
        (0,),
        {"mode": 0},
        "PyAsyncQueue.set_mode() got multiple values for argument 'mode'",
    ),
    (
        "set_mode",
        (),
        {"data": 0},
        "PyAsyncQueue.set_mode() got an unexpected keyword argument 'data'",
    ),
    *start_rows("start"),
    *start_rows("start_with_results"),
]


@pytest.mark.parametrize("method, args, kwargs, message", PARSE_CASES)
def test_argument_parsing_messages(method, args, kwargs, message):
    q = PyAsyncQueue()
    target = PyAsyncQueue if method == "__new__" else getattr(q, method)
    with pytest.raises(TypeError) as info:
        target(*args, **kwargs)
    assert type(info.value) is TypeError
    assert info.value.args == (message,)
    # Nothing changed: no id was used up and the queue can still start.
    assert q.total_pushed() == 0
    assert q.get_mode() == 1
    q.start(noop, 1)


@pytest.mark.parametrize("method", NO_ARGUMENT_METHODS)
def test_no_argument_methods_refuse_arguments(method):
    q = PyAsyncQueue()
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        getattr(q, method)(1)
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        getattr(q, method)(x=1)


def test_methods_accept_keywords():
    q = PyAsyncQueue()
    q.push(data=b"x")
    q.set_mode(mode=0)
    assert q.total_pushed() == 1
    assert q.get_mode() == 0
    q.start(worker=noop, num_workers=1)
    q2 = PyAsyncQueue()
    q2.start_with_results(num_workers=1, worker=noop)


# ---- conversion of data ---------------------------------------------------------


@pytest.mark.parametrize(
    "value, message",
    [
        (bytearray(b"x"), "argument 'data': 'bytearray' object is not an instance of 'bytes'"),
        (memoryview(b"x"), "argument 'data': 'memoryview' object is not an instance of 'bytes'"),
        ("x", "argument 'data': 'str' object is not an instance of 'bytes'"),
        ([120], "argument 'data': 'list' object is not an instance of 'bytes'"),
        (1, "argument 'data': 'int' object is not an instance of 'bytes'"),
        (None, "argument 'data': 'None' is not an instance of 'bytes'"),
        (Outer.Inner(), "argument 'data': 'Outer.Inner' object is not an instance of 'bytes'"),
    ],
)
def test_push_refuses_anything_but_bytes(value, message):
    q = PyAsyncQueue()
    with pytest.raises(TypeError) as info:
        q.push(value)
    assert type(info.value) is TypeError
    assert info.value.args == (message,)
    assert info.value.__cause__ is None
    # A refused push never reached id assignment.
    assert q.total_pushed() == 0


def test_push_accepts_bytes_subclasses_and_empty_bytes():
    class Tagged(bytes):
        pass

    q = PyAsyncQueue()
    assert q.push(Tagged(b"abc")) is None
    assert q.push(b"") is None
    assert q.total_pushed() == 2


# ---- conversion of mode ---------------------------------------------------------


def mode_setters():
    def construct(value):
        return PyAsyncQueue(mode=value).get_mode()

    def set_mode(value):
        q = PyAsyncQueue()
        q.set_mode(value)
        return q.get_mode()

    return [pytest.param(construct, id="constructor"), pytest.param(set_mode, id="set_mode")]


@pytest.mark.parametrize("apply", mode_setters())
@pytest.mark.parametrize(
    "value, stored",
    [
        (0, 0),
        (1, 1),
        (7, 1),
        (255, 1),
        (True, 1),
        (False, 0),
        (Index(0), 0),
        (Index(200), 1),
        (IntWithHostileIndex(0), 0),
    ],
)
def test_mode_values(apply, value, stored):
    assert apply(value) == stored


OUT_OF_RANGE = "out of range integral type conversion attempted"


@pytest.mark.parametrize("apply", mode_setters())
@pytest.mark.parametrize(
    "value, error, message",
    [
        (None, TypeError, lambda v: "argument 'mode': " + index_error_text(v)),
        (1.5, TypeError, lambda v: "argument 'mode': " + index_error_text(v)),
        ("1", TypeError, lambda v: "argument 'mode': " + index_error_text(v)),
        (Index("1"), TypeError, lambda v: "argument 'mode': " + index_error_text(v)),
        (256, OverflowError, lambda v: OUT_OF_RANGE),
        (-1, OverflowError, lambda v: OUT_OF_RANGE),
        (Index(256), OverflowError, lambda v: OUT_OF_RANGE),
        (2**63 - 1, OverflowError, lambda v: OUT_OF_RANGE),
        (-(2**63), OverflowError, lambda v: OUT_OF_RANGE),
        (2**63, OverflowError, as_long_overflow),
        (-(2**63) - 1, OverflowError, as_long_overflow),
        (Index(2**70), OverflowError, lambda v: as_long_overflow(2**70)),
    ],
    ids=lambda x: repr(x) if isinstance(x, (int, float, str, type(None))) else None,
)
def test_mode_conversion_errors(apply, value, error, message):
    with pytest.raises(error) as info:
        apply(value)
    assert type(info.value) is error
    assert info.value.args == (message(value),)


def test_failed_set_mode_keeps_the_mode():
    q = PyAsyncQueue(mode=0)
    for bad in (None, 256, -1):
        with pytest.raises((TypeError, OverflowError)):
            q.set_mode(bad)
    assert q.get_mode() == 0


# ---- conversion of buffer_size and num_workers ------------------------------------


@pytest.mark.parametrize(
    "value, capacity",
    [(0, 0), (2, 2), (True, 1), (False, 0), (Index(3), 3), (IntWithHostileIndex(2), 2)],
)
def test_buffer_size_values(value, capacity):
    assert capacity_of(PyAsyncQueue(buffer_size=value)) == capacity


U64_ERRORS = [
    (None, TypeError, index_error_text),
    (1.5, TypeError, index_error_text),
    ("8", TypeError, index_error_text),
    (Index(None), TypeError, index_error_text),
    (-1, OverflowError, as_u64_overflow),
    (Index(-1), OverflowError, lambda v: as_u64_overflow(-1)),
    (2**64, OverflowError, as_u64_overflow),
    (-(2**70), OverflowError, as_u64_overflow),
]


@pytest.mark.parametrize("value, error, message", U64_ERRORS)
def test_buffer_size_conversion_errors(value, error, message):
    with pytest.raises(error) as info:
        PyAsyncQueue(buffer_size=value)
    assert type(info.value) is error
    expected = message(value)
    if error is TypeError:
        expected = "argument 'buffer_size': " + expected
    assert info.value.args == (expected,)


@pytest.mark.parametrize("method", ["start", "start_with_results"])
@pytest.mark.parametrize("value, error, message", U64_ERRORS)
def test_num_workers_conversion_errors(method, value, error, message):
    q = PyAsyncQueue()
    worker = Recorder()
    refs_before = sys.getrefcount(worker)
    with pytest.raises(error) as info:
        getattr(q, method)(worker, value)
    assert type(info.value) is error
    expected = message(value)
    if error is TypeError:
        expected = "argument 'num_workers': " + expected
    assert info.value.args == (expected,)
    del info
    # The reference taken on the worker is given back, and the queue was
    # not started: a second start still works.
    assert sys.getrefcount(worker) == refs_before
    getattr(q, method)(worker, 1)
    with pytest.raises(TypeError, match="^Queue already started$"):
        getattr(q, method)(worker, 1)


def test_conversions_run_in_parameter_order():
    # Both arguments are wrong; the first parameter is the one reported,
    # whatever order the keywords came in.
    with pytest.raises(TypeError, match="^argument 'mode': "):
        PyAsyncQueue(buffer_size=None, mode=None)
    with pytest.raises(OverflowError):
        PyAsyncQueue(buffer_size=None, mode=-1)
    q = PyAsyncQueue()
    with pytest.raises(TypeError, match="^argument 'num_workers': "):
        q.start(num_workers=None, worker=noop)


# ---- the TypeError prefix and its cause ------------------------------------------


class SubTypeError(TypeError):
    pass


def conversion_sites():
    def ctor_mode(v):
        PyAsyncQueue(mode=v)

    def ctor_buffer_size(v):
        PyAsyncQueue(buffer_size=v)

    def set_mode(v):
        PyAsyncQueue().set_mode(v)

    def start(v):
        PyAsyncQueue().start(noop, v)

    def start_with_results(v):
        PyAsyncQueue().start_with_results(noop, v)

    return [
        pytest.param(ctor_mode, "mode", id="new-mode"),
        pytest.param(ctor_buffer_size, "buffer_size", id="new-buffer_size"),
        pytest.param(set_mode, "mode", id="set_mode"),
        pytest.param(start, "num_workers", id="start"),
        pytest.param(start_with_results, "num_workers", id="start_with_results"),
    ]


@pytest.mark.parametrize("site, name", conversion_sites())
def test_type_error_gets_the_argument_prefix_and_keeps_the_cause(site, name):
    root = KeyError("root")

    def make():
        try:
            raise root
        except KeyError as e:
            try:
                raise TypeError("not usable") from e
            except TypeError as t:
                return t

    obj = IndexRaises(make)
    with pytest.raises(TypeError) as info:
        site(obj)
    e = info.value
    assert type(e) is TypeError
    assert e.args == (f"argument '{name}': not usable",)
    assert e is not obj.raised
    assert e.__cause__ is root


@pytest.mark.parametrize("site, name", conversion_sites())
def test_type_error_without_cause_gets_none(site, name):
    obj = IndexRaises(lambda: TypeError("plain"))
    with pytest.raises(TypeError) as info:
        site(obj)
    assert info.value.args == (f"argument '{name}': plain",)
    assert info.value.__cause__ is None


@pytest.mark.parametrize("site, name", conversion_sites())
@pytest.mark.parametrize(
    "make",
    [lambda: SubTypeError("sub"), lambda: ValueError("value"), lambda: ArithmeticError("arith")],
    ids=["TypeError-subclass", "ValueError", "ArithmeticError"],
)
def test_other_conversion_failures_pass_unchanged(site, name, make):
    obj = IndexRaises(make)
    with pytest.raises(Exception) as info:
        site(obj)
    assert info.value is obj.raised
    assert "argument" not in str(info.value)


# ---- borrow rules ------------------------------------------------------------------


def shared_calls():
    return [
        pytest.param(lambda q: q.push(b"x"), id="push"),
        pytest.param(lambda q: q.get_mode(), id="get_mode"),
        pytest.param(lambda q: q.set_mode(0), id="set_mode"),
        pytest.param(lambda q: q.active_workers(), id="active_workers"),
        pytest.param(lambda q: q.total_pushed(), id="total_pushed"),
        pytest.param(lambda q: q.total_processed(), id="total_processed"),
        pytest.param(lambda q: q.total_errors(), id="total_errors"),
        pytest.param(lambda q: q.get_stats(), id="get_stats"),
        pytest.param(lambda q: q.get(), id="get"),
        pytest.param(lambda q: q.get_blocking(), id="get_blocking"),
    ]


EXCLUSIVE_CALLS = [
    pytest.param(lambda q: q.start(noop, 1), id="start"),
    pytest.param(lambda q: q.start_with_results(noop, 1), id="start_with_results"),
]


class DuringConversion:
    """Used as an integer argument: runs `inner(queue)` while the call that
    converts it holds its borrow, records the outcome, then converts to 1."""

    def __init__(self, queue, inner):
        self.queue = queue
        self.inner = inner
        self.outcome = None

    def __index__(self):
        try:
            self.outcome = ("returned", self.inner(self.queue))
        except BaseException as e:
            self.outcome = (type(e), str(e))
        return 1


@pytest.mark.parametrize("outer", ["start", "start_with_results"])
@pytest.mark.parametrize("inner", shared_calls())
def test_shared_call_during_exclusive_borrow(outer, inner):
    q = PyAsyncQueue()
    probe = DuringConversion(q, inner)
    getattr(q, outer)(noop, probe)
    assert probe.outcome == (RuntimeError, MUTABLY_BORROWED)
    # The refused call changed nothing, and the borrow is free again.
    assert q.total_pushed() == 0
    assert q.get_mode() == 1


@pytest.mark.parametrize("outer", ["start", "start_with_results"])
@pytest.mark.parametrize("inner", EXCLUSIVE_CALLS)
def test_exclusive_call_during_exclusive_borrow(outer, inner):
    q = PyAsyncQueue()
    probe = DuringConversion(q, inner)
    getattr(q, outer)(noop, probe)
    assert probe.outcome == (RuntimeError, ALREADY_BORROWED)


@pytest.mark.parametrize("inner", EXCLUSIVE_CALLS)
def test_exclusive_call_during_shared_borrow(inner):
    q = PyAsyncQueue()
    probe = DuringConversion(q, inner)
    q.set_mode(probe)
    assert probe.outcome == (RuntimeError, ALREADY_BORROWED)
    # Not started by the refused call.
    q.start(noop, 1)


def test_shared_calls_during_shared_borrow_proceed():
    q = PyAsyncQueue()
    probe = DuringConversion(q, lambda q: (q.push(b"x"), q.total_pushed()))
    q.set_mode(probe)
    assert probe.outcome == ("returned", (None, 1))


def test_parsing_comes_before_the_borrow_and_the_borrow_before_conversion():
    q = PyAsyncQueue()
    called = []

    class Spy:
        def __index__(self):
            called.append(True)
            return 0

    first = DuringConversion(q, lambda q: q.push())
    q.start(noop, first)
    assert first.outcome == (
        TypeError,
        "PyAsyncQueue.push() missing 1 required positional argument: 'data'",
    )

    q2 = PyAsyncQueue()
    second = DuringConversion(q2, lambda q: q.set_mode(Spy()))
    q2.start(noop, second)
    assert second.outcome == (RuntimeError, MUTABLY_BORROWED)
    assert called == []


@pytest.fixture
def blocked_push():
    """A started queue whose worker holds item 1, item 2 fills the buffer of
    one, and a push of item 3 waits on a helper thread."""
    q, worker = blocked_queue(1)
    pusher = Call(q.push, b"3")
    wait_for(lambda: q.total_pushed() == 3)
    yield q, worker, pusher
    worker.release()
    pusher.join()


@pytest.mark.parametrize("inner", EXCLUSIVE_CALLS)
def test_start_refused_while_a_push_waits(blocked_push, inner):
    q, worker, pusher = blocked_push
    with pytest.raises(RuntimeError) as info:
        inner(q)
    assert info.value.args == (ALREADY_BORROWED,)
    assert not pusher.done()
    # Shared calls go on meanwhile.
    assert q.total_pushed() == 3
    assert q.get_stats().total_pushed == 3
    assert q.get() is None
    q.set_mode(1)
    assert q.get_mode() == 1
    worker.release()
    assert pusher.join() is None
    wait_for(lambda: worker.count() == 3)
    assert worker.ids() == [1, 2, 3]
    # The borrow is free again; the queue just reports it is started.
    with pytest.raises(TypeError) as info:
        inner(q)
    assert info.value.args == (ALREADY_STARTED,)


def test_start_refused_while_get_blocking_waits():
    q = PyAsyncQueue(mode=0)
    worker = Recorder(held=True)
    q.start_with_results(worker, 1)
    q.push(b"only")
    wait_for(lambda: worker.count() == 1)
    getter = Call(q.get_blocking)
    # Until the helper's get_blocking holds its borrow, a start reaches the
    # queue and is refused as a second start.
    wait_for(lambda: borrowed(q))
    for start in (q.start, q.start_with_results):
        with pytest.raises(RuntimeError) as info:
            start(noop, 1)
        assert info.value.args == (ALREADY_BORROWED,)
    assert q.total_pushed() == 1
    worker.release()
    result = getter.join()
    assert (result.id, result.result, result.error) == (1, b"only", None)


# ---- docstrings, signatures and type properties -------------------------------------


METHOD_DOCS = [
    (
        "push",
        "($self, data)",
        "Push an item to the queue\n\nArgs:\n    data: bytes to push to the queue",
    ),
    (
        "get_mode",
        "($self)",
        "Get the current execution mode\n\nReturns:\n    0 for SEQUENTIAL, 1 for PARALLEL",
    ),
    (
        "set_mode",
        "($self, mode)",
        "Set the execution mode\n\nArgs:\n    mode: 0 for SEQUENTIAL, 1 for PARALLEL",
    ),
    ("active_workers", "($self)", "Get number of active workers"),
    ("total_pushed", "($self)", "Get total items pushed to the queue"),
    ("total_processed", "($self)", "Get total items processed"),
    ("total_errors", "($self)", "Get total errors during processing"),
    ("get_stats", "($self)", "Get queue statistics"),
    (
        "start",
        "($self, worker, num_workers)",
        "Start processing queue items (fire-and-forget)\n\nArgs:\n"
        "    worker: A callable that accepts (item_id: int, data: bytes)\n"
        "    num_workers: Number of parallel workers (default: 1)",
    ),
    (
        "get",
        "($self)",
        "Get a processed result (non-blocking)\n\nReturns:\n"
        "    ProcessedResult or None if no results available",
    ),
    (
        "get_blocking",
        "($self)",
        "Get a processed result (blocking)\n\nBlocks until a result is available.\n"
        "Uses a separate thread to perform the blocking receive,\n"
        "which prevents GIL deadlock by ensuring worker threads can\n"
        "acquire the GIL while the main thread waits.\n\nReturns:\n    ProcessedResult",
    ),
    (
        "start_with_results",
        "($self, worker, num_workers)",
        "Start processing with a worker that returns results\n\nArgs:\n"
        "    worker: A callable that accepts (item_id: int, data: bytes) and returns bytes\n"
        "    num_workers: Number of parallel workers (default: 1)\n\n"
        "Results can be retrieved via get() or get_blocking()",
    ),
]


@pytest.mark.parametrize("name, signature, doc", METHOD_DOCS, ids=[m[0] for m in METHOD_DOCS])
def test_method_docstring_and_signature(name, signature, doc):
    method = vars(PyAsyncQueue)[name]
    assert method.__doc__ == doc
    assert method.__text_signature__ == signature
    assert method.__name__ == name
    assert method.__qualname__ == f"PyAsyncQueue.{name}"


def test_methods_are_the_twelve_in_table_order():
    public = [k for k in vars(PyAsyncQueue) if not k.startswith("__")]
    assert public == [m[0] for m in METHOD_DOCS]


def test_class_docstring_and_signature():
    assert PyAsyncQueue.__doc__ == "Python wrapper for AsyncQueue"
    # Interpreters before 3.10 derive no text signature for a type made
    # by PyType_FromSpec.
    expected = "(mode=1, buffer_size=128)" if sys.version_info >= (3, 10) else None
    assert PyAsyncQueue.__text_signature__ == expected


def test_class_identity():
    assert PyAsyncQueue.__name__ == "PyAsyncQueue"
    assert PyAsyncQueue.__qualname__ == "PyAsyncQueue"
    assert PyAsyncQueue.__module__ == "brask_queue._brask_queue"
    assert PyAsyncQueue.__bases__ == (object,)


def test_class_cannot_be_subclassed():
    with pytest.raises(TypeError, match="is not an acceptable base type"):

        class Derived(PyAsyncQueue):
            pass


def test_instances_have_no_dict_weakref_or_gc_tracking():
    q = PyAsyncQueue()
    assert not hasattr(q, "__dict__")
    with pytest.raises(AttributeError):
        q.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(q)
    assert not gc.is_tracked(q)
    assert PyAsyncQueue.__flags__ & (1 << 10) == 0  # Py_TPFLAGS_BASETYPE
    assert PyAsyncQueue.__flags__ & (1 << 14) == 0  # Py_TPFLAGS_HAVE_GC


def test_plain_object_behaviour():
    q1, q2 = PyAsyncQueue(), PyAsyncQueue()
    assert PyAsyncQueue.__init__ is object.__init__
    assert PyAsyncQueue.__repr__ is object.__repr__
    assert repr(q1).startswith("<brask_queue._brask_queue.PyAsyncQueue object at 0x")
    assert q1 == q1 and q1 != q2
    assert hash(q1) == object.__hash__(q1)
