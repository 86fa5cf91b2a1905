"""A process that forks while worker threads exist.

The child has none of the parent's threads, but it has copies of their
queues and locks. It must exit normally (atexit, module teardown, the queue's
destruction) without hanging or crashing, with the status it chose, and it
can still use brask_queue on queues of its own. The parent's queue keeps
working.

A queue whose workers started before the fork has none in the child: every
wait of it (for room, for a result, for the workers' end) fails there at
once, and what needs no worker still answers.

Each case runs in a fresh interpreter; its children are waited for with a
deadline and killed if they overstay it.
"""

import json

import pytest

from children import run_child
from waits import BOUND, UNDER_SANITIZER

PRELUDE = r"""
import json, os, signal, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads, 3.12+
from brask_queue import PyAsyncQueue
from waits import BOUND, borrowed, poll, wait_for

def wait_child(pid):
    def reaped():
        done, status = os.waitpid(pid, os.WNOHANG)
        return (status,) if done else None

    got = poll(reaped, BOUND, interval=0.005)
    if got is None:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return "hung"
    (status,) = got
    if os.WIFSIGNALED(status):
        return "signal %d" % os.WTERMSIG(status)
    return os.WEXITSTATUS(status)

def child_uses_a_queue_of_its_own():
    fresh = PyAsyncQueue(1, 4)
    fresh.start_with_results(lambda i, d: d[::-1], 2)
    for k in range(8):
        fresh.push(b"ab%d" % k)
    got = sorted(fresh.get_blocking().result for _ in range(8))
    assert got == sorted(b"%dba" % k for k in range(8)), got

def fork_and_exit(code, child_work=None):
    pid = os.fork()
    if pid == 0:
        try:
            if child_work:
                child_work()
        except BaseException as e:
            sys.stderr.write("child failed: %r\n" % (e,))
            sys.stderr.flush()
            os._exit(99)
        sys.exit(code)  # the ordinary exit: atexit, teardown, queue destruction
    return wait_child(pid)
"""

CASES = {
    "idle-results-workers": r"""
q = PyAsyncQueue(1, 16)
q.start_with_results(lambda i, d: d, 3)
statuses = [fork_and_exit(n) for n in range(4)]
statuses.append(fork_and_exit(0, child_uses_a_queue_of_its_own))
q.push(b"after")
assert q.get_blocking().result == b"after"
""",
    "idle-fire-and-forget-workers": r"""
seen = []
q = PyAsyncQueue(1, 16)
q.start(lambda i, d: seen.append(i), 3)
statuses = [fork_and_exit(5), fork_and_exit(0, child_uses_a_queue_of_its_own)]
q.push(b"after")
wait_for(lambda: seen)
assert seen == [1], seen
""",
    "worker-inside-the-callable": r"""
inside = threading.Event()
release = threading.Event()
def work(i, d):
    inside.set()
    release.wait(BOUND)
    return d
q = PyAsyncQueue(1, 16)
q.start_with_results(work, 2)
q.push(b"held")
q.push(b"also held")
wait_for(inside.is_set)
statuses = [fork_and_exit(3), fork_and_exit(0, child_uses_a_queue_of_its_own)]
release.set()
assert sorted(q.get_blocking().result for _ in range(2)) == [b"also held", b"held"]
""",
    "items-buffered-and-results-unfetched": r"""
release = threading.Event()
q = PyAsyncQueue(0, 64)
q.start_with_results(lambda i, d: (release.wait(BOUND), d)[1], 1)
for k in range(40):
    q.push(b"%d" % k)
def child():
    # Its copy of the queue goes away with items buffered and nobody to run them.
    global q
    del q
statuses = [fork_and_exit(0, child), fork_and_exit(4)]
release.set()
got = [q.get_blocking().id for _ in range(40)]
assert got == list(range(1, 41)), got
""",
    "get-blocking-waits-in-another-thread": r"""
release = threading.Event()
q = PyAsyncQueue(1, 16)
q.start_with_results(lambda i, d: (release.wait(BOUND), d)[1], 2)
box = []
t = threading.Thread(target=lambda: box.append(q.get_blocking()))
t.start()
wait_for(lambda: borrowed(q))  # the forks come while it waits
statuses = [fork_and_exit(0), fork_and_exit(6, child_uses_a_queue_of_its_own)]
q.push(b"x")
release.set()
t.join(BOUND)
assert box and box[0].result == b"x"
""",
    # Forks land at random points of a busy hand-over channel and of the
    # workers' error-line writes.
    "busy-workers-many-forks": r"""
stop = threading.Event()
def fail(i, d):
    raise ValueError("expected")
busy = PyAsyncQueue(1, 0)
busy.start(fail, 3)
results = PyAsyncQueue(1, 0)
results.start_with_results(lambda i, d: d, 3)
def feed(q):
    while not stop.is_set():
        q.push(b"x")
def drain():
    while not stop.is_set() or results.get() is not None:
        results.get()
feeders = [threading.Thread(target=feed, args=(busy,)), threading.Thread(target=feed, args=(results,)),
           threading.Thread(target=drain)]
for t in feeders:
    t.start()
wait_for(lambda: busy.total_processed() > 100 and results.total_processed() > 100)
statuses = []
for n in range(30):
    statuses.append(fork_and_exit(n % 3, child_uses_a_queue_of_its_own if n % 5 == 0 else None))
stop.set()
for t in feeders:
    t.join(BOUND)
    assert not t.is_alive()
""",
}

