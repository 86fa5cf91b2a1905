"""Load tests: four producer threads, several workers, two consumer threads.

Every pushed item must come back exactly once with its payload intact, and
the counters must agree with what was pushed, processed and failed.

Each case runs in a fresh interpreter: a lost item shows as a consumer that
never finishes, and a broken channel can spin or hang inside native code
where no in-process timeout reaches; a subprocess timeout bounds both.

BRASK_STRESS_SCALE multiplies the sizes (10 gives 4 producers x 50,000
pushes per case); the default suits a 2-core CI machine.
"""

import faulthandler
import itertools
import json
import os
import random
import re
import struct
import sys
import threading
import time

import pytest

from children import run_child
from waits import BOUND, poll

SCALE = float(os.environ.get("BRASK_STRESS_SCALE", "1"))
PRODUCERS = 4
PER_PRODUCER = max(50, int(5000 * SCALE))
CONSUMERS = 2
# Every ERROR_EVERY-th item of each producer makes the callable raise.
ERROR_EVERY = 101
# Bound for one case inside the child; the child itself gets a little more.
CASE_TIMEOUT = BOUND * 2 * max(1.0, SCALE)

HEADER = struct.Struct("<II")  # producer, sequence number
BODY = bytes(random.Random(1234).getrandbits(8) for _ in range(512))


def payload(p, s):
    n = (s * 13 + p) % 97
    off = (s * 7 + p * 3) % 256
    return HEADER.pack(p, s) + BODY[off : off + n]


def is_error_item(s):
    return s % ERROR_EVERY == ERROR_EVERY - 1


class Claims:
    """Hands out the right to take one result.

    A consumer claims before it takes, so the claims in flight never exceed
    the results still to come: a get_blocking() that holds a claim always
    has a result on its way, and both consumers can stop at the total.
    """

    def __init__(self, total):
        self._lock = threading.Lock()
        self._left = total

    def take(self):
        with self._lock:
            if self._left == 0:
                return False
            self._left -= 1
            return True

    def give_back(self):
        with self._lock:
            self._left += 1


def _join_all(threads, deadline, what, state):
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
        if t.is_alive():
            raise AssertionError(f"{what} did not finish in time; {state()}")


def _push_all(q, total):
    """Four producers push their items; returns when all pushes returned."""
    errors = []

    def produce(p):
        try:
            for s in range(PER_PRODUCER):
                q.push(payload(p, s))
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    producers = [threading.Thread(target=produce, args=(p,), daemon=True) for p in range(PRODUCERS)]
    for t in producers:
        t.start()
    return producers, errors


def _settle(q, total, errors, deadline):
    """Waits (until `deadline`) for the last count, then checks every counter."""
    # total_processed is raised just after the item's record is sent.
    poll(lambda: q.total_processed() == total, deadline - time.monotonic(), interval=0.001)
    stats = q.get_stats()
    counters = (stats.total_pushed, stats.total_processed, stats.total_errors)
    assert counters + (stats.active_workers,) == (total, total, errors, 0), stats


def _check_push_order(ids):
    """ids[(p, s)] is the id of producer p's item s: each producer's ids
    increase in the order it pushed, whatever the mode."""
    for p in range(PRODUCERS):
        mine = [ids[(p, s)] for s in range(PER_PRODUCER)]
        assert mine == sorted(mine), f"ids of producer {p} not in push order"


