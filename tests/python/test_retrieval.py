"""Result retrieval: get and get_blocking, a get_blocking that nothing can
answer, and waits interrupted by signal handlers."""

import threading
import time

import pytest

from brask_queue import PARALLEL, SEQUENTIAL, PyAsyncQueue
from procutil import BOUND, Blocker, Call, drain, run_child

NO_WORKER = "Failed to receive result: no running worker can produce a result"
SETTLE = 0.2


def borrowed(q):
    """True while some call holds a borrow of q across a wait (a push or a
    get_blocking waiting with the interpreter lock released). q must be
    started already, so that a free q answers "Queue already started"."""
    try:
        q.start_with_results(lambda i, d: d, 1)
    except RuntimeError as e:
        assert e.args == ("Already borrowed",)
        return True
    except TypeError as e:
        assert e.args == ("Queue already started",)
        return False
    pytest.fail("a started queue accepted another start")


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


def test_get_returns_each_result_once_then_none(wait):
    q = PyAsyncQueue(PARALLEL)
    q.start_with_results(lambda i, d: d, 4)
    for i in range(1, 51):
        q.push(b"%d" % i)
    wait(lambda: q.total_processed() == 50)
    rs = [q.get() for _ in range(50)]
    assert sorted(r.id for r in rs) == list(range(1, 51))
    assert all(r.result == b"%d" % r.id for r in rs)
    assert q.get() is None
    assert q.get() is None


@pytest.mark.parametrize("method", ["get", "get_blocking"])
def test_sequential_results_come_in_push_order(wait, method):
    q = PyAsyncQueue(SEQUENTIAL)
    q.start_with_results(lambda i, d: d, 4)
    # As many as the result channel holds: nobody takes any while pushing.
    for i in range(1, 129):
        q.push(b"%d" % i)
    if method == "get":
        wait(lambda: q.total_processed() == 128)
        rs = [q.get() for _ in range(128)]
    else:
        rs = drain(q, 128)
    assert [r.id for r in rs] == list(range(1, 129))
    assert [r.result for r in rs] == [b"%d" % i for i in range(1, 129)]


def test_parallel_results_come_in_the_order_they_were_sent(wait):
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


def test_get_blocking_returns_waiting_results_oldest_first(wait):
    q = PyAsyncQueue(SEQUENTIAL)
    q.start_with_results(lambda i, d: d, 1)
    for data in (b"a", b"b", b"c"):
        q.push(data)
    wait(lambda: q.total_processed() == 3)
    assert [(r.id, r.result) for r in drain(q, 3)] == [(1, b"a"), (2, b"b"), (3, b"c")]


def test_get_blocking_waits_for_the_next_result(wait):
    q = PyAsyncQueue(SEQUENTIAL)
    worker = Blocker(result=b"done")
    q.start_with_results(worker, 1)
    q.push(b"x")
    try:
        waiter = Call(q.get_blocking)
        wait(lambda: borrowed(q))
        wait(lambda: worker.in_progress == 1)
        time.sleep(SETTLE)
        assert not waiter.done()
    finally:
        worker.release()
    r = waiter.join()
    assert (r.id, r.result) == (1, b"done")


def test_workers_make_progress_during_the_wait(wait):
    # The waiting thread must let go of the interpreter lock: the worker
    # needs it for every item.
    q = PyAsyncQueue(SEQUENTIAL)
    q.start_with_results(lambda i, d: d * 2, 1)
    threading.Timer(SETTLE, q.push, (b"ab",)).start()
    r = Call(q.get_blocking).join()
    assert (r.id, r.result) == (1, b"abab")


def test_two_waiting_threads_each_get_one_result(wait):
    q = PyAsyncQueue(PARALLEL)
    worker = Blocker()
    q.start_with_results(worker, 2)
    try:
        waiters = [Call(q.get_blocking) for _ in range(2)]
        q.push(b"1")
        q.push(b"2")
        wait(lambda: worker.in_progress == 2)
    finally:
        worker.release()
    ids = sorted(w.join().id for w in waiters)
    assert ids == [1, 2]
    assert q.get() is None


def test_competing_callers_receive_each_result_exactly_once(wait):
    q = PyAsyncQueue(PARALLEL)
    q.start_with_results(lambda i, d: d, 3)
    per_thread = 100
    got = [[] for _ in range(4)]

    def take(k):
        for n in range(per_thread):
            if k == 0 and n % 2:
                r = None
                while r is None:  # get() competes with the waiting callers
                    r = q.get()
                    if r is None:
                        time.sleep(0.0005)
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
def test_start_is_refused_while_get_blocking_waits(wait, refused):
    q = PyAsyncQueue(SEQUENTIAL)
    worker = Blocker(result=b"mine")
    q.start_with_results(worker, 1)
    q.push(b"x")
    try:
        waiter = Call(q.get_blocking)
        wait(lambda: borrowed(q))
        with pytest.raises(RuntimeError) as e:
            getattr(q, refused)(lambda i, d: b"intruder", 1)
        assert e.value.args == ("Already borrowed",)
        # Shared callers are not refused meanwhile.
        q.push(b"y")
        assert q.get() is None
        assert q.get_stats().total_pushed == 2
        assert q.total_pushed() == 2
        assert not waiter.done()
    finally:
        worker.release()
    r = waiter.join()
    assert (r.id, r.result) == (1, b"mine")
    r = Call(q.get_blocking).join()  # the channel was not replaced
    assert (r.id, r.result) == (2, b"mine")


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


