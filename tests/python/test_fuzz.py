"""Property-based tests: arbitrary objects at every parameter, arbitrary
return values from a result-producing callable.

The only outcomes allowed are the documented results and exceptions, and the
instance must stay usable afterwards. The expected outcome of each call is
computed by a small model of the argument rules written here in Python.

Each property runs in a fresh interpreter (`check_*` below, driven by the
`test_*` wrappers at the end): a crash is then a failing test rather than the
end of the run, and a hang is bounded by the subprocess timeout.
BRASK_FUZZ_EXAMPLES scales the number of examples.
"""

import collections
import faulthandler
import functools
import operator
import os
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from arguments import NO_ARGUMENT_METHODS, Index, IndexRaises, nameless
from children import HERE, run_child
from texts import (
    ALREADY_STARTED,
    DISCONNECTED,
    EXTRACT,
    NO_WORKER,
    NOT_STARTED_FULL,
    RING_TOO_LARGE,
)
from waits import BOUND, Call, wait_for

EXAMPLES = float(os.environ.get("BRASK_FUZZ_EXAMPLES", "1"))
CHILD_TIMEOUT = BOUND * 3 * max(1.0, EXAMPLES)


def fuzz_settings(n):
    return settings(
        max_examples=max(1, int(n * EXAMPLES)),
        deadline=None,
        database=None,
        suppress_health_check=list(HealthCheck),
    )


# ---- odd objects ---------------------------------------------------------------


class Odd(BaseException):
    """A BaseException of the caller's own, not an Exception."""


class IntSub(int):
    pass


class BytesOdd(bytes):
    def __bytes__(self):
        return b"not me"

    def __iter__(self):
        raise ValueError("not iterable")

    def __getitem__(self, i):
        raise ValueError("no items")

    def __len__(self):
        raise ValueError("no length")


class ByteArrayOdd(bytearray):
    def __iter__(self):
        raise ValueError("not iterable")

    def __len__(self):
        raise ValueError("no length")


class StrOdd(str):
    def __str__(self):
        return "not me"

    def encode(self, *a, **k):
        return b"not me"

    def __iter__(self):
        return iter([1, 2, 3])


class ListBadIter(list):
    def __iter__(self):
        raise ValueError("no iteration")


class ListBadLen(list):
    def __len__(self):
        raise ValueError("no length")


class SeqBadLen:
    """A sequence by __getitem__ alone, whose __len__ fails."""

    def __init__(self, items):
        self.items = list(items)

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        raise RuntimeError("no length")

    def __repr__(self):
        return f"SeqBadLen({self.items!r})"


class SeqRaises:
    """Iteration fails part-way through."""

    def __init__(self, items, exc):
        self.items = list(items)
        self.exc = exc

    def __getitem__(self, i):
        if i >= len(self.items):
            raise self.exc
        return self.items[i]

    def __repr__(self):
        return f"SeqRaises({self.items!r}, {self.exc!r})"


class StrRaises(Exception):
    def __str__(self):
        raise ValueError("no text")


class StrNotText(Exception):
    def __str__(self):
        return 42


class WithSurrogate(Exception):
    pass


def exceptions():
    texts = st.text(max_size=20) | st.sampled_from(["\ud800", "a\udfffb", "é€𝄞", "", "line\nbreak"])
    return st.one_of(
        st.builds(ValueError, texts),
        st.builds(KeyError, texts),
        st.builds(RuntimeError, texts),
        st.builds(Odd, texts),
        st.builds(WithSurrogate, texts),
        st.builds(SystemExit, st.integers(0, 5)),
        st.just(KeyboardInterrupt()),
        st.just(GeneratorExit()),
        st.just(StrRaises("x")),
        st.just(StrNotText("x")),
        st.just(ValueError()),
        st.just(TypeError("boom")),
        st.just(OverflowError("big")),
    )


small_ints = st.integers(-300, 300)
wide_ints = st.integers(-(2**70), 2**70)
texts = st.text(max_size=30) | st.sampled_from(["\ud800", "x\udcff", "é", ""])

