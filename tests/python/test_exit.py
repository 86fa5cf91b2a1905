"""Interpreter exit while worker threads exist, on every CPython found.

Each state runs in fresh child processes (BRASK_EXIT_RUNS of them, default 3,
run side by side). The child must end promptly with the status it asked for
and write nothing to standard error: no fatal error, no abort, no
"terminate called", no crash.

The interpreters are those of interpreters.interpreters(): every CPython found (each
learns at its first test whether it can import the package under test), or,
with BRASK_OTHER_PYTHONS=0, only the one running the tests.
"""

import os
import textwrap

import pytest

from children import finish_child, run_child, spawn_child
from interpreters import interpreters
from waits import BOUND

RUNS = int(os.environ.get("BRASK_EXIT_RUNS", "3"))
# Far beyond a prompt exit; reaching it means the child hung.
EXIT_BOUND = BOUND * 2

PYTHONS = interpreters()

COMMON = """
import os, sys, threading, time
from waits import borrowed, wait_for
from workers import Blocker, blocked_queue
from brask_queue import PyAsyncQueue

def feed_for_ever(q, data=b"x"):
    while True:
        q.push(data)
"""

STATES = {
    "not-started-items-buffered": """
        q = PyAsyncQueue(1, 8)
        for _ in range(8):
            q.push(b"x")
    """,
    "idle-workers": """
        q = PyAsyncQueue(1)
        q.start(lambda i, d: None, 3)
        r = PyAsyncQueue(1)
        r.start_with_results(lambda i, d: d, 3)
        r.push(b"x")
        r.get_blocking()
        wait_for(lambda: r.total_processed() == 1)
    """,
    "inside-callable-holding-the-lock": """
        entered = threading.Semaphore(0)
        def spin(i, d):
            entered.release()
            while True:
                pass
        q = PyAsyncQueue(1)
        q.start(spin, 2)
        q.push(b"a")
        q.push(b"b")
        entered.acquire(timeout=30)
        entered.acquire(timeout=30)
    """,
    "inside-callable-sleeping": """
        entered = threading.Event()
        def sleeper(i, d):
            entered.set()
            time.sleep(600)
        q = PyAsyncQueue(0)
        q.start_with_results(sleeper, 1)
        q.push(b"a")
        wait_for(entered.is_set)
    """,
    "inside-callable-waking-often": """
        # Every wake-up retakes the interpreter lock, one of them while the
        # interpreter is finalising.
        entered = threading.Event()
        def napper(i, d):
            entered.set()
            while True:
                time.sleep(0.001)
        q = PyAsyncQueue(1)
        q.start_with_results(napper, 3)
        for _ in range(3):
            q.push(b"a")
        wait_for(lambda: q.active_workers() == 3)
        wait_for(entered.is_set)
    """,
    "waiting-for-the-lock": """
        # The main thread keeps the interpreter lock to the end, so the
        # workers, each with an item, are all queued up for it.
        q = PyAsyncQueue(1)
        q.start(lambda i, d: None, 4)
        sys.setswitchinterval(30.0)
        for _ in range(64):
            q.push(b"x")
        t = time.perf_counter()
        while time.perf_counter() - t < 0.05:
            pass
    """,
    "items-buffered-worker-blocked": """
        q = PyAsyncQueue(1)
        q.start(Blocker(), 2)
        for _ in range(100):
            q.push(b"x")
        wait_for(lambda: q.active_workers() == 2)
    """,
    "results-unfetched": """
        q = PyAsyncQueue(0)
        q.start_with_results(lambda i, d: d, 1)
        for _ in range(200):
            q.push(b"x")
        wait_for(lambda: q.total_processed() == 128)
    """,
    "after-del-while-draining": """
        def slow(i, d):
            time.sleep(0.001)
            return d
        q = PyAsyncQueue(1)
        q.start_with_results(slow, 2)
        for _ in range(100):
            q.push(b"x")
        wait_for(lambda: q.total_processed() > 0)
        del q
    """,
    "daemon-thread-feeding": """
        q = PyAsyncQueue(1, 16)
        q.start(lambda i, d: None, 2)
        threading.Thread(target=feed_for_ever, args=(q,), daemon=True).start()
        wait_for(lambda: q.total_processed() > 2000)
    """,
    "daemon-thread-feeding-large-items": """
        # A large item is copied with the interpreter lock given up: the
        # feeding thread is ended as it takes the lock back after a copy.
        q = PyAsyncQueue(1, 16)
        q.start(lambda i, d: None, 2)
        item = b"x" * (256 << 10)
        threading.Thread(target=feed_for_ever, args=(q, item), daemon=True).start()
        wait_for(lambda: q.total_processed() > 200)
    """,
    "in-full-flow": """
        q = PyAsyncQueue(1, 16)
        q.start_with_results(lambda i, d: d, 4)
        def take():
            while True:
                q.get_blocking()
        threading.Thread(target=feed_for_ever, args=(q,), daemon=True).start()
        threading.Thread(target=take, daemon=True).start()
        wait_for(lambda: q.total_processed() > 2000)
    """,
    "daemon-thread-in-get-blocking": """
        worker = Blocker()
        q = PyAsyncQueue(0)
        q.start_with_results(worker, 1)
        q.push(b"x")
        threading.Thread(target=q.get_blocking, daemon=True).start()
        wait_for(lambda: borrowed(q) and worker.count() == 1)
    """,
    "daemon-thread-in-push": """
        q, worker = blocked_queue(1)  # the worker holds item 1, item 2 fills the buffer
        threading.Thread(target=q.push, args=(b"3",), daemon=True).start()
        wait_for(lambda: borrowed(q))
    """,
}

