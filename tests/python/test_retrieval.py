"""Result retrieval: get and get_blocking, a get_blocking that nothing can
answer, and waits interrupted by signal handlers."""

import threading

import pytest

from brask_queue import PARALLEL, SEQUENTIAL, PyAsyncQueue
from children import run_child
from texts import ALREADY_BORROWED, NO_WORKER
from waits import BOUND, Call, borrowed, drain, thread_ids, wait_for
from workers import Blocker


@pytest.fixture(scope="module")
def internal_failure():
    """The internal-failure type, obtained the one way a user can meet it."""
    try:
        PyAsyncQueue(buffer_size=2**64 - 1)
    except BaseException as e:  # the type is what we want
        assert not isinstance(e, Exception)
        return type(e)
    pytest.fail("an impossible buffer size was accepted")


# ---- get ---------------------------------------------------------------------------


def test_get_on_a_new_queue_is_none_every_time():
    q = PyAsyncQueue()
    assert [q.get() for _ in range(5)] == [None] * 5


def test_get_returns_each_result_once_then_none():
    q = PyAsyncQueue(PARALLEL)
    q.start_with_results(lambda i, d: d, 4)
    for i in range(1, 51):
        q.push(b"%d" % i)
    wait_for(lambda: q.total_processed() == 50)
    rs = [q.get() for _ in range(50)]
    assert sorted(r.id for r in rs) == list(range(1, 51))
    assert all(r.result == b"%d" % r.id for r in rs)
    assert q.get() is None
    assert q.get() is None


@pytest.mark.parametrize("method", ["get", "get_blocking"])
def test_sequential_results_come_in_push_order(method):
    q = PyAsyncQueue(SEQUENTIAL)
    q.start_with_results(lambda i, d: d, 4)
    # As many as the result channel holds: nobody takes any while pushing.
    for i in range(1, 129):
        q.push(b"%d" % i)
    if method == "get":
        wait_for(lambda: q.total_processed() == 128)
        rs = [q.get() for _ in range(128)]
    else:
        rs = drain(q, 128)
    assert [r.id for r in rs] == list(range(1, 129))
    assert [r.result for r in rs] == [b"%d" % i for i in range(1, 129)]


def test_parallel_results_come_in_the_order_they_were_sent():
    q = PyAsyncQueue(PARALLEL)
    slow = threading.Event()

    def worker(item_id, data):
        if item_id == 1:
            slow.wait(BOUND)
        return data

    q.start_with_results(worker, 2)
    q.push(b"slow")
    q.push(b"fast")
    try:
        second = Call(q.get_blocking).join()
    finally:
        slow.set()
    first = Call(q.get_blocking).join()
    assert (second.id, second.result) == (2, b"fast")
    assert (first.id, first.result) == (1, b"slow")


def test_failed_items_come_back_like_any_other():
    q = PyAsyncQueue(SEQUENTIAL)

    def worker(item_id, data):
        if data == b"bad":
            raise ValueError("bad item")
        return data

    q.start_with_results(worker, 1)
    for data in (b"ok", b"bad", b"ok"):
        q.push(data)
    rs = drain(q, 3)
    assert [(r.id, r.is_error(), r.error, r.result) for r in rs] == [
        (1, False, None, b"ok"),
        (2, True, "Worker error: ValueError: bad item", b""),
        (3, False, None, b"ok"),
    ]


# ---- get_blocking ------------------------------------------------------------------


def test_get_blocking_returns_waiting_results_oldest_first():
    q = PyAsyncQueue(SEQUENTIAL)
    q.start_with_results(lambda i, d: d, 1)
    for data in (b"a", b"b", b"c"):
        q.push(data)
    wait_for(lambda: q.total_processed() == 3)
    assert [(r.id, r.result) for r in drain(q, 3)] == [(1, b"a"), (2, b"b"), (3, b"c")]


@pytest.fixture
def waiting_get():
    """A sequential result queue whose worker holds item 1 (and returns
    b"done" once released), and a get_blocking on a helper thread, asleep in
    its wait for that result. Yields (queue, worker, waiter)."""
    q = PyAsyncQueue(SEQUENTIAL)
    worker = Blocker(result=b"done")
    q.start_with_results(worker, 1)
    q.push(b"x")
    try:
        waiter = Call(q.get_blocking)
        wait_for(lambda: worker.in_progress == 1)
        wait_for(lambda: borrowed(q) and waiter.parked())
        yield q, worker, waiter
    finally:
        worker.release()


def test_get_blocking_waits_for_the_next_result(waiting_get):
    q, worker, waiter = waiting_get
    # Asleep in its wait, so that the result must wake it.
    assert not waiter.done()
    worker.release()
    r = waiter.join()
    assert (r.id, r.result) == (1, b"done")


def test_workers_make_progress_during_the_wait():
    # The waiting thread must let go of the interpreter lock: the worker
    # needs it for every item, and the item comes only once the wait is on.
    q = PyAsyncQueue(SEQUENTIAL)
    q.start_with_results(lambda i, d: d * 2, 1)
    waiter = Call(q.get_blocking)
    wait_for(lambda: borrowed(q) and waiter.parked())
    q.push(b"ab")
    r = waiter.join()
    assert (r.id, r.result) == (1, b"abab")


