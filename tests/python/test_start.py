"""Fire-and-forget processing: start(worker, num_workers), and the thread
counts and start refusals that start and start_with_results share."""

import json
import os
import textwrap
import threading

import pytest

from arguments import case_id
from brask_queue import PARALLEL, SEQUENTIAL, PyAsyncQueue
from children import run_child
from texts import ALREADY_STARTED, DISCONNECTED, EXCEPTION_TEXTS
from waits import BOUND, UNDER_SANITIZER, thread_ids, wait_for
from workers import Blocker, Recorder

START_KINDS = ["start", "start_with_results"]


def starter(queue, kind):
    """The bound start method: kind is "start" or "start_with_results"."""
    return getattr(queue, kind)


def started_threads(start, *args):
    """Kernel ids of the threads that start(*args) made: the queue spawns its
    worker threads before start returns, and none of them ends while it
    waits for an item or sits in a call."""
    before = thread_ids()
    assert start(*args) is None
    return thread_ids() - before


def processed(q, n):
    return lambda: q.total_processed() == n


# ---- thread counts -------------------------------------------------------------------


@pytest.mark.parametrize("kind", START_KINDS)
@pytest.mark.parametrize(
    "mode, num_workers, threads",
    [
        (SEQUENTIAL, 4, 1),
        (SEQUENTIAL, 0, 1),  # the count is not consulted at all
        (SEQUENTIAL, 1, 1),
        (PARALLEL, 1, 1),
        (PARALLEL, 3, 3),
    ],
)
def test_concurrent_calls_match_thread_count(kind, mode, num_workers, threads):
    q = PyAsyncQueue(mode)
    worker = Blocker()
    pushed = threads + 2
    try:
        spawned = started_threads(starter(q, kind), worker, num_workers)
        assert len(spawned) == threads
        for i in range(pushed):
            q.push(b"%d" % i)
        wait_for(lambda: worker.in_progress == threads and q.active_workers() == threads)
        # Every thread of the queue is inside a call: none is left to take
        # one of the items still buffered.
        assert set(worker.native_ids) == spawned
        assert worker.in_progress == threads
        assert q.active_workers() == threads
        assert len(worker.calls) == threads
    finally:
        worker.release()
    wait_for(processed(q, pushed))
    assert worker.max_in_progress == threads
    assert len(worker.threads) == threads
    assert q.active_workers() == 0


@pytest.mark.parametrize("kind", START_KINDS)
def test_mode_is_read_when_processing_starts(kind):
    q = PyAsyncQueue(PARALLEL)
    q.set_mode(SEQUENTIAL)
    worker = Blocker()
    try:
        spawned = started_threads(starter(q, kind), worker, 3)
        q.set_mode(PARALLEL)  # too late to matter
        assert len(spawned) == 1
        for _ in range(3):
            q.push(b"x")
        wait_for(lambda: worker.in_progress == 1)
        assert set(worker.native_ids) == spawned
    finally:
        worker.release()
    wait_for(processed(q, 3))
    assert worker.max_in_progress == 1
    assert q.get_mode() == PARALLEL


@pytest.mark.parametrize("kind", START_KINDS)
def test_parallel_with_no_workers_disconnects_the_item_channel(kind):
    q = PyAsyncQueue(PARALLEL)
    worker = Recorder()
    q.push(b"buffered")
    # No thread, so nothing can ever call the worker.
    assert started_threads(starter(q, kind), worker, 0) == set()
    with pytest.raises(TypeError) as e:
        q.push(b"late")
    assert e.value.args == (DISCONNECTED,)
    for again in START_KINDS:
        with pytest.raises(TypeError) as e:
            starter(q, again)(worker, 1)
        assert e.value.args == (ALREADY_STARTED,)
    assert worker.calls == []
    assert q.total_processed() == 0
    assert q.total_pushed() == 2
    assert q.get() is None