def stress_results(mode, buffer_size, num_workers):
    """start_with_results under load; raises AssertionError on any fault."""
    from brask_queue import PyAsyncQueue

    total = PRODUCERS * PER_PRODUCER
    deadline = time.monotonic() + CASE_TIMEOUT
    calls = itertools.count()

    def work(item_id, data):
        k = next(calls)  # atomic under the interpreter lock
        p, s = HEADER.unpack_from(data)
        if is_error_item(s):
            raise ValueError(f"{item_id}:{p}:{s}:{k}")
        return struct.pack("<QQ", item_id, k) + data[::-1]

    q = PyAsyncQueue(mode, buffer_size)
    q.start_with_results(work, num_workers)

    claims = Claims(total)
    received = [[] for _ in range(CONSUMERS)]
    consumer_errors = []

    def consume(c):
        rng = random.Random(c)
        out = received[c]
        try:
            while claims.take():
                if rng.random() < 0.5:
                    r = q.get()
                    if r is None:
                        claims.give_back()
                        time.sleep(0.0002)
                        continue
                else:
                    r = q.get_blocking()
                out.append((r.id, r.result, r.error, r.is_error()))
        except BaseException as e:
            consumer_errors.append(e)

    consumers = [threading.Thread(target=consume, args=(c,), daemon=True) for c in range(CONSUMERS)]
    for t in consumers:
        t.start()
    producers, producer_errors = _push_all(q, total)

    def state():
        got = sum(len(r) for r in received)
        return f"received {got} of {total}; {q.get_stats()!r}"

    _join_all(producers, deadline, "producers", state)
    assert not producer_errors, producer_errors
    _join_all(consumers, deadline, "consumers", state)
    assert not consumer_errors, consumer_errors

    errors_expected = PRODUCERS * sum(1 for s in range(PER_PRODUCER) if is_error_item(s))
    _settle(q, total, errors_expected, deadline)
    assert q.get() is None

    seen = {}  # (p, s) -> (id, k)
    order = []  # per consumer: list of (p, s, k) in receive order
    error_re = re.compile(r"Worker error: ValueError: (\d+):(\d+):(\d+):(\d+)\Z")
    for c in range(CONSUMERS):
        mine = []
        for rid, result, error, is_err in received[c]:
            if error is not None:
                m = error_re.match(error)
                assert m, error
                eid, p, s, k = map(int, m.groups())
                assert is_err and result == b"" and eid == rid, (rid, error)
                assert is_error_item(s), error
            else:
                assert not is_err
                eid, k = struct.unpack_from("<QQ", result)
                assert eid == rid, (rid, eid)
                data = result[16:][::-1]
                p, s = HEADER.unpack_from(data)
                assert data == payload(p, s), f"payload of item {rid} corrupted"
                assert not is_error_item(s)
            assert (p, s) not in seen, f"item {(p, s)} delivered twice"
            seen[(p, s)] = (rid, k)
            mine.append((p, s, k))
        order.append(mine)

    assert len(seen) == total
    assert sorted(rid for rid, _ in seen.values()) == list(range(1, total + 1))
    assert sorted(k for _, k in seen.values()) == list(range(total)), (
        "callable not run once per item"
    )
    _check_push_order({ps: rid for ps, (rid, _) in seen.items()})

    if mode == 0:
        # One worker: the callable sees each producer's items in push order,
        # and each consumer takes its results in the order they were sent.
        for p in range(PRODUCERS):
            ks = [seen[(p, s)][1] for s in range(PER_PRODUCER)]
            assert ks == sorted(ks), f"producer {p}: push order not kept"
        for c, mine in enumerate(order):
            ks = [k for _, _, k in mine]
            assert ks == sorted(ks), f"consumer {c} received results out of order"

    # Result-producing workers write nothing to standard error.
    return {"total": total, "error_lines": []}


