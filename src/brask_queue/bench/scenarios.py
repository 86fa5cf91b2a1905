"""The scenarios, each declared once: the table the whole suite is made from.

A scenario names its sizes, the work its variants share, the variants
(brask_queue at the setting a user would choose, beside the strongest
standard-library arrangement for the same shape), how a sample becomes a
figure, and the comparisons with their targets and goals. The command line,
its --help and --list, the report, the JSON and the chart all read this
table; figures are picked by their keys. What a scenario is made of is in
schema.py; runner.py runs one.
"""

import hashlib
import json
import os
import queue
import subprocess
import sys

import brask_queue
from brask_queue import PARALLEL
from brask_queue.bench import shapes
from brask_queue.bench.core import Bound, paused_gc, ratio, timed, usable_cores
from brask_queue.bench.schema import (
    MEGABYTES,
    ROUND_TRIP,
    SECONDS,
    THROUGHPUT,
    BenchmarkError,
    Compare,
    Scenario,
    Variant,
    Work,
)

# ---- building blocks of the table --------------------------------------------------


def clocked(shape):
    """A variant whose sample is the seconds one whole run of `shape` takes,
    its results checked (outside the clock) against the plain loop's."""

    def run(work, params):
        seconds, out = timed(lambda: shape(work, params))
        work.check(shape.__name__, out)
        return seconds

    return run


def with_cpu(run):
    """A variant that also measures the CPU time its callable's work takes:
    its sample becomes {"": the run's sample, "cpu": those CPU seconds}, the
    figures KEY and KEY.cpu."""

    def timed_work(work, params):
        timer = shapes.CpuTimer(work.fn)
        sample = run(Work(work.items, timer, work.expected), params)
        return {"": sample, "cpu": timer.total}

    return timed_work


def per_cpu(f, key):
    """Wall seconds per CPU-second of the work.

    The cores of a shared virtual machine run at different speeds from one
    second to the next (up to 2x on the machine these figures come from),
    and a thread's CPU clock slows down with them: the quotient cancels
    that, where the work is the same in both runs and dominates them.
    """
    return ratio(f[key], f[key + ".cpu"])


def one(work):
    return {"main": work}


def better(ours, peer):
    """How many times better `ours` is than `peer` (higher is better)."""
    return lambda f, p: ratio(f[ours], f[peer])


def better_lower(ours, peer):
    """The same for figures where lower is better (times, latencies)."""
    return lambda f, p: ratio(f[peer], f[ours])


def at_least(value, text=None):
    return Bound(">=", value, text)


# 200k items of 16 bytes at --scale 1: the cost of handing items over, not of
# the work, which is the identity.
TINY_ITEMS = {"items": (200000, 200), "item_bytes": 16}


def tiny_items_throughput(name, title, variants, comparisons, **more):
    """A scenario of the tiny items' throughput: the shape batch, fire, pipeline
    and contention share, each with its own arrangement of the queue."""
    return Scenario(name, title, TINY_ITEMS, _tiny_items, THROUGHPUT, variants, comparisons, **more)


def ours(label, run):
    """The brask_queue variant that the usual comparisons read as "ours"."""
    return Variant("ours", "brask_queue", label, run, ours=True)


def peer(short, label, run):
    """The standard library's variant that the usual comparisons read as "peer"."""
    return Variant("peer", short, label, run)


def throughput_vs_peer(target, goal):
    """The usual comparison: the "ours" variant's throughput over the "peer"'s."""
    return Compare(
        "throughput / peer",
        better("ours", "peer"),
        ("ours", "peer"),
        target=(at_least(target),),
        goal=(at_least(goal),),
    )


def _tiny_items(params):
    return one(Work(shapes.make_items(params["items"], params["item_bytes"]), shapes.identity))


def _batch_ours(work, p):
    return shapes.brask_run(work.items, work.fn, start_first=False)


def _batch_peer(work, p):
    return shapes.stdlib_run(
        work.items, work.fn, queue.SimpleQueue(), queue.SimpleQueue(), start_first=False
    )


def _fire_ours_default(work, p):
    return shapes.brask_run(work.items, work.fn, results=False, buffer_size=128)


def _fire_ours_all(work, p):
    return shapes.brask_run(work.items, work.fn, results=False)


def _fire_peer(work, p):
    return shapes.stdlib_run(work.items, work.fn, queue.SimpleQueue())


def _fire_note(f, p):
    best = "128 (the default)" if f["ours_128"] >= f["ours_all"] else "room for every item"
    return "brask_queue's best buffer_size in this run: " + best