EXPECTED = {
    "idle-results-workers": [0, 1, 2, 3, 0],
    "idle-fire-and-forget-workers": [5, 0],
    "worker-inside-the-callable": [3, 0],
    "items-buffered-and-results-unfetched": [0, 4],
    "get-blocking-waits-in-another-thread": [0, 6],
    "busy-workers-many-forks": [n % 3 for n in range(30)],
}


@pytest.mark.skipif(
    UNDER_SANITIZER,
    reason="the sanitizer runtime's allocator lock is not fork-safe: a child can hang inside it",
)
@pytest.mark.parametrize("case", sorted(CASES))
def test_child_of_a_fork_exits_cleanly(case):
    code = PRELUDE + CASES[case] + "\nprint(json.dumps(statuses))\n"
    proc = run_child(code, timeout=BOUND * 4)
    err = proc.stderr.decode(errors="replace")
    assert proc.returncode == 0, err
    assert json.loads(proc.stdout) == EXPECTED[case]
    if case == "busy-workers-many-forks":
        # Only the parent's own failure lines, each whole.
        assert all(line == "Error in worker: ValueError: expected" for line in err.splitlines()), (
            err[-2000:]
        )
    else:
        assert err == ""


FORKED = (
    "cannot wait on a queue made before a fork: its workers are in the parent process; "
    "create new queues in the child"
)

# The parent's queue has one worker held inside the callable and its one
# buffer slot taken, so that in the child a submit finds no room and a get
# no result.
WORK_QUEUE_PRELUDE = r"""
import asyncio, queue
from brask_queue import ShutDown, WorkQueue
release = threading.Event()
def hold(data):
    release.wait(BOUND)
    return data
q = WorkQueue(hold, workers=1, buffer_size=1)
q.submit(b"running")
wait_for(lambda: q.stats().active == 1)
q.submit(b"buffered")

def refused(wait):
    def child():
        try:
            wait()
        except RuntimeError as e:
            assert str(e) == FORKED, str(e)
        else:
            raise AssertionError("the wait returned")
        # What needs no worker still answers, and a queue of the child's own works.
        try:
            q.get_nowait()
        except queue.Empty:
            pass
        try:
            q.submit(b"no room", block=False)
        except (queue.Full, ShutDown):
            pass
        assert q.stats().submitted >= 2
        with WorkQueue(lambda d: d[::-1], workers=2) as fresh:
            fresh.submit(b"ab")
            assert fresh.get(timeout=BOUND).result == b"ba"
    return child

def closed_then(wait):
    def run():
        q.close()
        wait()
    return run
"""