scalars = st.one_of(
    st.none(),
    st.booleans(),
    small_ints,
    wide_ints,
    st.builds(IntSub, small_ints),
    st.floats(allow_nan=True),
    st.complex_numbers(),
    texts,
    st.builds(StrOdd, texts),
    st.binary(max_size=40),
    st.builds(BytesOdd, st.binary(max_size=10)),
    st.builds(bytearray, st.binary(max_size=10)),
    st.builds(lambda b: memoryview(bytes(b)), st.binary(max_size=10)),
    st.builds(Index, wide_ints | texts | st.none() | st.builds(IntSub, small_ints)),
    st.builds(IndexRaises, exceptions()),
    st.builds(object),
    st.just(nameless(RuntimeError)),
    st.sampled_from([range(10**12), range(256), range(-1, 3), int, str, len, print, Ellipsis]),
)

anything = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.tuples(inner, inner),
        st.dictionaries(st.text(max_size=3), inner, max_size=3),
        st.frozensets(st.integers(0, 300), max_size=4),
    ),
    max_leaves=6,
)


# ---- the model -----------------------------------------------------------------


class Raises:
    """An expected exception: its type and, when given, its exact message,
    or the very exception object that must come out unchanged."""

    def __init__(self, etype, message=None, instance=None):
        self.etype = etype
        self.message = message
        self.instance = instance

    def __repr__(self):
        return f"Raises({self.etype.__name__}, {self.message!r})"


def exception_text(e):
    """The worker-failure text of an exception: qualname, ': ', lossy str()."""
    name = type(e).__qualname__
    try:
        s = str(e)
    except BaseException:
        return name + ": <exception str() failed>"
    return name + ": " + s.encode("utf-8", "surrogatepass").decode("utf-8", "replace")


def qualname_of(obj):
    try:
        name = type(obj).__qualname__
    except BaseException:
        return "<failed to extract type name>"
    return name if isinstance(name, str) else "<failed to extract type name>"


def index_of(obj):
    """An int, or the exception that PyNumber_Index raises for obj."""
    if isinstance(obj, int):
        return int(obj)
    try:
        return int(operator.index(obj))
    except BaseException as e:  # noqa: BLE001 - any exception is a valid outcome here
        return e


def convert_integer(obj, name, bits):
    v = index_of(obj)
    if isinstance(v, BaseException):
        if type(v) is TypeError:
            return Raises(TypeError, f"argument '{name}': {v}")
        return Raises(type(v), instance=v)  # raised unchanged
    if bits == 8:
        if not -(2**63) <= v < 2**63:
            return Raises(OverflowError)  # the interpreter's own message
        if not 0 <= v <= 255:
            return Raises(OverflowError, "out of range integral type conversion attempted")
    elif not 0 <= v < 2**64:
        return Raises(OverflowError)
    return v


def convert_data(obj):
    if isinstance(obj, bytes):
        return bytes.__getitem__(obj, slice(None))  # the stored bytes, not __bytes__
    if obj is None:
        return Raises(TypeError, "argument 'data': 'None' is not an instance of 'bytes'")
    return Raises(
        TypeError, f"argument 'data': '{qualname_of(obj)}' object is not an instance of 'bytes'"
    )


class Sig:
    def __init__(self, method, params, required):
        self.full = f"PyAsyncQueue.{method}()"
        self.params = params
        self.required = required


NEW = Sig("__new__", ("mode", "buffer_size"), 0)
PUSH = Sig("push", ("data",), 1)
SET_MODE = Sig("set_mode", ("mode",), 1)
START = Sig("start", ("worker", "num_workers"), 2)
START_RESULTS = Sig("start_with_results", ("worker", "num_workers"), 2)


def parse(sig, args, kwargs):
    """The parameters filled by args/kwargs, or the parsing error."""
    p, n = len(sig.params), len(args)
    if n > p:
        verb = "was" if n == 1 else "were"
        if sig.required == p:
            return Raises(
                TypeError, f"{sig.full} takes {p} positional arguments but {n} {verb} given"
            )
        return Raises(
            TypeError,
            f"{sig.full} takes from {sig.required} to {p} positional arguments but {n} {verb} given",
        )
    filled = dict(zip(sig.params, args))
    for key, value in kwargs.items():
        if key not in sig.params:
            return Raises(TypeError, f"{sig.full} got an unexpected keyword argument '{key}'")
        if key in filled:
            return Raises(TypeError, f"{sig.full} got multiple values for argument '{key}'")
        filled[key] = value
    missing = [name for name in sig.params[: sig.required] if name not in filled]
    if missing:
        quoted = [f"'{m}'" for m in missing]
        if len(quoted) == 1:
            names = quoted[0]
        elif len(quoted) == 2:
            names = " and ".join(quoted)
        else:
            names = ", ".join(quoted[:-1]) + ", and " + quoted[-1]
        noun = "argument" if len(missing) == 1 else "arguments"
        return Raises(
            TypeError, f"{sig.full} missing {len(missing)} required positional {noun}: {names}"
        )
    return filled