def _pipeline_ours(work, p):
    return shapes.brask_run(work.items, work.fn, buffer_size=128, producer=True)


def _pipeline_peer(work, p):
    return shapes.stdlib_run(
        work.items, work.fn, queue.Queue(128), queue.SimpleQueue(), producer=True
    )


def _realwork_prepare(params):
    files = shapes.library_sources(params["files"])
    params["files"] = len(files)
    params["megabytes"] = round(sum(map(len, files)) / 1e6, 1)
    expected = [shapes.compress_and_hash(d) for d in files]  # the plain loop
    return one(Work(files, shapes.compress_and_hash_item, expected))


def _realwork_ours(work, p):
    return shapes.brask_run(work.items, work.fn, mode=PARALLEL, workers=p["workers"], ordered=True)


def _realwork_peer(work, p):
    return shapes.executor_map(work.items, work.fn, p["workers"])


def _contention_4(work, p):
    return shapes.brask_run(work.items, work.fn, start_first=False, mode=PARALLEL, workers=4)


def _contention_1(work, p):
    return shapes.brask_run(work.items, work.fn, start_first=False)


def _latency_ours(work, p):
    return paused_gc(lambda: shapes.brask_round_trip(work.items, work.fn))


def _latency_peer(work, p):
    return paused_gc(
        lambda: shapes.stdlib_round_trip(
            work.items, work.fn, queue.SimpleQueue(), queue.SimpleQueue()
        )
    )


def _scale_prepare(params):
    params["workers"] = min(4, usable_cores())
    items = [bytes([i % 256]) * params["item_bytes"] for i in range(params["items"])]
    return one(Work(items, shapes.sha256_item))


def _scale_ours_w(work, p):
    return shapes.brask_prefilled(work.items, work.fn, PARALLEL, p["workers"])


def _scale_ours_1(work, p):
    return shapes.brask_prefilled(work.items, work.fn, PARALLEL, 1)


def _scale_peer_w(work, p):
    return shapes.executor_map(work.items, work.fn, p["workers"])


def _scale_peer_1(work, p):
    return shapes.executor_map(work.items, work.fn, 1)


def _ours_speedup(f, p):
    return ratio(per_cpu(f, "ours_1"), per_cpu(f, "ours_w"))


def _peer_speedup(f, p):
    return ratio(per_cpu(f, "peer_1"), per_cpu(f, "peer_w"))


def run_memory_child(args, timeout=600):
    """Runs brask_queue.bench.memory in a fresh interpreter; returns its JSON."""
    env = dict(os.environ)
    # The child must import the same brask_queue as this process.
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run(
        [sys.executable, "-m", "brask_queue.bench.memory"] + [str(a) for a in args],
        capture_output=True,
        timeout=timeout,
        env=env,
    )
    if proc.returncode != 0:
        raise BenchmarkError(
            "memory measurement failed (exit %d): %s"
            % (proc.returncode, proc.stderr.decode("utf-8", "replace").strip())
        )
    return json.loads(proc.stdout.decode("utf-8").strip().splitlines()[-1])


def _memory_fill(work, p):
    return run_memory_child(["fill", p["items"], p["item_bytes"]])["growth_bytes"]


def _memory_cycles(work, p):
    return run_memory_child(["cycles", p["cycles"], p["item_bytes"]])["growth_bytes"]


def _payload_mb(p):
    return p["items"] * p["item_bytes"] / 1e6


def _map_available():
    if callable(getattr(brask_queue, "map", None)):
        return None
    return "not yet available (no brask_queue.map in this version)"


def _map_prepare(params):
    def identity(data):
        return data

    def digest(data):
        return hashlib.sha256(data).digest()

    tiny = shapes.make_items(params["items"], params["item_bytes"])
    gil = [bytes([i % 256]) * params["gil_bytes"] for i in range(params["gil_items"])]
    return {
        "tiny": Work(tiny, identity, tiny),
        "gil": Work(gil, digest, [digest(d) for d in gil]),
    }


def _map_ours(work, p):
    return list(brask_queue.map(work.fn, work.items, workers=p["workers"]))


def _map_peer(work, p):
    return shapes.executor_map(work.items, work.fn, p["workers"], with_ids=False)


# A worker's call takes the interpreter lock on its own, so a caller that polls
# in a bare loop keeps it until the interpreter takes it away after its switch
# interval, and the worker waits meanwhile. Those variants run `items` items,
# the others 100 times as many, so that each run lasts long enough to time.
def _busy_prepare(params):
    def items(n):
        return shapes.make_items(n, params["item_bytes"])

    return {
        "few": Work(items(params["items"]), shapes.identity),
        "many": Work(items(100 * params["items"]), shapes.identity),
    }