FORK_WAITS = {
    "get": "q.get",
    "get-with-timeout": "lambda: q.get(timeout=BOUND)",
    "iteration": "lambda: next(iter(q))",
    "submit-waiting-for-room": 'lambda: q.submit(b"x")',
    "submit-with-timeout": 'lambda: q.submit(b"x", timeout=BOUND)',
    "join": "closed_then(q.join)",
    "join-with-timeout": "closed_then(lambda: q.join(timeout=BOUND))",
    "get-async": "lambda: asyncio.run(q.get_async())",
}


@pytest.mark.skipif(
    UNDER_SANITIZER,
    reason="the sanitizer runtime's allocator lock is not fork-safe: a child can hang inside it",
)
@pytest.mark.parametrize("wait", sorted(FORK_WAITS))
def test_waits_of_a_work_queue_made_before_a_fork_fail_in_the_child(wait):
    code = (
        PRELUDE
        + "FORKED = %r\n" % FORKED
        + WORK_QUEUE_PRELUDE
        + "statuses = [fork_and_exit(0, refused(%s))]\n" % FORK_WAITS[wait]
        # The parent's queue is untouched by its children's refusals.
        + "release.set()\n"
        + "assert sorted(r.result for r in (q.get(timeout=BOUND), q.get(timeout=BOUND))) == "
        + "[b'buffered', b'running']\n"
        + "q.close(); q.join(timeout=BOUND)\n"
        + "print(json.dumps(statuses))\n"
    )
    proc = run_child(code, timeout=BOUND * 4)
    err = proc.stderr.decode(errors="replace")
    assert proc.returncode == 0, err
    assert (json.loads(proc.stdout), err) == ([0], "")


# The same parent queue for PyAsyncQueue: one worker held inside the
# callable, its one buffer slot taken. In the child, a wait that only those
# workers could end fails at once with the texts of a queue whose workers
# have all ended; a queue made before the fork but started in the child is
# the child's own.
ASYNC_QUEUE_PRELUDE = r"""
from texts import DISCONNECTED, NO_WORKER
release = threading.Event()
q = PyAsyncQueue(0, 1)
q.start_with_results(lambda i, d: (release.wait(BOUND), d)[1], 1)
q.push(b"running")
wait_for(lambda: q.active_workers() == 1)
q.push(b"buffered")
unstarted = PyAsyncQueue(1, 4)

def refused(wait, text):
    def child():
        try:
            wait()
        except TypeError as e:
            assert str(e) == text, str(e)
        else:
            raise AssertionError("the wait returned")
        assert q.get() is None and q.total_pushed() >= 2
        unstarted.start_with_results(lambda i, d: d[::-1], 2)
        unstarted.push(b"ab")
        assert unstarted.get_blocking().result == b"ba"
    return child
"""

# The wait, and the expected text, as expressions in the child.
ASYNC_FORK_WAITS = {
    "push-waiting-for-room": ('lambda: q.push(b"x")', "DISCONNECTED"),
    "get-blocking": ("q.get_blocking", "NO_WORKER"),
}


@pytest.mark.skipif(
    UNDER_SANITIZER,
    reason="the sanitizer runtime's allocator lock is not fork-safe: a child can hang inside it",
)
@pytest.mark.parametrize("wait", sorted(ASYNC_FORK_WAITS))
def test_waits_of_an_async_queue_started_before_a_fork_fail_in_the_child(wait):
    call, text = ASYNC_FORK_WAITS[wait]
    code = (
        PRELUDE
        + ASYNC_QUEUE_PRELUDE
        + "statuses = [fork_and_exit(0, refused(%s, %s))]\n" % (call, text)
        + "release.set()\n"
        + "assert sorted(q.get_blocking().result for _ in range(2)) == [b'buffered', b'running']\n"
        + "print(json.dumps(statuses))\n"
    )
    proc = run_child(code, timeout=BOUND * 4)
    err = proc.stderr.decode(errors="replace")
    assert proc.returncode == 0, err
    assert (json.loads(proc.stdout), err) == ([0], "")
