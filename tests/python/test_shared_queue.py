"""Many Python threads calling every method of one queue at once.

With an interpreter lock the calls take turns on it; without one (a
free-threaded CPython) they run truly side by side, and every piece of state
they share must hold on its own. Either way the documented behaviour stands:
one start wins and the others fail as documented, a call that meets a start
fails with the borrow error, counters only grow and agree at the end, and
every item that was queued comes back exactly once.

Each case runs in a fresh interpreter, bounded by a subprocess timeout: a lost
item shows as a thread that never finishes, and a race in native code may hang
or crash where no in-process timeout reaches. BRASK_STRESS_SCALE multiplies the
sizes, as for test_stress.
"""

import faulthandler
import json
import os
import queue
import random
import struct
import sys
import threading
import time

import pytest

from children import run_child
from test_stress import HEADER, is_error_item, payload
from texts import ALREADY_BORROWED, ALREADY_STARTED, MUTABLY_BORROWED, NO_WORKER, NOT_STARTED_FULL
from waits import BOUND

SCALE = float(os.environ.get("BRASK_STRESS_SCALE", "1"))
PUSHERS = 8
PER_PUSHER = max(50, int(1500 * SCALE))
TOTAL = PUSHERS * PER_PUSHER
WORKERS = 4
CASE_TIMEOUT = BOUND * 2 * max(1.0, SCALE)


class Crew:
    """Threads started behind one barrier, each recording what went wrong."""

    def __init__(self, deadline):
        self.deadline = deadline
        self.threads = []
        self.errors = []
        self._barrier = None

    def add(self, fn, *args):
        def run():
            try:
                self._barrier.wait(BOUND)
                fn(*args)
            except BaseException as e:  # reported by the main thread
                self.errors.append(f"{fn.__name__}{args}: {e!r}")

        self.threads.append(threading.Thread(target=run, daemon=True))

    def run(self, state):
        self._barrier = threading.Barrier(len(self.threads))
        for t in self.threads:
            t.start()
        for t in self.threads:
            t.join(max(0.0, self.deadline - time.monotonic()))
            if t.is_alive():
                raise AssertionError(f"a thread did not finish in time; {state()}")
        assert not self.errors, self.errors[:5]

    def expired(self):
        return time.monotonic() > self.deadline


def retrying(crew, call, transient):
    """call() until it returns, while it raises one of the `transient` texts."""
    while True:
        try:
            return call()
        except (RuntimeError, TypeError) as e:
            if str(e) not in transient or crew.expired():
                raise
        time.sleep(0.0005)


class Monotonic:
    """One thread's readings of counters: each must never fall. (Readings of
    two threads may reach a shared record out of the order they were taken.)"""

    def __init__(self):
        self._last = {}

    def see(self, name, value):
        last = self._last.get(name, 0)
        assert value >= last, f"{name} fell from {last} to {value}"
        self._last[name] = value


# ---- PyAsyncQueue ----------------------------------------------------------------------