def test_two_waiting_threads_each_get_one_result():
    q = PyAsyncQueue(PARALLEL)
    worker = Blocker()
    q.start_with_results(worker, 2)
    try:
        waiters = [Call(q.get_blocking) for _ in range(2)]
        q.push(b"1")
        q.push(b"2")
        wait_for(lambda: worker.in_progress == 2)
    finally:
        worker.release()
    ids = sorted(w.join().id for w in waiters)
    assert ids == [1, 2]
    assert q.get() is None


def test_competing_callers_receive_each_result_exactly_once():
    q = PyAsyncQueue(PARALLEL)
    q.start_with_results(lambda i, d: d, 3)
    per_thread = 100
    got = [[] for _ in range(4)]

    def take(k):
        for n in range(per_thread):
            if k == 0 and n % 2:
                r = wait_for(q.get, interval=0.0005)  # get() competes with the waiting callers
            else:
                r = q.get_blocking()
            got[k].append(r.id)

    takers = [Call(take, k) for k in range(4)]
    for i in range(4 * per_thread):
        q.push(b"%d" % i)
    for t in takers:
        t.join()
    ids = sorted(i for g in got for i in g)
    assert ids == list(range(1, 4 * per_thread + 1))
    assert q.get() is None


@pytest.mark.parametrize("refused", ["start_with_results", "start"])
def test_start_is_refused_while_get_blocking_waits(waiting_get, refused):
    q, worker, waiter = waiting_get
    with pytest.raises(RuntimeError) as e:
        getattr(q, refused)(lambda i, d: b"intruder", 1)
    assert e.value.args == (ALREADY_BORROWED,)
    # Shared callers are not refused meanwhile.
    q.push(b"y")
    assert q.get() is None
    assert q.get_stats().total_pushed == 2
    assert q.total_pushed() == 2
    assert not waiter.done()
    worker.release()
    r = waiter.join()
    assert (r.id, r.result) == (1, b"done")
    r = Call(q.get_blocking).join()  # the channel was not replaced
    assert (r.id, r.result) == (2, b"done")


# ---- a get_blocking that nothing can answer -------------------------------------------


def never_started(q):
    pass


def never_started_with_items(q):
    q.push(b"a")


def fire_and_forget(q):
    q.start(lambda i, d: d, 2)
    q.push(b"a")


def fire_and_forget_busy(q):
    worker = Blocker()
    q.start(worker, 1)
    q.push(b"a")
    return worker


def results_without_threads(q):
    q.push(b"a")
    q.start_with_results(lambda i, d: d, 0)


@pytest.mark.parametrize(
    "setup",
    [
        never_started,
        never_started_with_items,
        fire_and_forget,
        fire_and_forget_busy,
        results_without_threads,
    ],
)
def test_get_blocking_with_no_producer_fails_at_once(setup):
    q = PyAsyncQueue(PARALLEL)
    worker = setup(q)
    try:
        for _ in range(2):
            with pytest.raises(TypeError) as e:
                Call(q.get_blocking).join()
            assert e.value.args == (NO_WORKER,)
        assert q.get() is None
    finally:
        if worker is not None:
            worker.release()


def test_waiting_results_are_returned_before_the_failure(internal_failure):
    q = PyAsyncQueue(SEQUENTIAL)

    def worker(item_id, data):
        if item_id == 3:
            raise internal_failure("this thread must end")
        return data

    q.start_with_results(worker, 1)
    for data in (b"a", b"b", b"c", b"d"):
        q.push(data)
    wait_for(lambda: q.total_processed() == 2)
    assert [(r.id, r.result) for r in drain(q, 2)] == [(1, b"a"), (2, b"b")]
    with pytest.raises(TypeError) as e:
        Call(q.get_blocking).join()
    assert e.value.args == (NO_WORKER,)
    # The item that ended the thread is lost and stays counted as active.
    assert (q.total_processed(), q.total_errors(), q.active_workers()) == (2, 0, 1)


def test_wait_under_way_ends_when_the_last_producer_ends(internal_failure):
    q = PyAsyncQueue(PARALLEL)
    gates = {1: threading.Event(), 2: threading.Event()}
    entered = {}  # item id -> the kernel id of the thread that took it

    def worker(item_id, data):
        entered[item_id] = threading.get_native_id()
        gates[item_id].wait(BOUND)
        raise internal_failure("end of thread %d" % item_id)

    q.start_with_results(worker, 2)
    try:
        q.push(b"1")
        q.push(b"2")
        wait_for(lambda: sorted(entered) == [1, 2])
        waiter = Call(q.get_blocking)
        wait_for(lambda: borrowed(q) and waiter.parked())
        gates[1].set()
        # The first producer's thread is gone; the waiter sleeps on, since
        # the other one is still alive.
        wait_for(lambda: entered[1] not in thread_ids() and waiter.parked())
        assert not waiter.done()
    finally:
        gates[1].set()
        gates[2].set()
    with pytest.raises(TypeError) as e:
        waiter.join()
    assert e.value.args == (NO_WORKER,)