def call_args(sig, values):
    """(args, kwargs) for sig: some parameters by position, some by keyword,
    now and then one too many or a name that matches nothing."""
    junk_names = st.sampled_from(["x", "Mode", "data ", "\ud800", "é", "self"]) | st.text(
        max_size=4
    )

    @st.composite
    def build(draw):
        n = draw(st.integers(0, len(sig.params) + 1))
        args = [
            draw(values.get(sig.params[i], anything) if i < len(sig.params) else anything)
            for i in range(n)
        ]
        kwargs = {}
        for name in draw(
            st.lists(st.sampled_from(sig.params) | junk_names, max_size=3, unique=True)
        ):
            kwargs[name] = draw(values.get(name, anything))
        return tuple(args), kwargs

    return build()


def outcome_of(fn, *args, **kwargs):
    try:
        return fn(*args, **kwargs)
    except BaseException as e:  # noqa: BLE001 - compared with the model
        return e


def assert_outcome(got, want):
    if isinstance(want, Raises):
        assert isinstance(got, BaseException), f"expected {want}, got result {got!r}"
        assert type(got) is want.etype, f"expected {want}, got {type(got).__name__}: {got}"
        if want.message is not None:
            assert got.args == (want.message,), f"expected {want.message!r}, got {got.args!r}"
        if want.instance is not None:
            assert got is want.instance, f"expected the exception raised by __index__, got {got!r}"
    else:
        assert not isinstance(got, BaseException), (
            f"expected success, got {type(got).__name__}: {got}"
        )


def is_internal_failure(e):
    t = type(e)
    return (
        t.__name__ == "InternalFailure"
        and t.__module__ == "brask_queue"
        and t.__bases__ == (BaseException,)
        and len(e.args) == 1
        and isinstance(e.args[0], str)
    )


def bounded(fn):
    """What fn() returned or raised, on a helper thread; fails the test if
    it has not returned within the bound."""
    return outcome_of(Call(fn).join)


def roundtrip_works(q):
    """A started result queue still takes an item and gives its result back."""
    q.push(b"ping")
    r = bounded(q.get_blocking)
    assert not isinstance(r, BaseException), r
    return r


# ---- conversion of what a result-producing callable returns ----------------------


def is_sequence(obj):
    # PySequence_Check: a sequence item slot, and not a dict. Every type the
    # strategies make has __getitem__ exactly when it has that slot.
    return hasattr(type(obj), "__getitem__") and not isinstance(obj, dict)


def expected_result(value):
    """('ok', bytes) or ('error', message) for what the callable returned."""
    if isinstance(value, bytes):
        return "ok", bytes.__getitem__(value, slice(None))
    if isinstance(value, bytearray):
        return "ok", bytes(bytearray.__getitem__(value, slice(None)))
    if not isinstance(value, str) and is_sequence(value):
        out = bytearray()
        try:
            for item in value:
                v = item if isinstance(item, int) else operator.index(item)
                if not 0 <= v <= 255:
                    raise ValueError
                out.append(v)
        except BaseException:  # noqa: BLE001 - this rule then does not apply
            pass
        else:
            return "ok", bytes(out)
    if isinstance(value, str):
        try:
            return "ok", str.encode(value, "utf-8")
        except UnicodeEncodeError as e:
            return "error", EXTRACT + exception_text(e)
    if value is None:
        return "error", EXTRACT + "TypeError: 'None' is not an instance of 'str'"
    return (
        "error",
        EXTRACT + f"TypeError: '{qualname_of(value)}' object is not an instance of 'str'",
    )


def expected_call(worker, item_id, data):
    """What the adapter makes of worker(item_id, data), computed by calling it."""
    try:
        value = worker(item_id, data)
    except BaseException as e:  # noqa: BLE001
        return "error", "Worker error: " + exception_text(e)
    return expected_result(value)


