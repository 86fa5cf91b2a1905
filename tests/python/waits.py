"""The one bound on every wait of the tests, the waits themselves, and probes
of what a queue or a thread is doing meanwhile.

Everything that can block takes a bound, so a fault fails a test instead of
hanging the suite. Child interpreters import this module too (the tests'
folder is on their import path), on every CPython from 3.8 on: nothing here
imports pytest or brask_queue.
"""

import os
import sys
import threading
import time

from texts import ALREADY_BORROWED, ALREADY_STARTED

# tools/sanitize-extension.sh sets this for its run of the suite (and the
# interpreters the tests start inherit it).
UNDER_SANITIZER = bool(os.environ.get("BRASK_UNDER_SANITIZER"))

# Seconds: how long any single wait of the tests may take (a worker's call, a
# result, a thread's end, one step of a child). Far beyond what a healthy run
# needs on a loaded two-core machine; reaching it means something hung. It
# also outlasts the stalls of a shared virtual machine, whose CPUs have stood
# still for 49-94 s at a time (the kernel's "workqueue lockup" reports). The
# sanitizers slow everything down several times over, so their run allows
# longer. Waits made of several such steps (a whole child interpreter) take a
# multiple of it.
BOUND = 180.0 if UNDER_SANITIZER else 120.0


def fail(message):
    """Fails the running test, or, in a child interpreter, the child."""
    pytest = sys.modules.get("pytest")
    if pytest is not None:
        pytest.fail(message)
    raise AssertionError(message)


# ---- bounded waits and helper threads ---------------------------------------------


def poll(predicate, timeout=BOUND, interval=0.002):
    """Calls predicate() every `interval` seconds until it returns something
    true, and returns that; None if `timeout` seconds pass first (it is
    called at least once, however small the timeout)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(interval)


def wait_for(predicate, timeout=BOUND, interval=0.002, describe=None):
    """Polls predicate() as poll() does and returns what it returned; fails
    after `timeout` seconds, saying describe() when that is given."""
    value = poll(predicate, timeout, interval)
    if not value:
        fail(describe() if describe else f"condition not reached within {timeout} s")
    return value


class Call:
    """Runs fn(*args) on a daemon helper thread at once; join() returns what
    it returned or raises what it raised."""

    def __init__(self, fn, *args):
        self._fn = fn
        self._args = args
        self._value = None
        self._error = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        try:
            self._value = self._fn(*self._args)
        except BaseException as e:  # handed to join()
            self._error = e

    def done(self):
        return not self._thread.is_alive()

    def parked(self):
        """True while the call sleeps in the kernel (see parked())."""
        return parked(self._thread.native_id)

    def join(self, timeout=BOUND):
        """The call's value; fails the test if it runs past `timeout` s."""
        self._thread.join(timeout)
        if self._thread.is_alive():
            fail(f"{self._fn!r} did not return within {timeout} s")
        if self._error is not None:
            raise self._error
        return self._value


def bounded(fn, *args, timeout=BOUND):
    """fn(*args), on a helper thread so that a call that should not wait
    cannot hang the test."""
    return Call(fn, *args).join(timeout)


def drain(queue, n):
    """Takes n results with get_blocking, each bounded."""
    return [Call(queue.get_blocking).join() for _ in range(n)]


# ---- probes ---------------------------------------------------------------------


def borrowed(queue):
    """True while some call holds a borrow of `queue` across a wait (a push or a
    get_blocking that waits with the interpreter lock released). The queue must
    be started, so that a start that is not refused for the borrow is refused
    as a second start and changes nothing."""
    try:
        queue.start(None, 1)
    except RuntimeError as e:
        assert e.args == (ALREADY_BORROWED,), e.args
        return True
    except TypeError as e:
        assert e.args == (ALREADY_STARTED,), e.args
        return False
    fail("a started queue accepted another start")


def native_threads():
    """Threads of this process, native ones included (threading sees only its own)."""
    return len(os.listdir("/proc/self/task"))


def thread_ids():
    """Kernel ids of this process's threads."""
    return {int(t) for t in os.listdir("/proc/self/task")}


def parked(native_id):
    """True while thread `native_id` of this process sleeps in the kernel on a
    futex: a waiting channel, event or lock, not a thread that runs or spins.

    That a waiter is parked is what makes its wake-up worth testing: one that
    has not got there yet finds the change on its own."""
    task = f"/proc/self/task/{native_id}"
    try:
        with open(task + "/stat") as f:
            state = f.read().rpartition(")")[2].split()[0]
        with open(task + "/wchan") as f:
            wchan = f.read()
    except OSError:  # the thread has ended
        return False
    # wchan reads "0" where the kernel does not say; the state alone then.
    return state == "S" and ("futex" in wchan or wchan in ("", "0"))