# ---- interrupted waits -----------------------------------------------------------------

INTERRUPT_SCRIPT = """
import os, signal, threading
from brask_queue import PyAsyncQueue
from waits import BOUND, borrowed, parked, wait_for
from workers import Blocker, blocked_queue

OP, HANDLER = {op!r}, {handler!r}
main = threading.get_native_id()
handled = threading.Event()
if OP == "push":
    q, worker = blocked_queue(1)  # the worker holds item 1, item 2 fills the buffer
else:
    q, worker = PyAsyncQueue(0, 1), Blocker()
    q.start_with_results(worker, 1)
    q.push(b"1")

def handler(signum, frame):
    handled.set()
    if HANDLER == "raise-other":
        raise ValueError("from the handler")
    if HANDLER == "produce-then-raise":
        # What the wait was waiting for comes about before the handler
        # raises; the interrupted call must not have consumed it.
        worker.release()
        wait_for(lambda: q.total_processed() == (2 if OP == "push" else 1))
        raise KeyboardInterrupt
    # "return": the wait goes on

# The interpreter installs its own handler only where SIGINT was not ignored
# when it started: a child of a background shell inherits it ignored.
signal.signal(signal.SIGINT, signal.default_int_handler if HANDLER == "default" else handler)

def interrupter():
    # Inside the call, where a handler can only run from its wait. The probe
    # borrows the queue itself, so it waits until the main thread sleeps:
    # without an interpreter lock, a probe while that thread is on its way
    # into the call would make the call fail with "Already mutably borrowed".
    wait_for(lambda: parked(main) and borrowed(q))
    os.kill(os.getpid(), signal.SIGINT)
    if HANDLER == "return":
        handled.wait(BOUND)
        # Asleep in the wait again: what it waits for has to wake it.
        wait_for(lambda: parked(main))
        worker.release()

threading.Thread(target=interrupter, daemon=True).start()
try:
    if OP == "push":
        q.push(b"3")
    else:
        r = q.get_blocking()
        print("returned", r.id)
except BaseException as e:
    print("raised", type(e).__name__)
worker.release()
if OP == "push":
    if HANDLER != "return":
        q.push(b"4")
    wait_for(lambda: q.total_processed() == 3)
    print("seen", worker.ids(), "pushed", q.total_pushed())
else:
    wait_for(lambda: q.total_processed() == 1)
    r = q.get()
    print("left", None if r is None else r.id, q.get())
"""


@pytest.mark.parametrize(
    "op, handler, expected",
    [
        ("push", "default", "raised KeyboardInterrupt\nseen [1, 2, 4] pushed 4\n"),
        ("push", "raise-other", "raised ValueError\nseen [1, 2, 4] pushed 4\n"),
        ("push", "produce-then-raise", "raised KeyboardInterrupt\nseen [1, 2, 4] pushed 4\n"),
        ("push", "return", "seen [1, 2, 3] pushed 3\n"),
        ("get_blocking", "default", "raised KeyboardInterrupt\nleft 1 None\n"),
        ("get_blocking", "raise-other", "raised ValueError\nleft 1 None\n"),
        ("get_blocking", "produce-then-raise", "raised KeyboardInterrupt\nleft 1 None\n"),
        ("get_blocking", "return", "returned 1\nleft None None\n"),
    ],
)
def test_signal_handlers_run_during_waits(op, handler, expected):
    out = run_child(INTERRUPT_SCRIPT.format(op=op, handler=handler), timeout=BOUND * 3)
    assert (out.returncode, out.stdout.decode(), out.stderr) == (0, expected, b"")


def test_interrupted_get_blocking_can_be_retried():
    out = run_child(
        """
        import os, signal, threading
        from brask_queue import PyAsyncQueue
        from waits import borrowed, wait_for
        from workers import Blocker
        # Not left to what the child inherits (see INTERRUPT_SCRIPT).
        signal.signal(signal.SIGINT, signal.default_int_handler)
        q = PyAsyncQueue(0)
        worker, retrying = Blocker(b"late"), threading.Event()
        q.start_with_results(worker, 1)
        q.push(b"x")
        def interrupter():
            wait_for(lambda: borrowed(q))
            os.kill(os.getpid(), signal.SIGINT)
            wait_for(retrying.is_set)
            wait_for(lambda: borrowed(q))
            worker.release()
        threading.Thread(target=interrupter, daemon=True).start()
        try:
            q.get_blocking()
        except KeyboardInterrupt:
            print("interrupted")
        retrying.set()
        r = q.get_blocking()
        print(r.id, r.result, r.error)
        """,
        timeout=BOUND * 3,
    )
    assert (out.returncode, out.stdout, out.stderr) == (0, b"interrupted\n1 b'late' None\n", b"")