returned_values = st.one_of(
    anything,
    st.lists(st.integers(0, 255), max_size=50),
    st.lists(st.integers(0, 255), max_size=5).map(tuple),
    st.builds(SeqBadLen, st.lists(st.integers(0, 255), max_size=5)),
    st.builds(SeqBadLen, st.lists(anything, max_size=3)),
    st.builds(SeqRaises, st.lists(st.integers(0, 255), max_size=3), exceptions()),
    st.builds(ListBadIter, st.lists(st.integers(0, 255), max_size=3)),
    st.builds(ListBadLen, st.lists(st.integers(0, 255), max_size=3)),
    st.builds(ByteArrayOdd, st.binary(max_size=5)),
    st.lists(
        st.builds(Index, st.integers(-2, 300)) | st.builds(IndexRaises, exceptions()),
        max_size=3,
    ),
    st.lists(st.lists(st.integers(0, 255), max_size=2), min_size=1, max_size=2),
    st.builds(collections.deque, st.lists(st.integers(0, 255), max_size=4)),
    st.sampled_from([[0] * 100_000, list(range(256)), [255, 256], [True, False], [-1]]),
)

_results_queue = None
_returns = {}


def _results_worker(item_id, data):
    kind, value = _returns.pop(item_id)
    if kind == "raise":
        raise value
    return value


@fuzz_settings(300)
@given(st.tuples(st.just("return"), returned_values) | st.tuples(st.just("raise"), exceptions()))
def check_returned_values(entry):
    global _results_queue
    from brask_queue import PyAsyncQueue

    if _results_queue is None:
        _results_queue = PyAsyncQueue(0)
        _results_queue.start_with_results(_results_worker, 1)
    q = _results_queue
    kind, value = entry
    item_id = q.total_pushed() + 1
    _returns[item_id] = entry
    if kind == "raise":
        want = ("error", "Worker error: " + exception_text(value))
    else:
        want = expected_result(value)
    q.push(b"")
    r = bounded(q.get_blocking)
    assert not isinstance(r, BaseException), r
    assert r.id == item_id
    if want[0] == "ok":
        assert (r.error, r.is_error(), r.result) == (None, False, want[1])
    else:
        assert (r.error, r.is_error(), r.result) == (want[1], True, b"")
    assert q.get() is None


# ---- the constructor ------------------------------------------------------------


@functools.lru_cache(maxsize=None)
def largest_ring():
    """The largest buffer_size whose rings the extension does not refuse as
    larger than the address range, found by asking it: the address range
    over its slot size, whatever that size is. Anything from 2**50 slots on
    is far beyond any machine's memory, so a size there is either refused
    that way or runs out of memory; the boundary between the two is found
    by bisection."""
    from brask_queue import PyAsyncQueue

    def refused(size):
        got = outcome_of(PyAsyncQueue, 1, size)
        if is_internal_failure(got):
            assert got.args == (RING_TOO_LARGE,), got.args
            return True
        assert isinstance(got, MemoryError), repr(got)
        return False

    fits, too_large = 2**50, 2**64 - 1
    assert not refused(fits) and refused(too_large)
    while too_large - fits > 1:
        middle = (fits + too_large) // 2
        if refused(middle):
            too_large = middle
        else:
            fits = middle
    # A slot of 8 bytes up to 8 KiB: anything else means the probe is wrong.
    assert 2**63 // 2**13 <= fits < 2**63 // 8, fits
    return fits


buffer_sizes = st.one_of(
    st.integers(0, 3),
    st.integers(0, 300),
    st.integers(2**40, 2**64 - 1),
    st.integers(-3, 3).map(lambda d: largest_ring() + d),
    st.builds(Index, st.integers(0, 8)),
    st.integers(-(2**70), -1),
    st.integers(2**64, 2**70),
    anything,
)
modes = st.one_of(st.integers(-5, 300), st.builds(IntSub, st.integers(0, 3)), anything)