@pytest.mark.parametrize("first", START_KINDS)
@pytest.mark.parametrize("second", START_KINDS)
def test_second_start_is_refused_and_first_workers_go_on(first, second):
    q = PyAsyncQueue()
    worker, intruder = Recorder(), Recorder()
    starter(q, first)(worker, 1)
    with pytest.raises(TypeError) as e:
        starter(q, second)(intruder, 1)
    assert e.value.args == (ALREADY_STARTED,)
    q.push(b"after")
    wait_for(processed(q, 1))
    assert worker.calls == [(1, b"after")]
    assert intruder.calls == []
    if first == "start_with_results":
        r = q.get()
        assert (r.id, r.result) == (1, b"after")


# ---- arguments ---------------------------------------------------------------------


@pytest.mark.parametrize("kind", START_KINDS)
@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        (
            ("W",),
            {},
            TypeError,
            "PyAsyncQueue.{kind}() missing 1 required positional argument: 'num_workers'",
        ),
        (
            (),
            {},
            TypeError,
            "PyAsyncQueue.{kind}() missing 2 required positional arguments: "
            "'worker' and 'num_workers'",
        ),
        (("W", -1), {}, OverflowError, None),
        (("W", 2**64), {}, OverflowError, None),
        (("W", "2"), {}, TypeError, "argument 'num_workers': "),
        (("W", 1.0), {}, TypeError, "argument 'num_workers': "),
        (("W", None), {}, TypeError, "argument 'num_workers': "),
    ],
    ids=["missing-count", "missing-both", "negative", "too-large", "str", "float", "none"],
)
def test_refused_arguments_leave_queue_startable(kind, args, kwargs, exc, message):
    q = PyAsyncQueue()
    worker = Recorder()
    args = tuple(worker if a == "W" else a for a in args)
    with pytest.raises(exc) as e:
        starter(q, kind)(*args, **kwargs)
    if message is not None:
        assert str(e.value).startswith(message.format(kind=kind))
        if message.endswith(": "):
            assert len(str(e.value)) > len(message)
    q.push(b"a")
    assert starter(q, kind)(worker, 1) is None
    wait_for(processed(q, 1))
    assert worker.calls == [(1, b"a")]


@pytest.mark.parametrize("kind", START_KINDS)
def test_arguments_by_keyword(kind):
    q = PyAsyncQueue()
    worker = Recorder()
    assert starter(q, kind)(worker=worker, num_workers=2) is None
    q.push(b"k")
    wait_for(processed(q, 1))
    assert worker.calls == [(1, b"k")]


# ---- what the callable sees ---------------------------------------------------------


def test_callable_gets_id_and_bytes():
    q = PyAsyncQueue(SEQUENTIAL)
    worker = Recorder()
    q.start(worker, 1)
    q.push(b"first")
    q.push(b"")
    wait_for(processed(q, 2))
    assert worker.calls == [(1, b"first"), (2, b"")]
    for item_id, data in worker.calls:
        assert type(item_id) is int and type(data) is bytes


def test_items_pushed_before_start_are_processed_in_push_order():
    q = PyAsyncQueue(SEQUENTIAL, 16)
    worker = Recorder()
    items = [b"%02d" % i for i in range(16)]
    for data in items:
        q.push(data)
    q.start(worker, 4)
    wait_for(processed(q, 16))
    assert worker.calls == list(zip(range(1, 17), items))


def test_sequential_keeps_push_order_while_pushing():
    q = PyAsyncQueue(SEQUENTIAL, 4)
    worker = Recorder()
    q.start(worker, 4)
    for i in range(500):
        q.push(b"%d" % i)
    wait_for(processed(q, 500))
    assert [i for i, _ in worker.calls] == list(range(1, 501))
    assert [d for _, d in worker.calls] == [b"%d" % i for i in range(500)]
    assert len(worker.threads) == 1


@pytest.mark.parametrize("returned", [42, b"x", None, object()], ids=case_id)
def test_return_value_is_dropped(returned):
    q = PyAsyncQueue()
    q.start(lambda i, d: returned, 2)
    for _ in range(3):
        q.push(b"r")
    wait_for(processed(q, 3))
    assert q.get() is None
    assert q.total_errors() == 0


def test_counters_seen_from_inside_the_callable_in_sequential():
    q = PyAsyncQueue(SEQUENTIAL)
    seen = []
    holder = [q]  # cleared at the end so the queue can go

    def worker(item_id, data):
        seen.append((holder[0].active_workers(), holder[0].total_processed()))

    q.start(worker, 4)
    for _ in range(5):
        q.push(b"c")
    wait_for(processed(q, 5))
    holder.clear()
    assert seen == [(1, n) for n in range(5)]