def _busy_spin(work, p):
    return shapes.brask_polled(work.items, work.fn, shapes.spin)


def _busy_spin_tenth(work, p):
    interval = sys.getswitchinterval()
    sys.setswitchinterval(interval / 10)
    try:
        return shapes.brask_polled(work.items, work.fn, shapes.spin)
    finally:
        sys.setswitchinterval(interval)


def _busy_nap(work, p):
    return shapes.brask_polled(work.items, work.fn, shapes.nap)


def _busy_peer(work, p):
    return shapes.stdlib_polled(work.items, work.fn, shapes.spin)


# ---- the table ---------------------------------------------------------------------

SCENARIOS = (
    tiny_items_throughput(
        "batch",
        "push every item, then start the worker and take every result",
        (
            ours(
                "brask_queue: SEQUENTIAL, a buffer for every item, start_with_results after the pushes",
                clocked(_batch_ours),
            ),
            peer(
                "SimpleQueue",
                "SimpleQueue in + 1 thread + SimpleQueue out, all put first",
                clocked(_batch_peer),
            ),
        ),
        (throughput_vs_peer(0.8, 1.0),),
        how="from creating the queue to the last result; the callable returns its item",
        topic="a batch of tiny items with no bound needed",
    ),
    tiny_items_throughput(
        "fire",
        "fire and forget: start one worker, push every item, wait until all are processed",
        (
            Variant(
                "ours_128",
                "brask_queue, buffer 128",
                "brask_queue: start(f, 1), buffer_size=128 (the default)",
                clocked(_fire_ours_default),
                ours=True,
            ),
            Variant(
                "ours_all",
                "brask_queue, buffer for all",
                "brask_queue: start(f, 1), a buffer for every item",
                clocked(_fire_ours_all),
                ours=True,
            ),
            peer("SimpleQueue", "SimpleQueue + 1 thread, a sentinel, join()", clocked(_fire_peer)),
        ),
        (
            Compare(
                "throughput / peer, our best buffer_size",
                lambda f, p: ratio(max(f["ours_128"], f["ours_all"]), f["peer"]),
                ("ours_128", "ours_all", "peer"),
                target=(at_least(0.8),),
                goal=(at_least(1.0),),
                note=_fire_note,
            ),
        ),
        how="brask_queue waits on its counters (total_processed, then active_workers), "
        "the peer joins its thread after the sentinel",
        topic="fire-and-forget tiny items",
    ),
    tiny_items_throughput(
        "pipeline",
        "a bounded pipeline: a producer thread pushes while this thread takes the results",
        (
            ours(
                "brask_queue: buffer_size=128, started before the producer", clocked(_pipeline_ours)
            ),
            peer(
                "queue.Queue(128)",
                "queue.Queue(128) + 1 thread + SimpleQueue out",
                clocked(_pipeline_peer),
            ),
        ),
        (throughput_vs_peer(3, 5),),
        how="both bounded at 128 items in flight on the way in, as the shape needs",
        topic="a bounded pipeline",
    ),
    Scenario(
        "realwork",
        "real work: compress (zlib) and hash (sha256) the interpreter's own .py files",
        {"files": (2000, 50), "workers": 4},
        _realwork_prepare,
        THROUGHPUT,
        (
            ours(
                "brask_queue: {workers} PARALLEL workers, a buffer for every file, results in order",
                with_cpu(clocked(_realwork_ours)),
            ),
            peer(
                "ThreadPoolExecutor",
                "ThreadPoolExecutor({workers}).map",
                with_cpu(clocked(_realwork_peer)),
            ),
        ),
        (
            Compare(
                "throughput / peer, per CPU-second",
                # Wall time per CPU-second of the work, peer over ours; from
                # items/s, that is items/s times the work's CPU seconds.
                lambda f, p: ratio(f["ours"] * f["ours.cpu"], f["peer"] * f["peer.cpu"]),
                ("ours", "peer"),
                target=(at_least(1.1),),
                goal=(at_least(1.3),),
            ),
        ),
        extras={"cpu": ("CPU time of the work", "s")},
        how="files read into memory before the clock; every run's results equal a plain "
        "loop's byte for byte; each run's wall time is divided by the CPU time the work "
        "took, as in scale",
        topic="real work that releases the interpreter lock",
    ),
    tiny_items_throughput(
        "contention",
        "tiny items, the batch shape: 4 PARALLEL workers beside 1 SEQUENTIAL worker",
        (
            Variant(
                "ours_4",
                "4 PARALLEL",
                "brask_queue: 4 PARALLEL workers",
                clocked(_contention_4),
                ours=True,
            ),
            Variant(
                "ours_1",
                "1 SEQUENTIAL",
                "brask_queue: 1 SEQUENTIAL worker",
                clocked(_contention_1),
                ours=True,
            ),
        ),
        (
            Compare(
                "throughput, 4 PARALLEL / 1 SEQUENTIAL",
                better("ours_4", "ours_1"),
                ("ours_4", "ours_1"),
                target=(at_least(0.8),),
                goal=(at_least(1.0),),
                parity=None,
            ),
        ),
        how="what 4 workers taking turns at the interpreter lock cost beside one",
        topic="several workers taking turns on tiny items",
    ),
    Scenario(
        "latency",
        "one item in flight: the median round trip of push and get_blocking",
        {"round_trips": (5000, 50), "item_bytes": 16},
        lambda p: one(Work(shapes.make_items(p["round_trips"], p["item_bytes"]), shapes.identity)),
        ROUND_TRIP,
        (
            ours("brask_queue: push, then get_blocking", _latency_ours),
            peer("SimpleQueue", "SimpleQueue + 1 thread: put, then get", _latency_peer),
        ),
        (
            Compare(
                "round trip: times better than the peer",
                better_lower("ours", "peer"),
                ("ours", "peer"),
                target=(at_least(10),),
                goal=(at_least(30),),
            ),
        ),
        how="each round trip timed alone; the figure is their median",
        topic="the round trip of one item",
    ),
    Scenario(
        "scale",
        "work that releases the interpreter lock: sha256 of 1 MiB per item, W workers vs 1",
        {"items": 64, "item_bytes": 1 << 20},
        _scale_prepare,
        SECONDS,
        (
            Variant(
                "ours_w",
                "brask_queue W={workers}",
                "brask_queue: {workers} PARALLEL workers",
                with_cpu(_scale_ours_w),
                ours=True,
            ),
            Variant(
                "ours_1",
                "brask_queue W=1",
                "brask_queue: 1 worker",
                with_cpu(_scale_ours_1),
                ours=True,
            ),
            Variant(
                "peer_w",
                "ThreadPoolExecutor W={workers}",
                "ThreadPoolExecutor({workers})",
                with_cpu(clocked(_scale_peer_w)),
            ),
            Variant(
                "peer_1",
                "ThreadPoolExecutor W=1",
                "ThreadPoolExecutor(1)",
                with_cpu(clocked(_scale_peer_1)),
            ),
        ),
        (
            Compare(
                "speedup of {workers} workers over 1, per CPU-second",
                _ours_speedup,
                ("ours_w", "ours_w.cpu", "ours_1", "ours_1.cpu"),
                target=(
                    at_least(lambda f, p: 0.85 * p["workers"], "0.85 W"),
                    at_least(_peer_speedup, "the peer's"),
                ),
                goal=(at_least(lambda f, p: 0.95 * p["workers"], "0.95 W"),),
                sane=Bound("<=", lambda f, p: p["workers"], "W"),
                parity=_peer_speedup,
            ),
            Compare(
                "the peer's speedup of {workers} workers over 1, per CPU-second",
                _peer_speedup,
                ("peer_w", "peer_w.cpu", "peer_1", "peer_1.cpu"),
                sane=Bound("<=", lambda f, p: p["workers"], "W"),
                parity=None,
            ),
        ),
        extras={"cpu": ("CPU time of the hashing", "s")},
        how="W = min(4, usable cores); brask_queue timed from start_with_results to the "
        "last result (the items pushed first), the executor from its creation to the last "
        "result; each run's wall time is divided by the CPU time its hashing took (the "
        "threads' own CPU clocks), so that a core that runs slower in one run than in "
        "another does not pass for a speedup; no speedup can exceed W, and one that does "
        "is reported as impossible",
        topic="spreading lock-releasing work over workers",
    ),
    Scenario(
        "memory",
        "resident growth: items buffered in an unstarted queue; create/start/push/get/delete cycles",
        {"items": (1000000, 20000), "item_bytes": 100, "cycles": (2000, 20)},
        lambda p: one(Work(None, None)),
        MEGABYTES,
        (
            Variant(
                "fill",
                "resident growth",
                "brask_queue: growth, {items} items buffered",
                _memory_fill,
                ours=True,
            ),
            Variant(
                "cycles",
                "resident growth",
                "brask_queue: growth over {cycles} cycles",
                _memory_cycles,
                ours=True,
            ),
        ),
        (
            Compare(
                "resident growth / payload",
                lambda f, p: ratio(f["fill"], _payload_mb(p)),
                ("fill",),
                target=(Bound("<=", 2.5),),
                sane=Bound(">=", 1.0, "1 (the payload itself)"),
                parity=None,
            ),
            Compare(
                "growth over {cycles} cycles",
                lambda f, p: f["cycles"],
                ("cycles",),
                target=(Bound("<", 20, "20 MB"),),
                unit="MB",
                parity=None,
            ),
        ),
        how="each repetition in fresh interpreters, resident set size from /proc/self/statm",
        repeat_share=0.5,
        topic="memory",
    ),
    Scenario(
        "map",
        "brask_queue.map beside ThreadPoolExecutor.map: tiny items, and items that release the lock",
        {
            "items": (200000, 200),
            "item_bytes": 16,
            "gil_items": (256, 16),
            "gil_bytes": 1 << 18,
            "workers": 4,
        },
        _map_prepare,
        THROUGHPUT,
        (
            Variant(
                "ours_tiny",
                "brask_queue.map",
                "brask_queue.map(fn, items, workers={workers}), tiny items",
                clocked(_map_ours),
                ours=True,
                work="tiny",
            ),
            Variant(
                "peer_tiny",
                "ThreadPoolExecutor.map",
                "ThreadPoolExecutor({workers}).map, tiny items",
                clocked(_map_peer),
                work="tiny",
            ),
            Variant(
                "ours_gil",
                "brask_queue.map",
                "brask_queue.map, sha256 of 256 KiB",
                clocked(_map_ours),
                ours=True,
                work="gil",
            ),
            Variant(
                "peer_gil",
                "ThreadPoolExecutor.map",
                "ThreadPoolExecutor.map, sha256 of 256 KiB",
                clocked(_map_peer),
                work="gil",
            ),
        ),
        (
            Compare(
                "tiny items: throughput / peer",
                better("ours_tiny", "peer_tiny"),
                ("ours_tiny", "peer_tiny"),
            ),
            Compare(
                "GIL-releasing items: throughput / peer",
                better("ours_gil", "peer_gil"),
                ("ours_gil", "peer_gil"),
            ),
        ),
        available=_map_available,
        how="results in order, checked against a plain loop",
        topic={
            "tiny items: throughput / peer": "an ordered map of tiny items",
            "GIL-releasing items: throughput / peer": "an ordered map of lock-releasing work",
        },
    ),
    Scenario(
        "busy_caller",
        "one worker while the calling thread polls total_processed() without a pause",
        {"items": (2000, 20), "item_bytes": 16},
        _busy_prepare,
        THROUGHPUT,
        (
            Variant(
                "ours_spin",
                "brask_queue, a bare polling loop",
                "brask_queue: start(f, 1), the caller polls in a bare loop, {items} items",
                _busy_spin,
                ours=True,
                work="few",
            ),
            Variant(
                "ours_spin_tenth",
                "brask_queue, a bare loop, a tenth of the switch interval",
                "brask_queue: the same, the switch interval a tenth of the default, {items} items",
                _busy_spin_tenth,
                ours=True,
                work="few",
            ),
            Variant(
                "ours_nap",
                "brask_queue, 1 ms sleeps between polls",
                "brask_queue: start(f, 1), the caller sleeps 1 ms between polls",
                _busy_nap,
                ours=True,
                work="many",
            ),
            Variant(
                "peer",
                "SimpleQueue, a bare polling loop",
                "SimpleQueue + 1 thread, the caller polls in a bare loop",
                _busy_peer,
                work="many",
            ),
        ),
        (
            Compare(
                "a bare polling loop: throughput / peer",
                better("ours_spin", "peer"),
                ("ours_spin", "peer"),
            ),
            Compare(
                "1 ms sleeps between polls: throughput / peer in a bare loop",
                better("ours_nap", "peer"),
                ("ours_nap", "peer"),
            ),
            Compare(
                "a bare polling loop: a tenth of the switch interval / the default",
                better("ours_spin_tenth", "ours_spin"),
                ("ours_spin_tenth", "ours_spin"),
                parity=None,
            ),
        ),
        how="one worker, the items pushed first; from start (the peer: its thread's "
        "start) until the caller's poll sees every item done; the bare-loop variants "
        "of brask_queue run {items} items, the others 100 times as many",
        topic={
            "a bare polling loop: throughput / peer": "a caller that polls without a pause",
            "1 ms sleeps between polls: throughput / peer in a bare loop": (
                "a caller that sleeps between polls"
            ),
        },
    ),
)

BY_NAME = {s.name: s for s in SCENARIOS}
NAMES = [s.name for s in SCENARIOS]