@fuzz_settings(300)
@given(call_args(NEW, {"mode": modes, "buffer_size": buffer_sizes}))
def check_constructor(call):
    from brask_queue import PyAsyncQueue

    args, kwargs = call
    got = outcome_of(PyAsyncQueue, *args, **kwargs)
    filled = parse(NEW, args, kwargs)
    if isinstance(filled, Raises):
        return assert_outcome(got, filled)
    mode = convert_integer(filled["mode"], "mode", 8) if "mode" in filled else 1
    if isinstance(mode, Raises):
        return assert_outcome(got, mode)
    size = (
        convert_integer(filled["buffer_size"], "buffer_size", 64)
        if "buffer_size" in filled
        else 128
    )
    if isinstance(size, Raises):
        return assert_outcome(got, size)
    if size > largest_ring():
        # The ring alone would not fit the address range.
        assert is_internal_failure(got) and got.args == (RING_TOO_LARGE,), repr(got)
        return
    if size > 2**20 and isinstance(got, MemoryError):
        return  # a ring that large may not be had
    assert_outcome(got, None)
    q = got
    assert q.get_mode() == (0 if mode == 0 else 1)
    assert (
        repr(q.get_stats())
        == "QueueStats(total_pushed=0, total_processed=0, total_errors=0, active_workers=0)"
    )
    room = min(size, 3)
    for _ in range(room):
        q.push(b"x")
    if room < 3:
        full = outcome_of(q.push, b"y")
        assert_outcome(
            full,
            Raises(TypeError, NOT_STARTED_FULL),
        )
    assert q.total_pushed() == room + (room < 3)
    del q


# ---- set_mode, push and the no-argument methods on one queue ---------------------


@fuzz_settings(300)
@given(call_args(SET_MODE, {"mode": modes}))
def check_set_mode(call):
    from brask_queue import PyAsyncQueue

    q = PyAsyncQueue(1, 4)
    args, kwargs = call
    got = outcome_of(q.set_mode, *args, **kwargs)
    filled = parse(SET_MODE, args, kwargs)
    want = filled if isinstance(filled, Raises) else convert_integer(filled["mode"], "mode", 8)
    if isinstance(want, Raises):
        assert_outcome(got, want)
        assert q.get_mode() == 1, "a failed set_mode changed the mode"
    else:
        assert got is None
        assert q.get_mode() == (0 if want == 0 else 1)
    q.push(b"still usable")
    assert q.total_pushed() == 1


_push_queue = None
_push_seen = []


@fuzz_settings(300)
@given(
    call_args(
        PUSH,
        {"data": st.binary(max_size=20) | st.builds(BytesOdd, st.binary(max_size=10)) | anything},
    )
)
def check_push(call):
    global _push_queue
    from brask_queue import PyAsyncQueue

    if _push_queue is None:
        _push_queue = PyAsyncQueue(0, 8)
        _push_queue.start(lambda i, d: _push_seen.append((i, d)), 1)
    q = _push_queue
    before = q.total_pushed()
    args, kwargs = call
    got = outcome_of(q.push, *args, **kwargs)
    filled = parse(PUSH, args, kwargs)
    want = filled if isinstance(filled, Raises) else convert_data(filled["data"])
    if isinstance(want, Raises):
        assert_outcome(got, want)
        assert q.total_pushed() == before, "a refused push used up an id"
        return
    assert got is None
    assert q.total_pushed() == before + 1
    wait_for(lambda: q.total_processed() == before + 1)
    item_id, data = _push_seen[-1]
    assert item_id == before + 1
    assert type(data) is bytes and data == want


@fuzz_settings(200)
@given(
    st.sampled_from(NO_ARGUMENT_METHODS),
    st.lists(anything, max_size=2),
    st.dictionaries(st.sampled_from(["self", "x", "mode"]), anything, max_size=2),
)
def check_noarg_methods(name, args, kwargs):
    from brask_queue import PyAsyncQueue

    q = PyAsyncQueue(1, 4)
    q.push(b"a")
    got = outcome_of(getattr(q, name), *args, **kwargs)
    if args or kwargs:
        assert type(got) is TypeError, repr(got)
        assert "takes no" in str(got), str(got)
    elif name == "get_blocking":
        assert_outcome(
            got,
            Raises(TypeError, NO_WORKER),
        )
    elif name == "get":
        assert got is None
    elif name == "get_stats":
        assert (
            repr(got)
            == "QueueStats(total_pushed=1, total_processed=0, total_errors=0, active_workers=0)"
        )
    else:
        assert got == {"get_mode": 1, "total_pushed": 1}.get(name, 0)
    q.start_with_results(lambda i, d: d * 2, 1)
    assert bounded(q.get_blocking).result == b"aa"


@fuzz_settings(100)
@given(
    st.sampled_from(["PyQueueStats", "PyProcessedResult"]),
    st.lists(anything, max_size=2),
    st.dictionaries(st.text(max_size=3), anything, max_size=2),
)
def check_value_classes_refuse_construction(name, args, kwargs):
    from brask_queue import _brask_queue

    got = outcome_of(getattr(_brask_queue, name), *args, **kwargs)
    assert_outcome(
        got, Raises(TypeError, f"cannot create 'brask_queue._brask_queue.{name}' instances")
    )


