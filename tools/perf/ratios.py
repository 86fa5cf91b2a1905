"""Ratios of brask_queue to its strongest standard-library peer, shape by shape.

    python tools/perf/ratios.py                     # every row, 5 rounds
    taskset -c 12-15 python tools/perf/ratios.py --rows batch,fire -r 9

Each row runs ours and the peer alternately, round after round, in one
process, and prints the ratio of the medians (above 1 is better for us,
whichever way the raw figure points). It is a quick instrument for tuning,
not the benchmark suite (python -m brask_queue), whose figures are the ones
to quote.
"""

import argparse
import gc
import hashlib
import os
import queue
import statistics
import sys
import sysconfig
import threading
import time
import zlib
from concurrent.futures import ThreadPoolExecutor

from brask_queue import PARALLEL, SEQUENTIAL, PyAsyncQueue


def identity(item_id, data):
    return data


def make_items(n, size=16):
    return [(i % (1 << 64)).to_bytes(8, "little") * (size // 8) for i in range(n)]


def clocked(fn):
    gc.collect()
    gc.disable()
    try:
        t = time.perf_counter()
        fn()
        return time.perf_counter() - t
    finally:
        gc.enable()


# ---- batch ----------------------------------------------------------------------


def ours_batch(items, mode=SEQUENTIAL, workers=1):
    def run():
        q = PyAsyncQueue(mode, len(items))
        push = q.push
        for d in items:
            push(d)
        q.start_with_results(identity, workers)
        get = q.get_blocking
        for _ in range(len(items)):
            _ = get().result

    return clocked(run)


def peer_batch(items):
    def run():
        inbox, outbox = queue.SimpleQueue(), queue.SimpleQueue()
        put = inbox.put
        for i, d in enumerate(items, 1):
            put((i, d))
        put(None)

        def work():
            get, out = inbox.get, outbox.put
            while True:
                job = get()
                if job is None:
                    return
                out((job[0], identity(job[0], job[1])))

        t = threading.Thread(target=work)
        t.start()
        get = outbox.get
        for _ in range(len(items)):
            get()[1]
        t.join()

    return clocked(run)


# ---- fire -----------------------------------------------------------------------


def ours_fire(items, buffer_size):
    def run():
        n = len(items)
        done = threading.Event()

        def fn(item_id, data):
            if item_id == n:
                done.set()

        q = PyAsyncQueue(SEQUENTIAL, buffer_size)
        q.start(fn, 1)
        push = q.push
        for d in items:
            push(d)
        if not done.wait(60):
            raise RuntimeError("fire: the last item never arrived")

    return clocked(run)


def peer_fire(items):
    def run():
        inbox = queue.SimpleQueue()

        def work():
            get = inbox.get
            while True:
                job = get()
                if job is None:
                    return
                identity(job[0], job[1])

        t = threading.Thread(target=work)
        t.start()
        put = inbox.put
        for i, d in enumerate(items, 1):
            put((i, d))
        put(None)
        t.join()

    return clocked(run)


# ---- pipeline -------------------------------------------------------------------


def ours_pipeline(items):
    def run():
        q = PyAsyncQueue(SEQUENTIAL, 128)
        q.start_with_results(identity, 1)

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

    return clocked(run)


def peer_pipeline(items):
    def run():
        inbox, outbox = queue.Queue(128), queue.SimpleQueue()

        def work():
            get, out = inbox.get, outbox.put
            while True:
                job = get()
                if job is None:
                    return
                out((job[0], identity(job[0], job[1])))

        def produce():
            put = inbox.put
            for i, d in enumerate(items, 1):
                put((i, d))
            put(None)

        w = threading.Thread(target=work)
        p = threading.Thread(target=produce)
        w.start()
        p.start()
        get = outbox.get
        for _ in range(len(items)):
            get()[1]
        p.join()
        w.join()

    return clocked(run)


# ---- real work ------------------------------------------------------------------


def library_files(limit):
    root = sysconfig.get_paths()["stdlib"]
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "__pycache__"))
        found.extend(os.path.join(dirpath, f) for f in sorted(filenames) if f.endswith(".py"))
    out = []
    for path in found[:limit]:
        with open(path, "rb") as f:
            out.append(f.read())
    return out