EXITS = {
    "end-of-program": ("", 0),
    "sys-exit-7": ("sys.exit(7)", 7),
    "sys-exit-0": ("sys.exit(0)", 0),
}


def script(state, exit_code):
    return (
        textwrap.dedent(COMMON)
        + textwrap.dedent(STATES[state])
        + 'print("ready", flush=True)\n'
        + exit_code
        + "\n"
    )


@pytest.mark.parametrize("python", PYTHONS, ids=repr)
@pytest.mark.parametrize("exit_name", list(EXITS))
@pytest.mark.parametrize("state", list(STATES))
def test_exit_is_prompt_clean_and_keeps_the_status(python, state, exit_name):
    exit_code, status = EXITS[exit_name]
    code = script(state, exit_code)
    children = [spawn_child(code, python) for _ in range(RUNS)]
    outcomes = []
    try:
        for child in children:
            returncode, out, err = finish_child(child, EXIT_BOUND)
            outcomes.append(("hung" if returncode is None else returncode, out, err))
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    expected = (status, b"ready\n", b"")
    bad = [o for o in outcomes if o != expected]
    assert bad == [], f"{len(bad)} of {RUNS} runs went wrong, e.g. {bad[0]!r}"


# ---- waits in exit handlers that run after brask_queue's own ------------------------
#
# An atexit handler registered before `import brask_queue` runs after the
# gate has closed: no worker calls the callable any more, so a wait for a
# result or for room could never end. On the thread that runs the exit
# handlers such a wait ends at once; threads still waiting elsewhere (the
# daemon thread below) keep waiting quietly until the process ends.

HANDLER_PRELUDE = """
import atexit, sys, threading
from waits import borrowed, wait_for
from workers import Held, blocked_queue  # none imports brask_queue yet
def at_exit():
    try:
        handler()
    except (TypeError, RuntimeError) as e:
        print(type(e).__name__ + ":", e)
atexit.register(at_exit)  # before the import: it runs after the gate closed
from brask_queue import PyAsyncQueue, WorkQueue
"""

HANDLER_WAITS = {
    "get-blocking-idle-workers": (
        """
        q = PyAsyncQueue(1)
        q.start_with_results(lambda i, d: d, 2)
        threading.Thread(target=q.get_blocking, daemon=True).start()
        wait_for(lambda: borrowed(q))
        def handler():
            q.get_blocking()
        """,
        "TypeError: Failed to receive result: no running worker can produce a result\n",
    ),
    "get-blocking-takes-waiting-results-first": (
        """
        q = PyAsyncQueue(1)
        q.start_with_results(lambda i, d: d.upper(), 1)
        q.push(b"a")
        q.push(b"b")
        wait_for(lambda: q.total_processed() == 2)
        def handler():
            for _ in range(3):
                print(q.get_blocking().result)
        """,
        "b'A'\nb'B'\nTypeError: Failed to receive result: no running worker can produce a result\n",
    ),
    "push-into-a-full-queue": (
        """
        q, worker = blocked_queue(1)  # the worker holds item 1, item 2 fills the buffer
        def handler():
            q.push(b"3")
        """,
        "TypeError: Failed to send item: the interpreter is exiting\n",
    ),
    "work-queue-get-takes-waiting-results-first": (
        """
        q = WorkQueue(lambda d: d.upper(), 1)
        q.submit(b"a")
        q.submit(b"b")
        wait_for(lambda: q.stats().processed == 2)
        def handler():
            for _ in range(3):
                print(q.get().result)
        """,
        "b'A'\nb'B'\nRuntimeError: Failed to receive result: no running worker can produce a "
        "result\n",
    ),
    "work-queue-submit-into-a-full-queue": (
        """
        worker = Held()
        q = WorkQueue(worker, 1, buffer_size=1, results=False)
        q.submit(b"1")
        # Inside the callable, not only counted active: a worker still on its
        # way in when the gate closes never calls it, and the buffer it
        # should keep full may have room again.
        wait_for(lambda: worker.count() == 1)
        q.submit(b"2")  # the buffer is full now
        def handler():
            q.submit(b"3")
        """,
        "RuntimeError: Failed to send item: the interpreter is exiting\n",
    ),
    "work-queue-close-and-join": (
        """
        q = WorkQueue(lambda d: d, 3)
        q.submit(b"a")
        wait_for(lambda: q.stats().processed == 1)
        def handler():
            q.close()
            q.join()  # idle workers end once the queue is closed, exit or not
            print([r.result for r in q])
        """,
        "[b'a']\n",
    ),
}


@pytest.mark.parametrize("python", PYTHONS, ids=repr)
@pytest.mark.parametrize("case", list(HANDLER_WAITS))
def test_wait_in_a_later_exit_handler_ends_at_once(python, case):
    setup, printed = HANDLER_WAITS[case]
    code = (
        textwrap.dedent(HANDLER_PRELUDE)
        + textwrap.dedent(setup)
        + 'print("ready", flush=True)\nsys.exit(5)\n'
    )
    out = run_child(code, timeout=EXIT_BOUND, python=python)
    assert (out.returncode, out.stdout.decode(), out.stderr) == (5, "ready\n" + printed, b"")