def test_counters_after_processing_whatever_the_calls_raised():
    q = PyAsyncQueue(PARALLEL)

    def worker(item_id, data):
        if item_id % 2:
            raise ValueError("odd")

    # Failures go to standard error; pytest's capture keeps them out of sight.
    q.start(worker, 3)
    for _ in range(20):
        q.push(b"n")
    wait_for(processed(q, 20))
    assert q.active_workers() == 0
    assert q.total_errors() == 0
    assert q.total_pushed() == 20
    s = q.get_stats()
    assert (s.total_pushed, s.total_processed, s.total_errors, s.active_workers) == (20, 20, 0, 0)


@pytest.mark.parametrize("kind", START_KINDS)
def test_thread_local_state_persists_across_items(kind):
    q = PyAsyncQueue(SEQUENTIAL)
    local = threading.local()
    counts = []

    def worker(item_id, data):
        local.count = getattr(local, "count", 0) + 1
        counts.append(local.count)
        return b""

    starter(q, kind)(worker, 1)
    for _ in range(10):
        q.push(b"t")
    wait_for(processed(q, 10))
    assert counts == list(range(1, 11))


@pytest.mark.parametrize("kind", START_KINDS)
def test_deleting_a_started_queue_still_processes_buffered_items(kind):
    q = PyAsyncQueue(SEQUENTIAL)
    worker = Blocker()
    try:
        starter(q, kind)(worker, 1)
        for i in range(6):
            q.push(b"%d" % i)
        wait_for(lambda: worker.in_progress == 1)
        del q
    finally:
        worker.release()
    wait_for(lambda: len(worker.calls) == 6 and worker.in_progress == 0)
    assert worker.ids() == list(range(1, 7))


# ---- failures on standard error -------------------------------------------------------

FAILURE_SCRIPT = """
import io, sys
from brask_queue import PyAsyncQueue
from texts import EXCEPTION_TEXTS, raising_worker
from waits import wait_for

fake = io.StringIO()
sys.stderr = fake  # must not capture the worker's lines
q = PyAsyncQueue(0)
q.start(raising_worker, 1)
for name in EXCEPTION_TEXTS:
    q.push(name.encode())
q.push(b"message")
wait_for(lambda: q.total_processed() == len(EXCEPTION_TEXTS) + 1)
print(q.total_processed(), q.total_errors(), q.active_workers(), len(fake.getvalue()))
"""


@pytest.fixture(scope="module")
def failure_lines():
    """Standard error of a child whose worker raised every exception of
    EXCEPTION_TEXTS, in table order, with sys.stderr replaced."""
    out = run_child(FAILURE_SCRIPT)
    assert out.returncode == 0, out.stderr
    return out


def test_failures_are_counted_as_processed_only(failure_lines):
    n = len(EXCEPTION_TEXTS) + 1
    # processed, errors, active, characters written to the fake sys.stderr
    assert failure_lines.stdout.split() == [b"%d" % n, b"0", b"0", b"0"]


def test_failure_lines_are_whole_and_in_order(failure_lines):
    expected = (
        "".join("Error in worker: " + text + "\n" for _, text in EXCEPTION_TEXTS.values())
        + "Error in worker: ValueError: boom\n"
    )
    assert failure_lines.stderr.decode("utf-8") == expected


@pytest.mark.parametrize("name", list(EXCEPTION_TEXTS))
def test_failure_line_text(failure_lines, name):
    lines = failure_lines.stderr.decode("utf-8")
    assert "Error in worker: " + EXCEPTION_TEXTS[name][1] + "\n" in lines


