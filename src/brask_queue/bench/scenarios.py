"""The scenarios: brask_queue beside its standard-library peers.

Every scenario gives each variant the same work in the same shape: the same
pre-built items, the same callable, the same way of waiting for the end.
Items are built before the clock starts; what is timed is what a user would
wait for.
"""

import hashlib
import json
import os
import queue
import statistics
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from brask_queue import PARALLEL, SEQUENTIAL, PyAsyncQueue
from brask_queue.bench.core import (
    Check,
    Comparison,
    Figure,
    ScenarioResult,
    interleave,
    paused_gc,
    ratio,
    timed,
    usable_cores,
)

# Sizes at scale 1.0: the sizes the targets are stated for.
FULL_SIZES = {
    "batch": {"items": 200000, "item_bytes": 16},
    "pipeline": {"items": 200000, "item_bytes": 16},
    "fire": {"items": 200000, "item_bytes": 16},
    "scale": {"items": 64, "item_bytes": 1 << 20},
    "contention": {"items": 200000, "item_bytes": 16},
    "latency": {"round_trips": 5000, "item_bytes": 16},
    "floor": {"items": 200000, "item_bytes": 16},
    "memory": {"items": 1000000, "item_bytes": 100, "cycles": 2000},
}

# Below these counts a figure says more about start-up than about the steady
# state, so even a smoke run keeps them.
_MINIMUM = {"items": 200, "round_trips": 50, "cycles": 20}


def sizes(name, scale):
    out = {}
    for key, full in FULL_SIZES[name].items():
        if key == "item_bytes" or (name == "scale" and key == "items"):
            out[key] = full  # the shape of the work, not its amount
        else:
            out[key] = max(_MINIMUM[key], int(round(full * scale)))
    return out


def identity(item_id, data):
    return data