def compress_and_hash(item_id, data):
    return hashlib.sha256(data).digest() + zlib.compress(data, 6)


def ours_real(items, expected, workers=4):
    out = [None] * len(items)

    def run():
        q = PyAsyncQueue(PARALLEL, len(items))
        q.start_with_results(compress_and_hash, workers)
        push = q.push
        for d in items:
            push(d)
        get = q.get_blocking
        for _ in range(len(items)):
            r = get()
            out[r.id - 1] = r.result

    s = clocked(run)
    if out != expected:
        raise RuntimeError("real work: results differ from the plain loop")
    return s


def peer_real(items, expected, workers=4):
    out = []

    def run():
        with ThreadPoolExecutor(workers) as ex:
            out.extend(ex.map(compress_and_hash, range(1, len(items) + 1), items))

    s = clocked(run)
    if out != expected:
        raise RuntimeError("real work: results differ from the plain loop")
    return s


# ---- latency --------------------------------------------------------------------


def ours_latency(n, data=b"x" * 16):
    q = PyAsyncQueue()
    q.start_with_results(identity, 1)
    push, get, clock = q.push, q.get_blocking, time.perf_counter
    rtts = []
    gc.disable()
    try:
        for _ in range(n):
            t0 = clock()
            push(data)
            _ = get().result
            rtts.append(clock() - t0)
    finally:
        gc.enable()
    return statistics.median(rtts)


def peer_latency(n, data=b"x" * 16):
    requests, replies = queue.SimpleQueue(), queue.SimpleQueue()

    def work():
        get, put = requests.get, replies.put
        while True:
            job = get()
            if job is None:
                return
            put((job[0], identity(job[0], job[1])))

    t = threading.Thread(target=work)
    t.start()
    put, get, clock = requests.put, replies.get, time.perf_counter
    rtts = []
    gc.disable()
    try:
        for i in range(1, n + 1):
            t0 = clock()
            put((i, data))
            get()[1]
            rtts.append(clock() - t0)
    finally:
        gc.enable()
        put(None)
        t.join()
    return statistics.median(rtts)


# ---- scale ----------------------------------------------------------------------


def sha256_work(item_id, data):
    return hashlib.sha256(data).digest()


def ours_scale(items, workers):
    q = PyAsyncQueue(PARALLEL, len(items))
    for d in items:
        q.push(d)

    def run():
        q.start_with_results(sha256_work, workers)
        get = q.get_blocking
        for _ in range(len(items)):
            _ = get().result

    return clocked(run)


def peer_scale(items, workers):
    def run():
        with ThreadPoolExecutor(workers) as ex:
            for _ in ex.map(sha256_work, range(1, len(items) + 1), items):
                pass

    return clocked(run)


# ---- rows -----------------------------------------------------------------------


def alternate(variants, rounds):
    samples = {name: [] for name, _ in variants}
    for _ in range(rounds):
        for name, fn in variants:
            samples[name].append(fn())
    return {name: statistics.median(v) for name, v in samples.items()}


def row_batch(args):
    items = make_items(args.items)
    m = alternate(
        [("ours", lambda: ours_batch(items)), ("peer", lambda: peer_batch(items))], args.rounds
    )
    return m["peer"] / m["ours"], "%.0f vs %.0f ns/item" % (
        m["ours"] / len(items) * 1e9,
        m["peer"] / len(items) * 1e9,
    )