def stress_fire_and_forget(mode, buffer_size, num_workers):
    """start under load: each item reaches the callable once, intact."""
    from brask_queue import PyAsyncQueue

    total = PRODUCERS * PER_PRODUCER
    deadline = time.monotonic() + CASE_TIMEOUT
    seen = {}
    dup = []

    def work(item_id, data):
        p, s = HEADER.unpack_from(data)
        if (p, s) in seen:
            dup.append((p, s))
        seen[(p, s)] = (item_id, data)
        if is_error_item(s):
            raise ValueError(f"{item_id}:{p}:{s}")

    q = PyAsyncQueue(mode, buffer_size)
    q.start(work, num_workers)
    producers, producer_errors = _push_all(q, total)

    def state():
        return f"{len(seen)} of {total} seen; {q.get_stats()!r}"

    _join_all(producers, deadline, "producers", state)
    assert not producer_errors, producer_errors
    # A fire-and-forget failure is a line on standard error, not an error count.
    _settle(q, total, 0, deadline)
    assert not dup, f"items handed to the callable twice: {dup[:5]}"
    assert len(seen) == total
    assert sorted(i for i, _ in seen.values()) == list(range(1, total + 1))
    for (p, s), (_, data) in seen.items():
        assert data == payload(p, s)
    _check_push_order({ps: item_id for ps, (item_id, _) in seen.items()})
    errors = sorted(
        f"Error in worker: ValueError: {seen[(p, s)][0]}:{p}:{s}"
        for (p, s) in seen
        if is_error_item(s)
    )
    return {"total": total, "error_lines": errors}


def _child_main(kind, mode, buffer_size, num_workers):
    # Stacks of every thread if the case hangs, before the parent kills it.
    faulthandler.dump_traceback_later(CASE_TIMEOUT + 5, exit=True)
    fn = stress_results if kind == "results" else stress_fire_and_forget
    summary = fn(mode, buffer_size, num_workers)
    sys.stdout.write(json.dumps(summary) + "\n")
    sys.stdout.flush()


def run_case(kind, mode, buffer_size, num_workers):
    out = run_child(
        f"import test_stress\n"
        f"test_stress._child_main({kind!r}, {mode}, {buffer_size}, {num_workers})\n",
        timeout=CASE_TIMEOUT + BOUND,
    )
    err = out.stderr.decode(errors="replace")
    assert out.returncode == 0, f"exit status {out.returncode}; stderr:\n{err[-6000:]}"
    return json.loads(out.stdout.decode().strip().splitlines()[-1]), err


CASES = [
    pytest.param(
        mode, buffer_size, id=f"{'parallel' if mode else 'sequential'}-buffer{buffer_size}"
    )
    for mode in (1, 0)
    for buffer_size in (128, 0, 1)
]


@pytest.mark.parametrize("kind", ["results", "fire-and-forget"])
@pytest.mark.parametrize("mode, buffer_size", CASES)
def test_every_item_exactly_once(kind, mode, buffer_size):
    summary, err = run_case(kind, mode, buffer_size, 4)
    assert summary["total"] == PRODUCERS * PER_PRODUCER
    # One whole line per failed fire-and-forget item, from four threads at
    # once; nothing at all from result-producing workers.
    assert sorted(err.splitlines()) == summary["error_lines"]
    assert err == "" or err.endswith("\n")


ONE_SLOT = """
import os, sys
import brask_queue
from texts import NOT_STARTED_FULL

def fail(msg):
    # Reported before the queue is destroyed: a broken ring may hang there.
    sys.stderr.write(msg + "\\n")
    sys.stderr.flush()
    os._exit(1)

q = brask_queue.PyAsyncQueue(1, 1)
q.push(b"first")
try:
    q.push(b"second")
except TypeError as e:
    if str(e) != NOT_STARTED_FULL:
        fail(repr(e))
else:
    fail("a one-slot buffer accepted a second item")
q.start_with_results(lambda i, d: d + b"!", 2)
for n in range(3, 40):
    q.push(b"%d" % n)
got = sorted((r.id, r.result) for r in (q.get_blocking() for _ in range(38)))
if got != [(1, b"first!")] + [(n, b"%d!" % n) for n in range(3, 40)]:
    fail(repr(got))
del q
print("done")
"""


def test_one_slot_buffer_holds_exactly_one_item():
    proc = run_child(ONE_SLOT)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    assert proc.stdout == b"done\n"