def async_queue_case(winner):
    """Pushers, both kinds of start, get and get_blocking, counters and stats at once.

    `winner` is the kind of start that races first ("results" or "fire"); the
    other kind tries only once a start has returned, so it must fail.
    """
    from brask_queue import PyAsyncQueue

    deadline = time.monotonic() + CASE_TIMEOUT
    crew = Crew(deadline)
    calls = []  # (item_id, p, s), appended by the callable on every call

    def work(item_id, data):
        p, s = HEADER.unpack_from(data)
        calls.append((item_id, p, s))
        if is_error_item(s):
            raise ValueError(f"{item_id}:{p}:{s}")
        return struct.pack("<Q", item_id) + data[::-1]

    q = PyAsyncQueue(1, 64)
    started = threading.Event()
    wins = []
    refused_starts = []
    full_refusals = []  # pushes refused before a start: each took an id
    results = []

    def start(kind):
        if kind != winner:
            started.wait(BOUND)
        try:
            if kind == "results":
                q.start_with_results(work, WORKERS)
            else:
                q.start(work, WORKERS)
        except (RuntimeError, TypeError) as e:
            assert str(e) in (ALREADY_BORROWED, ALREADY_STARTED), repr(e)
            refused_starts.append(kind)
            return
        wins.append(kind)
        started.set()

    def push(p):
        for s in range(PER_PUSHER):
            while True:
                try:
                    q.push(payload(p, s))
                    break
                except (RuntimeError, TypeError) as e:
                    if crew.expired():
                        raise
                    if str(e) == NOT_STARTED_FULL:
                        full_refusals.append((p, s))
                    elif str(e) != MUTABLY_BORROWED:
                        raise
                time.sleep(0.0005)

    # Claims, as in test_stress: a get_blocking never waits for a result that
    # another consumer is sure to take.
    claims = [TOTAL]
    claims_lock = threading.Lock()

    def claim():
        with claims_lock:
            if claims[0] == 0:
                return False
            claims[0] -= 1
            return True

    def give_back():
        with claims_lock:
            claims[0] += 1

    def take_blocking():
        if not started.wait(BOUND):
            raise AssertionError("no start returned")
        if winner == "fire":
            # Nothing can ever produce a result.
            with pytest.raises(TypeError, match=NO_WORKER):
                q.get_blocking()
            return
        while claim():
            r = retrying(crew, q.get_blocking, (MUTABLY_BORROWED,))
            results.append((r.id, r.result, r.error, r.is_error()))

    def poll():
        # From the first moment: before the start, get() finds nothing.
        while not crew.expired():
            if started.is_set() and winner == "fire":
                assert retrying(crew, q.get, (MUTABLY_BORROWED,)) is None
                return
            if not claim():
                return
            r = retrying(crew, q.get, (MUTABLY_BORROWED,))
            if r is None:
                give_back()
                time.sleep(0.0002)
                continue
            results.append((r.id, r.result, r.error, r.is_error()))

    def observe():
        readings = Monotonic()
        while not crew.expired():
            # Processed before pushed: neither may pass the other's later value.
            processed = retrying(crew, q.total_processed, (MUTABLY_BORROWED,))
            pushed = retrying(crew, q.total_pushed, (MUTABLY_BORROWED,))
            assert processed <= pushed, (processed, pushed)
            readings.see("total_processed", processed)
            readings.see("total_pushed", pushed)
            readings.see("total_errors", retrying(crew, q.total_errors, (MUTABLY_BORROWED,)))
            active = retrying(crew, q.active_workers, (MUTABLY_BORROWED,))
            assert active <= WORKERS, active
            stats = retrying(crew, q.get_stats, (MUTABLY_BORROWED,))
            readings.see("total_pushed", stats.total_pushed)
            readings.see("total_processed", stats.total_processed)
            mode = retrying(crew, q.get_mode, (MUTABLY_BORROWED,))
            assert mode == 1, mode
            retrying(crew, lambda m=mode: q.set_mode(m), (MUTABLY_BORROWED,))
            if processed == TOTAL:
                return
            time.sleep(0.0002)

    for kind in (winner,) * 3 + ({"results": "fire", "fire": "results"}[winner],) * 2:
        crew.add(start, kind)
    for p in range(PUSHERS):
        crew.add(push, p)
    for _ in range(4):
        crew.add(take_blocking)
    for _ in range(2):
        crew.add(poll)
    for _ in range(2):
        crew.add(observe)
    crew.run(lambda: f"{len(results)} results, {len(calls)} calls; {q.get_stats()!r}")

    assert wins == [winner], wins
    assert len(refused_starts) == 4, refused_starts

    # Every queued item reached the callable once, with an id of its own.
    assert len(calls) == TOTAL, (len(calls), TOTAL)
    by_id = {item_id: (p, s) for item_id, p, s in calls}
    assert len(by_id) == TOTAL, "an id was handed to the callable twice"
    assert sorted(by_id.values()) == [(p, s) for p in range(PUSHERS) for s in range(PER_PUSHER)]
    errors = sum(1 for _, _, s in calls if is_error_item(s))
    stats = q.get_stats()
    # A push refused because nothing was started yet took an id too.
    assert (stats.total_pushed, stats.total_processed, stats.total_errors) == (
        TOTAL + len(full_refusals),
        TOTAL,
        errors if winner == "results" else 0,
    ), (stats, len(full_refusals))
    assert max(by_id) <= stats.total_pushed

    if winner == "results":
        assert len(results) == TOTAL, (len(results), TOTAL)
        assert len({rid for rid, _, _, _ in results}) == TOTAL, "a result came back twice"
        for rid, result, error, is_err in results:
            p, s = by_id[rid]
            if is_error_item(s):
                assert is_err and result == b"", (rid, error)
                assert error == f"Worker error: ValueError: {rid}:{p}:{s}", error
            else:
                assert not is_err and error is None, (rid, error)
                assert result == struct.pack("<Q", rid) + payload(p, s)[::-1]
    else:
        assert results == []
    assert q.get() is None
    return {"total": TOTAL}


# ---- WorkQueue -------------------------------------------------------------------------