def row_fire(args):
    items = make_items(args.items)
    m = alternate(
        [
            ("ours", lambda: ours_fire(items, len(items) + 1)),
            ("ours128", lambda: ours_fire(items, 128)),
            ("peer", lambda: peer_fire(items)),
        ],
        args.rounds,
    )
    return m["peer"] / m["ours"], "%.0f (buffer 128: %.0f) vs %.0f ns/item" % (
        m["ours"] / len(items) * 1e9,
        m["ours128"] / len(items) * 1e9,
        m["peer"] / len(items) * 1e9,
    )


def row_pipeline(args):
    items = make_items(args.items)
    m = alternate(
        [("ours", lambda: ours_pipeline(items)), ("peer", lambda: peer_pipeline(items))],
        args.rounds,
    )
    return m["peer"] / m["ours"], "%.0f vs %.0f ns/item" % (
        m["ours"] / len(items) * 1e9,
        m["peer"] / len(items) * 1e9,
    )


def row_real(args):
    items = library_files(args.files)
    expected = [compress_and_hash(i, d) for i, d in enumerate(items, 1)]
    m = alternate(
        [
            ("ours", lambda: ours_real(items, expected)),
            ("peer", lambda: peer_real(items, expected)),
        ],
        args.rounds,
    )
    mb = sum(map(len, items)) / 1e6
    return m["peer"] / m["ours"], "%.3f vs %.3f s (%d files, %.0f MB)" % (
        m["ours"],
        m["peer"],
        len(items),
        mb,
    )


def row_contention(args):
    items = make_items(args.items)
    m = alternate(
        [
            ("par", lambda: ours_batch(items, PARALLEL, 4)),
            ("seq", lambda: ours_batch(items, SEQUENTIAL, 1)),
        ],
        args.rounds,
    )
    return m["seq"] / m["par"], "%.0f vs %.0f ns/item" % (
        m["par"] / len(items) * 1e9,
        m["seq"] / len(items) * 1e9,
    )


def row_latency(args):
    m = alternate(
        [
            ("ours", lambda: ours_latency(args.round_trips)),
            ("peer", lambda: peer_latency(args.round_trips)),
        ],
        args.rounds,
    )
    return m["peer"] / m["ours"], "%.1f vs %.1f us" % (m["ours"] * 1e6, m["peer"] * 1e6)


def row_scale(args):
    w = min(4, len(os.sched_getaffinity(0)))
    items = [bytes([i % 256]) * (1 << 20) for i in range(64)]
    m = alternate(
        [
            ("ours_w", lambda: ours_scale(items, w)),
            ("ours_1", lambda: ours_scale(items, 1)),
            ("peer_w", lambda: peer_scale(items, w)),
            ("peer_1", lambda: peer_scale(items, 1)),
        ],
        args.rounds,
    )
    ours = m["ours_1"] / m["ours_w"]
    peer = m["peer_1"] / m["peer_w"]
    return ours / w, "speedup %.2f (peer %.2f) with W=%d; ours/peer %.2f" % (
        ours,
        peer,
        w,
        ours / peer,
    )


ROWS = {
    "batch": row_batch,
    "fire": row_fire,
    "pipeline": row_pipeline,
    "real": row_real,
    "contention": row_contention,
    "latency": row_latency,
    "scale": row_scale,
}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", default=",".join(ROWS), help="comma-separated: " + ",".join(ROWS))
    ap.add_argument("-r", "--rounds", type=int, default=5)
    ap.add_argument("--items", type=int, default=200000)
    ap.add_argument("--files", type=int, default=3000)
    ap.add_argument("--round-trips", type=int, default=5000)
    args = ap.parse_args(argv)
    cores = len(os.sched_getaffinity(0))
    print("CPython %s, %d cores, %d rounds" % (sys.version.split()[0], cores, args.rounds))
    for name in args.rows.split(","):
        value, detail = ROWS[name](args)
        print("%-10s %6.2f   %s" % (name, value, detail), flush=True)


if __name__ == "__main__":
    main()