def test_waiting_results_are_returned_before_the_failure(wait, internal_failure):
    q = PyAsyncQueue(SEQUENTIAL)

    def worker(item_id, data):
        if item_id == 3:
            raise internal_failure("this thread must end")
        return data

    q.start_with_results(worker, 1)
    for data in (b"a", b"b", b"c", b"d"):
        q.push(data)
    wait(lambda: q.total_processed() == 2)
    assert [(r.id, r.result) for r in drain(q, 2)] == [(1, b"a"), (2, b"b")]
    with pytest.raises(TypeError) as e:
        Call(q.get_blocking).join()
    assert e.value.args == (NO_WORKER,)
    # The item that ended the thread is lost and stays counted as active.
    assert (q.total_processed(), q.total_errors(), q.active_workers()) == (2, 0, 1)


def test_wait_under_way_ends_when_the_last_producer_ends(wait, internal_failure):
    q = PyAsyncQueue(PARALLEL)
    gates = {1: threading.Event(), 2: threading.Event()}
    entered = []

    def worker(item_id, data):
        entered.append(item_id)
        gates[item_id].wait(BOUND)
        raise internal_failure("end of thread %d" % item_id)

    q.start_with_results(worker, 2)
    try:
        q.push(b"1")
        q.push(b"2")
        wait(lambda: sorted(entered) == [1, 2])
        waiter = Call(q.get_blocking)
        wait(lambda: borrowed(q))
        gates[1].set()
        time.sleep(SETTLE)
        assert not waiter.done()  # one producer is still alive
    finally:
        gates[1].set()
        gates[2].set()
    with pytest.raises(TypeError) as e:
        waiter.join()
    assert e.value.args == (NO_WORKER,)


# ---- interrupted waits -----------------------------------------------------------------

INTERRUPT_SCRIPT = """
import os, signal, threading, time
from brask_queue import PyAsyncQueue

OP, HANDLER = {op!r}, {handler!r}
q = PyAsyncQueue(0, 1)
go, handled = threading.Event(), threading.Event()
seen = []

def worker(item_id, data):
    seen.append(item_id)
    go.wait(30)
    return data

def handler(signum, frame):
    handled.set()
    if HANDLER == "raise-other":
        raise ValueError("from the handler")
    if HANDLER == "produce-then-raise":
        # What the wait was waiting for comes about before the handler
        # raises; the interrupted call must not have consumed it.
        go.set()
        wait_for(lambda: q.total_processed() == (2 if OP == "push" else 1))
        raise KeyboardInterrupt
    # "return": the wait goes on

if HANDLER != "default":
    signal.signal(signal.SIGINT, handler)

def borrowed():
    try:
        q.start(worker, 1)
    except RuntimeError:
        return True
    except TypeError:
        return False

def interrupter():
    wait_for(borrowed)
    os.kill(os.getpid(), signal.SIGINT)
    if HANDLER == "return":
        handled.wait(30)
        time.sleep(0.1)
        go.set()

if OP == "push":
    q.start(worker, 1)
    q.push(b"1")  # taken by the worker, which holds on to it
    wait_for(lambda: seen == [1])
    q.push(b"2")  # fills the buffer
else:
    q.start_with_results(worker, 1)
    q.push(b"1")

threading.Thread(target=interrupter, daemon=True).start()
try:
    if OP == "push":
        q.push(b"3")
    else:
        r = q.get_blocking()
        print("returned", r.id)
except BaseException as e:
    print("raised", type(e).__name__)
go.set()
if OP == "push":
    if HANDLER != "return":
        q.push(b"4")
    wait_for(lambda: q.total_processed() == 3)
    print("seen", seen, "pushed", q.total_pushed())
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
        q = PyAsyncQueue(0)
        go, retrying = threading.Event(), threading.Event()
        q.start_with_results(lambda i, d: go.wait(30) and d, 1)
        q.push(b"late")
        def borrowed():
            try:
                q.start(None, 1)
            except RuntimeError:
                return True
            except TypeError:
                return False
        def interrupter():
            wait_for(borrowed)
            os.kill(os.getpid(), signal.SIGINT)
            retrying.wait(30)
            wait_for(borrowed)
            go.set()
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