# ---- start and start_with_results -----------------------------------------------

workers = st.one_of(
    st.sampled_from(
        [
            lambda i, d: d,
            lambda i, d: None,
            lambda i, d: str(i),
            lambda i, d: [i % 256],
            lambda: b"",
            lambda *a: a,
            len,
            bytes,
            print,
            int,
        ]
    ),
    anything,
)
# Valid counts stay small: every one of them is a thread.
num_workers = st.one_of(
    st.integers(0, 4),
    st.builds(Index, st.integers(0, 3)),
    st.builds(IntSub, st.integers(0, 3)),
    st.integers(-(2**70), -1),
    st.integers(2**64, 2**70),
    st.builds(Index, st.integers(-5, -1) | texts),
    st.builds(IndexRaises, exceptions()),
    st.floats(),
    st.none(),
    texts,
)


@fuzz_settings(120)
@given(
    st.sampled_from([START, START_RESULTS]),
    st.sampled_from([0, 1]),
    call_args(START, {"worker": workers, "num_workers": num_workers}),
)
def check_start(sig, mode, call):
    from brask_queue import PyAsyncQueue

    q = PyAsyncQueue(mode, 16)
    q.push(b"before")
    method = getattr(q, "start" if sig is START else "start_with_results")
    args, kwargs = call
    got = outcome_of(method, *args, **kwargs)
    filled = parse(sig, args, kwargs)
    want = (
        filled
        if isinstance(filled, Raises)
        else convert_integer(filled["num_workers"], "num_workers", 64)
    )
    if isinstance(want, Raises):
        assert_outcome(got, want)
        # Nothing changed: the queue starts as if the call had never been made.
        q.start_with_results(lambda i, d: d.upper(), 1)
        assert bounded(q.get_blocking).result == b"BEFORE"
        assert roundtrip_works(q).result == b"PING"
        return
    assert got is None
    worker, n = filled["worker"], want
    again = outcome_of(q.start_with_results, lambda i, d: d, 1)
    assert_outcome(again, Raises(TypeError, ALREADY_STARTED))
    threads = 1 if mode == 0 else n
    if threads == 0:
        assert_outcome(
            outcome_of(q.push, b"x"),
            Raises(TypeError, DISCONNECTED),
        )
        assert_outcome(
            bounded(q.get_blocking),
            Raises(TypeError, NO_WORKER),
        )
        return
    q.push(b"after")
    if sig is START:
        wait_for(lambda: q.total_processed() == 2)
        assert (q.total_errors(), q.active_workers(), q.get()) == (0, 0, None)
        return
    results = sorted((bounded(q.get_blocking) for _ in range(2)), key=lambda r: r.id)
    for r, (item_id, data) in zip(results, [(1, b"before"), (2, b"after")]):
        assert r.id == item_id
        kind, value = expected_call(worker, item_id, data)
        if kind == "ok":
            assert (r.error, r.result) == (None, value)
        else:
            assert (r.error, r.result) == (value, b"")
    wait_for(lambda: q.total_processed() == 2)
    errors = sum(r.is_error() for r in results)
    assert (q.total_errors(), q.active_workers()) == (errors, 0)


# ---- running the properties -------------------------------------------------------

PROPERTIES = [
    "check_returned_values",
    "check_constructor",
    "check_set_mode",
    "check_push",
    "check_noarg_methods",
    "check_value_classes_refuse_construction",
    "check_start",
]


def _child_main(name):
    faulthandler.enable()
    faulthandler.dump_traceback_later(CHILD_TIMEOUT - 10, exit=True)
    globals()[name]()
    sys.stdout.write("property held\n")
    sys.stdout.flush()


@pytest.mark.parametrize("name", PROPERTIES)
def test_property(name):
    proc = run_child(
        f"import test_fuzz\ntest_fuzz._child_main({name!r})\n", timeout=CHILD_TIMEOUT, cwd=HERE
    )
    out = proc.stdout.decode(errors="replace") + proc.stderr.decode(errors="replace")
    assert proc.returncode == 0, f"{name} failed (exit status {proc.returncode}):\n{out[-8000:]}"
    assert "property held" in out