def test_non_callable_worker_fails_every_item():
    out = run_child(
        """
        from brask_queue import PyAsyncQueue
        from waits import wait_for
        q = PyAsyncQueue()
        print(q.start(5, 1))
        q.push(b"a"); q.push(b"b")
        wait_for(lambda: q.total_processed() == 2)
        print(q.total_processed(), q.total_errors())
        """,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [b"None", b"2", b"0"]
    assert out.stderr == b"Error in worker: TypeError: 'int' object is not callable\n" * 2


def test_lines_of_parallel_workers_never_interleave():
    # Lines far longer than a pipe's atomic write size, from several threads
    # at once: only the writer's lock keeps them whole.
    out = run_child(
        """
        from brask_queue import PyAsyncQueue
        from waits import wait_for
        q = PyAsyncQueue(1)
        def worker(item_id, data):
            raise ValueError(chr(ord("a") + item_id % 26) * 20000 + str(item_id))
        q.start(worker, 4)
        for _ in range(120):
            q.push(b"")
        wait_for(lambda: q.total_processed() == 120)
        print(q.total_processed())
        """,
    )
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == [b"120"]
    lines = out.stderr.decode().split("\n")
    assert lines[-1] == ""
    expected = {
        "Error in worker: ValueError: " + chr(ord("a") + i % 26) * 20000 + str(i)
        for i in range(1, 121)
    }
    bad = [line[:80] for line in lines[:-1] if line not in expected]
    assert bad == []
    assert sorted(lines[:-1]) == sorted(expected)


def test_process_goes_on_after_worker_calls_sys_exit():
    out = run_child(
        """
        import sys, time
        from brask_queue import PyAsyncQueue
        from waits import wait_for
        q = PyAsyncQueue(0)
        seen = []
        def worker(item_id, data):
            seen.append(item_id)
            if item_id == 1:
                sys.exit(3)
        q.start(worker, 1)
        q.push(b""); q.push(b"")
        wait_for(lambda: q.total_processed() == 2)
        print(seen)
        """,
    )
    assert (out.returncode, out.stdout, out.stderr) == (
        0,
        b"[1, 2]\n",
        b"Error in worker: SystemExit: 3\n",
    )


# ---- a standard error that cannot take the lines ----------------------------------

# Child code: a pipe whose writing end w, now non-blocking, is full.
FULL_PIPE = """
r, w = os.pipe()
os.set_blocking(w, False)
try:
    while True:
        os.write(w, b"f" * 4096)
except BlockingIOError:
    pass
"""

# Each makes the child's file descriptor 2 a stream that takes no byte.
UNWRITABLE_STDERR = {
    "reader-gone": """
        r, w = os.pipe()
        os.close(r)
        os.dup2(w, 2)
    """,
    "full-non-blocking-pipe": FULL_PIPE + "os.dup2(w, 2)  # r stays open and is never read\n",
    "full-device": """
        os.dup2(os.open("/dev/full", os.O_WRONLY), 2)
    """,
    "closed": """
        os.close(2)
    """,
}

UNWRITABLE_SCRIPT = """
def worker(item_id, data):
    raise ValueError("boom %d" % item_id)
q = PyAsyncQueue(1, 64)
q.start(worker, 2)
for _ in range(3000):
    q.push(b"x")
wait_for(lambda: q.total_processed() == 3000 and q.active_workers() == 0)
q.push(b"after")
wait_for(lambda: q.total_processed() == 3001 and q.active_workers() == 0)
print(q.get_stats())
"""


@pytest.mark.parametrize("stream", list(UNWRITABLE_STDERR))
def test_unwritable_standard_error_loses_the_lines_not_the_workers(stream):
    # The shape of `python app.py 2>&1 | head`: every line is lost, every item
    # counts as processed, and the workers take the next push. A reader that
    # went away must not end the process (SIGPIPE stays ignored).
    code = (
        "import os\nfrom brask_queue import PyAsyncQueue\nfrom waits import wait_for\n"
        + textwrap.dedent(UNWRITABLE_STDERR[stream])
        + UNWRITABLE_SCRIPT
    )
    out = run_child(code, timeout=BOUND * 3)
    assert (out.returncode, out.stdout, out.stderr) == (
        0,
        b"QueueStats(total_pushed=3001, total_processed=3001, total_errors=0, active_workers=0)\n",
        b"",
    )


def test_lines_reach_a_slow_non_blocking_reader_whole_or_not_at_all():
    # The pipe is full for most of the run: a line that finds no room is lost,
    # one that got its beginning in waits for the rest, long ones included.
    out = run_child(
        r"""
        import os, sys, threading, time
        from brask_queue import PyAsyncQueue
        from waits import wait_for
        r, w = os.pipe()
        os.set_blocking(w, False)
        os.dup2(w, 2)
        os.close(w)
        chunks = []
        def read_slowly():
            while True:
                data = os.read(r, 65536)
                if not data:
                    return
                chunks.append(data)
                time.sleep(0.002)  # lets the pipe fill up again
        reader = threading.Thread(target=read_slowly)
        reader.start()
        def worker(item_id, data):
            n = 100_000 if item_id % 3 == 0 else 50  # longer than the pipe holds
            raise ValueError(chr(97 + item_id % 26) * n + str(item_id))
        q = PyAsyncQueue(1, 64)
        q.start(worker, 3)
        for _ in range(600):
            q.push(b"")
        wait_for(lambda: q.total_processed() == 600 and q.active_workers() == 0)
        os.close(2)  # the last writing end: the reader sees the end
        reader.join(30)
        print(q.total_processed(), not reader.is_alive())
        sys.stdout.flush()
        os.write(1, b"".join(chunks))
        """,
        timeout=BOUND * 3,
    )
    assert out.returncode == 0, out.stdout[-300:]
    head, _, stream = out.stdout.partition(b"\n")
    assert head == b"600 True"
    lines = stream.decode().split("\n")
    assert lines[-1] == "", "the stream ends in the middle of a line"
    expected = {
        "Error in worker: ValueError: "
        + chr(97 + i % 26) * (100_000 if i % 3 == 0 else 50)
        + str(i)
        for i in range(1, 601)
    }
    assert [line[:60] for line in lines[:-1] if line not in expected] == []
    assert len(set(lines[:-1])) == len(lines) - 1


@pytest.mark.skipif(not os.path.exists("/proc/self/wchan"), reason="needs /proc/<pid>/wchan")
@pytest.mark.parametrize(
    "raised, first, last, processed",
    [
        pytest.param(
            "ValueError",
            "Error in worker: ValueError: stuck",
            "Error in worker: ValueError: stuck",
            1,
            id="error-line",
        ),
        pytest.param(
            "internal",
            "brask_queue: the worker raised brask_queue.InternalFailure; ending its thread",
            "brask_queue: a worker thread ended after an internal failure: "
            "the worker raised the internal-failure exception",
            0,
            id="internal-failure-report",
        ),
    ],
)
def test_write_to_a_full_blocking_pipe_waits_without_the_interpreter_lock(
    raised, first, last, processed
):
    code = (
        "import json, os, threading\nfrom brask_queue import PyAsyncQueue\nfrom waits import wait_for\n"
        + FULL_PIPE
    )
    out = run_child(
        code
        + textwrap.dedent(
            r"""
        try:
            PyAsyncQueue(1, 2**64 - 1)
        except BaseException as e:
            internal = type(e)
        os.set_blocking(w, True)
        os.dup2(w, 2)
        os.close(w)
        native = []
        def worker(item_id, data):
            native.append(threading.get_native_id())
            raise RAISED("stuck")
        def in_pipe_write(tid):
            with open("/proc/self/task/%d/wchan" % tid) as f:
                return "pipe_write" in f.read()
        q = PyAsyncQueue(1, 4)
        q.start(worker, 1)
        q.push(b"x")
        # Python code runs here, and on other workers, while that worker waits
        # in its write.
        wait_for(lambda: native and in_pipe_write(native[0]))
        other = PyAsyncQueue(1, 4)
        other.start_with_results(lambda i, d: d.upper(), 1)
        other.push(b"meanwhile")
        meanwhile = [other.get_blocking().result.decode(), q.total_processed()]
        stream = b""
        while not stream.endswith(LAST.encode() + b"\n"):
            stream += os.read(r, 65536)
        lines = stream.lstrip(b"f").decode().splitlines()
        # The item is counted after its write returns, which may be a moment
        # after the reader has the whole line.
        wait_for(lambda: q.total_processed() == PROCESSED)
        print(json.dumps([meanwhile, lines[0], lines[-1], q.total_processed()]))
        """
        )
        .replace("RAISED", raised)
        .replace("LAST", repr(last))
        .replace("PROCESSED", repr(processed)),
        timeout=BOUND * 3,
    )
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [["MEANWHILE", 0], first, last, processed]


def test_fire_and_forget_results_never_reach_get():
    q = PyAsyncQueue()
    q.start(lambda i, d: d, 2)
    assert q.get() is None
    for _ in range(5):
        q.push(b"g")
    wait_for(processed(q, 5))
    assert [q.get() for _ in range(3)] == [None] * 3


def test_callable_reference_released_after_last_worker_ends():
    import weakref

    class Worker:
        def __call__(self, item_id, data):
            return None

    w = Worker()
    ref = weakref.ref(w)
    q = PyAsyncQueue(PARALLEL)
    q.start(w, 2)
    q.push(b"x")
    wait_for(processed(q, 1))
    del w
    assert ref() is not None  # the workers still hold it
    del q  # the workers drain, end, and drop the last share
    wait_for(lambda: ref() is None)


# ---- out of memory for one item -------------------------------------------------------

OUT_OF_MEMORY_SCRIPT = r"""
import json, resource
from brask_queue import PyAsyncQueue
from waits import wait_for

KIND, SHORT_OF = %r, %r
BIG = 256 << 20
big = b"x" * BIG
seen = []
def worker(item_id, data):
    seen.append([item_id, len(data)])
    return big if data == b"return big" else b"ok"
q = PyAsyncQueue(1, 8)
getattr(q, KIND)(worker, 1)
def settled(n):
    wait_for(lambda: q.total_processed() == n and q.active_workers() == 0)
q.push(b"warm-up")  # the worker thread's own allocator state exists before the limit
settled(1)
def address_space():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
if SHORT_OF == "arguments":
    # Room for the push's own copy of the item, not for the callable's.
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + BIG + BIG // 2, hard))
    q.push(big)
else:
    # Room for nothing as large as the object the callable returns.
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + BIG // 2, hard))
    q.push(b"return big")
q.push(b"small")  # memory is there again once the big item is gone
settled(3)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
records = [q.get() for _ in range(3)] if KIND == "start_with_results" else []
print(json.dumps({
    "seen": seen,
    "stats": [q.total_pushed(), q.total_processed(), q.total_errors(), q.active_workers()],
    "records": [[r.id, r.error, len(r.result)] for r in records],
}))
"""

NO_MEMORY_RECORDS = [[1, None, 2], [2, "Worker error: MemoryError: ", 0], [3, None, 2]]


@pytest.mark.skipif(
    UNDER_SANITIZER,
    reason="the sanitizer's shadow memory does not leave an address-space limit meaningful",
)
@pytest.mark.parametrize(
    "kind, short_of, seen, errors, records, stderr",
    [
        # A large item is copied once, at the push, into the bytes object the
        # callable gets: with room for that copy only, the item still goes
        # through.
        pytest.param(
            "start",
            "arguments",
            [[1, 7], [2, 256 << 20], [3, 5]],
            0,
            [],
            b"",
            id="start-arguments",
        ),
        pytest.param(
            "start_with_results",
            "arguments",
            [[1, 7], [2, 256 << 20], [3, 5]],
            0,
            [[1, None, 2], [2, None, 2], [3, None, 2]],
            b"",
            id="results-arguments",
        ),
        pytest.param(
            "start_with_results",
            "result",
            [[1, 7], [2, 10], [3, 5]],
            1,
            NO_MEMORY_RECORDS,
            b"",
            id="results-returned-bytes",
        ),
    ],
)
def test_item_that_does_not_fit_in_memory_fails_alone(
    kind, short_of, seen, errors, records, stderr
):
    # The copy of what the callable returned cannot be had: that item fails
    # like a MemoryError of the callable, and its one worker goes on with the
    # next item. (A large item's arguments need no memory beyond the push's
    # own copy, so those go through.)
    out = run_child(OUT_OF_MEMORY_SCRIPT % (kind, short_of), timeout=BOUND * 3)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stderr == stderr
    assert json.loads(out.stdout) == {
        "seen": seen,
        "stats": [3, 3, errors, 0],
        "records": records,
    }