def work_queue_case(immediate):
    """Submits, get/get_nowait/iteration, a close racing the submits, stats, joins."""
    from brask_queue import ShutDown, WorkQueue

    deadline = time.monotonic() + CASE_TIMEOUT
    crew = Crew(deadline)
    calls = []  # (p, s) of every call

    def work(data):
        p, s = HEADER.unpack_from(data)
        calls.append((p, s))
        if is_error_item(s):
            raise ValueError(f"{p}:{s}")
        return data[::-1]

    q = WorkQueue(work, WORKERS, buffer_size=64)
    accepted = {}  # id -> (p, s), for every submit that returned
    accepted_lock = threading.Lock()
    refused = []
    results = []
    closed_at = threading.Event()
    cancelled = []

    def submit(p):
        for s in range(PER_PUSHER):
            try:
                item_id = q.submit(payload(p, s), timeout=BOUND)
            except ShutDown:
                refused.extend((p, k) for k in range(s, PER_PUSHER))
                return
            with accepted_lock:
                assert item_id not in accepted, f"id {item_id} given twice"
                accepted[item_id] = (p, s)

    def close():
        # Once about half is in, while the submits go on.
        while len(accepted) < TOTAL // 2 and not crew.expired():
            time.sleep(0.0005)
        cancelled.append(q.close(immediate))
        closed_at.set()
        q.join(timeout=BOUND)
        assert q.closed

    def get_until_shut_down(style):
        while not crew.expired():
            try:
                if style == "timeout":
                    r = q.get(timeout=0.05)
                else:
                    r = q.get_nowait()
            except queue.Empty:
                if style == "nowait":
                    time.sleep(0.0002)
                continue
            except ShutDown:
                return
            results.append((r.id, r.result, r.error, r.exception))

    def iterate():
        for r in q:
            results.append((r.id, r.result, r.error, r.exception))

    def observe():
        readings = Monotonic()
        while not crew.expired():
            s = q.stats()
            for name in ("submitted", "processed", "errors", "cancelled"):
                readings.see(name, getattr(s, name))
            assert s.active <= WORKERS, s
            if q.closed:
                assert closed_at.wait(BOUND)
                if s.active == 0 and q.stats().active == 0:
                    return
            time.sleep(0.0002)

    def join_after_close():
        closed_at.wait(BOUND)
        q.join(timeout=BOUND)

    for p in range(PUSHERS):
        crew.add(submit, p)
    crew.add(close)
    for style in ("timeout", "timeout", "nowait"):
        crew.add(get_until_shut_down, style)
    for _ in range(2):
        crew.add(iterate)
    for _ in range(2):
        crew.add(observe)
    crew.add(join_after_close)
    crew.run(lambda: f"{len(results)} results of {len(accepted)}; {q.stats()!r}")

    n = len(accepted)
    assert n + len(refused) == TOTAL
    assert 0 < n
    stats = q.stats()
    (dropped,) = cancelled
    assert stats.cancelled == dropped
    # Each item that was queued reached the callable once, or was cancelled.
    assert len(calls) == len(set(calls)), "an item reached the callable twice"
    assert set(calls) <= set(accepted.values())
    assert len(calls) + dropped == n, (len(calls), dropped, n)
    assert stats.processed == len(calls)
    assert stats.submitted >= n  # a refused submit may have taken an id
    assert len({rid for rid, _, _, _ in results}) == len(results), "a result came back twice"
    if immediate:
        # Unread results went with the close.
        assert len(results) <= len(calls)
    else:
        assert dropped == 0
        assert len(results) == n
    for rid, result, error, exception in results:
        p, s = accepted[rid]
        if is_error_item(s):
            assert result == b"" and isinstance(exception, ValueError), (rid, error)
            assert error == f"Worker error: ValueError: {p}:{s}", error
        else:
            assert error is None and exception is None, (rid, error)
            assert result == payload(p, s)[::-1]
    return {"total": n}


# ---- the cases -------------------------------------------------------------------------


def _child_main(case, arg):
    faulthandler.dump_traceback_later(CASE_TIMEOUT + 5, exit=True)
    random.seed(arg)
    fn = async_queue_case if case == "async" else work_queue_case
    summary = fn(arg)
    sys.stdout.write(json.dumps(summary) + "\n")
    sys.stdout.flush()


@pytest.mark.parametrize(
    "case, arg",
    [
        pytest.param("async", "results", id="PyAsyncQueue-results-start-wins"),
        pytest.param("async", "fire", id="PyAsyncQueue-fire-and-forget-start-wins"),
        pytest.param("work", False, id="WorkQueue-close"),
        pytest.param("work", True, id="WorkQueue-close-immediate"),
    ],
)
def test_every_method_at_once(case, arg):
    out = run_child(
        f"import test_shared_queue\ntest_shared_queue._child_main({case!r}, {arg!r})\n",
        timeout=CASE_TIMEOUT + BOUND,
    )
    err = out.stderr.decode(errors="replace")
    assert out.returncode == 0, f"exit status {out.returncode}; stderr:\n{err[-6000:]}"
    summary = json.loads(out.stdout.decode().strip().splitlines()[-1])
    assert summary["total"] > 0
    if case == "async" and arg == "fire":
        # A fire-and-forget failure is one line on standard error per item.
        lines = err.splitlines()
        assert len(lines) == PUSHERS * sum(1 for s in range(PER_PUSHER) if is_error_item(s))
        assert all(line.startswith("Error in worker: ValueError: ") for line in lines), lines[:3]
    else:
        assert err == ""