def make_items(n, item_bytes):
    # Distinct objects, as real items would be, built once outside the clock.
    return [(i % (1 << 64)).to_bytes(8, "little") * (item_bytes // 8) for i in range(n)]


# ---- the batch shape ---------------------------------------------------------------


def brask_batch(items, fn, mode=SEQUENTIAL, workers=1):
    """Push everything into an unstarted queue, start it, take every result."""
    q = PyAsyncQueue(mode, len(items))
    push = q.push
    for d in items:
        push(d)
    q.start_with_results(fn, workers)
    get = q.get_blocking
    for _ in range(len(items)):
        _ = get().result


def tpe_batch(items, fn, workers=1):
    with ThreadPoolExecutor(workers) as ex:
        for _ in ex.map(fn, range(1, len(items) + 1), items):
            pass


def stdlib_queue_batch(items, fn):
    """queue.Queue in, one thread, queue.Queue out: the batch shape by hand."""
    inbox = queue.Queue()
    outbox = queue.Queue()
    put = inbox.put
    for i, d in enumerate(items, 1):
        put((i, d))
    put(None)

    def work():
        get = inbox.get
        out = outbox.put
        while True:
            job = get()
            if job is None:
                return
            out((job[0], fn(job[0], job[1])))

    t = threading.Thread(target=work)
    t.start()
    get = outbox.get
    for _ in range(len(items)):
        _ = get()[1]
    t.join()


def scenario_batch(scale, repeat, progress):
    p = sizes("batch", scale)
    items = make_items(p["items"], p["item_bytes"])
    n = len(items)
    samples = interleave(
        [
            ("brask_queue", lambda: brask_batch(items, identity)),
            ("ThreadPoolExecutor(1).map", lambda: tpe_batch(items, identity)),
            ("queue.Queue + 1 thread", lambda: stdlib_queue_batch(items, identity)),
        ],
        repeat,
        progress,
    )
    figs = _throughput_figures(samples, n)
    ours, best = _ours_and_best_peer(figs)
    return ScenarioResult(
        "batch",
        "push all, then start_with_results and take every result",
        p,
        figs,
        [
            Comparison(
                "throughput / best peer (%s)" % best.variant,
                ratio(ours.value, best.value),
                target=Check(">=", 4),
                goal=Check(">=", 10),
            )
        ],
    )


# ---- pipeline: one thread pushes while the main thread takes results ---------------


def brask_pipeline(items, fn):
    q = PyAsyncQueue()
    q.start_with_results(fn, 1)

    def produce():
        push = q.push
        for d in items:
            push(d)

    t = threading.Thread(target=produce)
    t.start()
    get = q.get_blocking
    for _ in range(len(items)):
        _ = get().result
    t.join()


def stdlib_pipeline(items, fn):
    inbox = queue.Queue(128)
    outbox = queue.Queue(128)

    def work():
        get = inbox.get
        out = outbox.put
        while True:
            job = get()
            if job is None:
                return
            out((job[0], fn(job[0], job[1])))

    def produce():
        put = inbox.put
        for i, d in enumerate(items, 1):
            put((i, d))
        put(None)

    w = threading.Thread(target=work)
    t = threading.Thread(target=produce)
    w.start()
    t.start()
    get = outbox.get
    for _ in range(len(items)):
        _ = get()[1]
    t.join()
    w.join()


def scenario_pipeline(scale, repeat, progress):
    p = sizes("pipeline", scale)
    items = make_items(p["items"], p["item_bytes"])
    samples = interleave(
        [
            ("brask_queue", lambda: brask_pipeline(items, identity)),
            ("queue.Queue(128) + 1 thread", lambda: stdlib_pipeline(items, identity)),
        ],
        repeat,
        progress,
    )
    figs = _throughput_figures(samples, len(items))
    ours, best = _ours_and_best_peer(figs)
    return ScenarioResult(
        "pipeline",
        "started queue; a thread pushes while the main thread takes results",
        p,
        figs,
        [
            Comparison(
                "throughput / peer",
                ratio(ours.value, best.value),
                target=Check(">=", 3),
                goal=Check(">=", 8),
            )
        ],
    )


# ---- fire and forget ---------------------------------------------------------------


def brask_fire(items, fn):
    q = PyAsyncQueue()
    q.start(fn, 1)
    push = q.push
    for d in items:
        push(d)
    n = len(items)
    processed = q.total_processed
    while processed() < n:
        # A short sleep, not a spin: a spinning poller would hold the
        # interpreter lock that the worker needs.
        time.sleep(0.0002)


def stdlib_fire(items, fn):
    inbox = queue.Queue()

    def work():
        get = inbox.get
        while True:
            job = get()
            if job is None:
                return
            fn(job[0], job[1])

    t = threading.Thread(target=work)
    t.start()
    put = inbox.put
    for i, d in enumerate(items, 1):
        put((i, d))
    put(None)
    t.join()


def scenario_fire(scale, repeat, progress):
    p = sizes("fire", scale)
    items = make_items(p["items"], p["item_bytes"])
    samples = interleave(
        [
            ("brask_queue", lambda: brask_fire(items, identity)),
            ("queue.Queue + 1 thread", lambda: stdlib_fire(items, identity)),
        ],
        repeat,
        progress,
    )
    figs = _throughput_figures(samples, len(items))
    ours, best = _ours_and_best_peer(figs)
    return ScenarioResult(
        "fire",
        "start(f, 1), push N, wait until total_processed() is N",
        p,
        figs,
        [
            Comparison(
                "throughput / peer",
                ratio(ours.value, best.value),
                target=Check(">=", 4),
                goal=Check(">=", 10),
            )
        ],
    )


# ---- scale: work that releases the interpreter lock --------------------------------


def sha256_work(item_id, data):
    return hashlib.sha256(data).digest()


def brask_scale_timed(items, workers):
    """Seconds from start_with_results to the last result (pushing is setup)."""
    q = PyAsyncQueue(PARALLEL, len(items))
    for d in items:
        q.push(d)

    def run():
        q.start_with_results(sha256_work, workers)
        get = q.get_blocking
        for _ in range(len(items)):
            _ = get().result

    return timed(run)


def scenario_scale(scale, repeat, progress):
    p = sizes("scale", scale)
    w = min(4, usable_cores())
    p["workers"] = w
    items = [bytes([i % 256]) * p["item_bytes"] for i in range(p["items"])]

    def tpe(workers):
        return lambda: tpe_batch(items, sha256_work, workers)

    # brask_queue's variants time themselves (the push is setup); the
    # interleaving helper just records what they return.
    variants = [
        ("brask_queue W=%d" % w, lambda: brask_scale_timed(items, w)),
        ("brask_queue W=1", lambda: brask_scale_timed(items, 1)),
        ("ThreadPoolExecutor W=%d" % w, lambda: timed(tpe(w))),
        ("ThreadPoolExecutor W=1", lambda: timed(tpe(1))),
    ]
    samples = interleave(variants, repeat, progress, measure=lambda fn: fn())
    figs = [
        Figure(name, s, "s", ours=name.startswith("brask"), higher_is_better=False)
        for name, s in samples.items()
    ]
    ours_speedup = ratio(figs[1].value, figs[0].value)
    peer_speedup = ratio(figs[3].value, figs[2].value)
    return ScenarioResult(
        "scale",
        "sha256 of 1 MiB per item, PARALLEL, W workers vs 1",
        p,
        figs,
        [
            Comparison(
                "speedup W=%d vs W=1 (peer: %.2fx)" % (w, peer_speedup),
                ours_speedup,
                target=Check(">=", 0.85 * w),
                goal=None,
                extra=[Check(">=", peer_speedup)],
                note="the target also needs the speedup to reach the peer's",
            )
        ],
    )


# ---- contention: 4 workers on tiny items ------------------------------------------


def scenario_contention(scale, repeat, progress):
    p = sizes("contention", scale)
    items = make_items(p["items"], p["item_bytes"])
    samples = interleave(
        [
            ("brask_queue 4 PARALLEL", lambda: brask_batch(items, identity, PARALLEL, 4)),
            ("brask_queue 1 SEQUENTIAL", lambda: brask_batch(items, identity, SEQUENTIAL, 1)),
        ],
        repeat,
        progress,
    )
    figs = _throughput_figures(samples, len(items))
    for f in figs:
        f.ours = True
    return ScenarioResult(
        "contention",
        "batch shape, trivial callable, 4 PARALLEL workers vs 1 SEQUENTIAL",
        p,
        figs,
        [
            Comparison(
                "throughput 4 workers / 1 worker",
                ratio(figs[0].value, figs[1].value),
                target=Check(">=", 0.5),
                goal=Check(">=", 0.9),
            )
        ],
    )


# ---- latency: one item in flight ---------------------------------------------------


def brask_latency(n, data):
    q = PyAsyncQueue()
    q.start_with_results(identity, 1)
    push = q.push
    get = q.get_blocking
    clock = time.perf_counter
    rtts = []
    for _ in range(n):
        t0 = clock()
        push(data)
        _ = get().result
        rtts.append(clock() - t0)
    return statistics.median(rtts)


def stdlib_latency(n, data):
    requests = queue.SimpleQueue()
    replies = queue.SimpleQueue()

    def work():
        get = requests.get
        put = replies.put
        while True:
            job = get()
            if job is None:
                return
            put((job[0], identity(job[0], job[1])))

    t = threading.Thread(target=work)
    t.start()
    put = requests.put
    get = replies.get
    clock = time.perf_counter
    rtts = []
    for i in range(1, n + 1):
        t0 = clock()
        put((i, data))
        _ = get()[1]
        rtts.append(clock() - t0)
    put(None)
    t.join()
    return statistics.median(rtts)


def scenario_latency(scale, repeat, progress):
    p = sizes("latency", scale)
    n = p["round_trips"]
    data = b"x" * p["item_bytes"]
    samples = interleave(
        [
            ("brask_queue", lambda: brask_latency(n, data)),
            ("queue.SimpleQueue + 1 thread", lambda: stdlib_latency(n, data)),
        ],
        repeat,
        progress,
        measure=paused_gc,
    )
    figs = [
        Figure(
            name,
            [s * 1e6 for s in v],
            "us median",
            ours=name == "brask_queue",
            higher_is_better=False,
        )
        for name, v in samples.items()
    ]
    return ScenarioResult(
        "latency",
        "one item in flight: push then get_blocking, round trip",
        p,
        figs,
        [
            Comparison(
                "median round trip / peer",
                ratio(figs[0].value, figs[1].value),
                target=Check("<=", 0.5),
                goal=Check("<=", 0.1),
            )
        ],
    )


# ---- floor: the cost of the call itself --------------------------------------------


def plain_loop(items, fn):
    for i, d in enumerate(items, 1):
        fn(i, d)


def scenario_floor(scale, repeat, progress):
    p = sizes("floor", scale)
    items = make_items(p["items"], p["item_bytes"])
    n = len(items)
    samples = interleave(
        [
            ("brask_queue batch", lambda: brask_batch(items, identity)),
            ("plain loop in this thread", lambda: plain_loop(items, identity)),
        ],
        repeat,
        progress,
    )
    figs = [
        Figure(
            name,
            [s / n * 1e9 for s in v],
            "ns/item",
            ours=name.startswith("brask"),
            higher_is_better=False,
        )
        for name, v in samples.items()
    ]
    return ScenarioResult(
        "floor",
        "batch per-item time beside a plain loop calling the same callable",
        p,
        figs,
        [
            Comparison(
                "per-item time / plain call",
                ratio(figs[0].value, figs[1].value),
                note="reported only: how close the queue comes to the call itself",
            )
        ],
    )


# ---- memory: resident growth, measured in a fresh interpreter ----------------------


def _run_memory_child(args, timeout=600):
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
        raise RuntimeError(
            "memory measurement failed (exit %d): %s"
            % (proc.returncode, proc.stderr.decode("utf-8", "replace").strip())
        )
    return json.loads(proc.stdout.decode("utf-8").strip().splitlines()[-1])


def scenario_memory(scale, repeat, progress):
    p = sizes("memory", scale)
    payload = p["items"] * p["item_bytes"]
    fill, cycles = [], []
    for rep in range(repeat):
        r = _run_memory_child(["fill", p["items"], p["item_bytes"]])
        fill.append(r["growth_bytes"])
        progress("  rep %d/%d  %-34s %.1f MB" % (rep + 1, repeat, "fill", r["growth_bytes"] / 1e6))
        r = _run_memory_child(["cycles", p["cycles"], p["item_bytes"]])
        cycles.append(r["growth_bytes"])
        progress(
            "  rep %d/%d  %-34s %.1f MB" % (rep + 1, repeat, "cycles", r["growth_bytes"] / 1e6)
        )
    figs = [
        Figure(
            "brask_queue growth, %d items" % p["items"],
            [b / 1e6 for b in fill],
            "MB",
            ours=True,
            higher_is_better=False,
        ),
        Figure("payload", [payload / 1e6], "MB", higher_is_better=False),
        Figure(
            "brask_queue growth, %d cycles" % p["cycles"],
            [b / 1e6 for b in cycles],
            "MB",
            ours=True,
            higher_is_better=False,
        ),
    ]
    return ScenarioResult(
        "memory",
        "resident growth: items buffered in an unstarted queue; create/start/push/get/delete cycles",
        p,
        figs,
        [
            Comparison(
                "resident growth / payload",
                ratio(figs[0].value, figs[1].value),
                target=Check("<=", 2.5),
            ),
            Comparison(
                "growth over %d cycles" % p["cycles"],
                figs[2].value,
                unit="MB",
                target=Check("<", 20),
            ),
        ],
    )


# ---- helpers and the registry ------------------------------------------------------


def _throughput_figures(samples, n):
    return [
        Figure(name, [n / s for s in v], "items/s", ours=name.startswith("brask"))
        for name, v in samples.items()
    ]


def _ours_and_best_peer(figs):
    ours = [f for f in figs if f.ours][0]
    peers = [f for f in figs if not f.ours]
    return ours, max(peers, key=lambda f: f.value)


SCENARIOS = [
    ("batch", scenario_batch),
    ("pipeline", scenario_pipeline),
    ("fire", scenario_fire),
    ("scale", scenario_scale),
    ("contention", scenario_contention),
    ("latency", scenario_latency),
    ("floor", scenario_floor),
    ("memory", scenario_memory),
]

NAMES = [name for name, _ in SCENARIOS]


def run_scenario(name, scale, repeat, progress):
    fn = dict(SCENARIOS)[name]
    t0 = time.perf_counter()
    result = fn(scale, repeat, progress)
    result.seconds = time.perf_counter() - t0
    return result
