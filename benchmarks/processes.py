#!/usr/bin/env python3
"""CPU-bound pure Python over processes: brask_queue.map(executor=...) beside the standard library.

    taskset -c 11-14 python benchmarks/processes.py           # about a minute
    taskset -c 11-14 python benchmarks/processes.py --dask    # and a local cluster too
    python benchmarks/processes.py --items 200 --repeat 1     # a smoke run

Every item costs the same pure-Python work (a loop over its bytes), which
holds the interpreter lock throughout: threads take turns at it, processes
share it out. Side by side in one run, with --processes worker processes
each (started before the clock, the platform's start method for all):

- brask_queue.map(fn, items, executor=ProcessPoolExecutor(P), chunksize=C)
- ProcessPoolExecutor(P).map(fn, items, chunksize=C)
- multiprocessing.Pool(P).imap(fn, items, chunksize=C)

each at every chunk size of --chunksizes, the repetitions interleaved
(every round runs each variant once, in a rotating order); a figure is the
median. The verdict compares each one's best chunk size. For scale, the
plain loop in this process and brask_queue.map on --processes native
threads run the same work. Then the memory bound: brask_queue.map over an
endless input pulls at most in_flight items ahead of the caller, however
long it runs; Pool.imap's feeder pulls as far ahead as it gets in the time,
and ProcessPoolExecutor.map (before 3.14) takes the whole input before its
first result, so an endless one never starts.

With --dask the same work runs through brask_queue.map on a
dask.distributed cluster of --processes worker processes on 127.0.0.1
(one thread each), with the executor of Client.get_executor(pure=False),
at the two largest chunk sizes.
"""

from __future__ import annotations

import argparse
import concurrent.futures as cf
import itertools
import multiprocessing
import os
import platform
import resource
import statistics
import sys
import time

import brask_queue

ITEM_BYTES = 32


def spin(data: bytes) -> bytes:
    """Pure-Python work: a rolling hash over the item, ROUNDS times."""
    h = 0
    for _ in range(ROUNDS):
        for b in data:
            h = (h * 31 + b) & 0xFFFFFFFF
    return h.to_bytes(4, "little")


ROUNDS = int(os.environ.get("BRASK_BENCH_ROUNDS", "2"))


def make_items(n: int) -> list[bytes]:
    return [(b"%08d" % i) * (ITEM_BYTES // 8) for i in range(n)]


def plain_loop(items, chunksize, pools):
    return [spin(d) for d in items]


def ours_threads(items, chunksize, pools):
    return list(brask_queue.map(spin, items, workers=pools["workers"]))


def ours(items, chunksize, pools):
    return list(brask_queue.map(spin, items, executor=pools["executor"], chunksize=chunksize))


def executor_map(items, chunksize, pools):
    return list(pools["executor"].map(spin, items, chunksize=chunksize))


def pool_imap(items, chunksize, pools):
    return list(pools["pool"].imap(spin, items, chunksize=chunksize))


def ours_dask(items, chunksize, pools):
    return list(brask_queue.map(spin, items, executor=pools["dask"], chunksize=chunksize))


CHUNKED = [
    ("brask_queue.map(executor=ProcessPoolExecutor)", ours),
    ("ProcessPoolExecutor.map", executor_map),
    ("multiprocessing.Pool.imap", pool_imap),
]


def warm(pools, processes):
    # Every worker process started and past its imports before any clock runs.
    items = make_items(4 * processes)
    list(pools["executor"].map(spin, items))
    pools["pool"].map(spin, items, chunksize=1)
    if "dask" in pools:
        list(brask_queue.map(spin, items, executor=pools["dask"]))


def interleaved(variants, items, repeat, pools, expected, log):
    """{name: [items/s per round]}, each round in a rotated order."""
    samples = {name: [] for name, _, _ in variants}
    for r in range(repeat):
        k = r % len(variants)
        for name, run, chunksize in variants[k:] + variants[:k]:
            t0 = time.perf_counter()
            got = run(items, chunksize, pools)
            seconds = time.perf_counter() - t0
            if got != expected:
                sys.exit("%s: results differ from the plain loop's" % name)
            samples[name].append(len(items) / seconds)
        log("  round %d/%d done" % (r + 1, repeat))
    return samples


class Counted:
    """An endless input that counts what was pulled from it."""

    def __init__(self):
        self.pulled = 0

    def __iter__(self):
        for i in itertools.count():
            self.pulled += 1
            yield (b"%08d" % i) * (ITEM_BYTES // 8)


def max_rss_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def slowly(results, n, most_ahead):
    """Takes n results at about a third of the workers' pace; returns the
    most items that were pulled and not yet taken at any time."""
    most = 0
    for taken, _ in enumerate(itertools.islice(results, n), 1):
        most = max(most, most_ahead(taken))
        if taken % 50 == 0:
            time.sleep(0.001)
    return most


def endless(run, n):
    """(most items pulled ahead, peak resident growth in KiB) of run(source) over n results."""
    source = Counted()
    rss0 = max_rss_kib()
    results = run(source)
    most = slowly(results, n, lambda taken: source.pulled - taken)
    grown = max_rss_kib() - rss0
    close = getattr(results, "close", None)
    if close is not None:
        close()
    return most, grown


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--processes", type=int, default=4)
    ap.add_argument("--items", type=int, default=100_000)
    ap.add_argument("--chunksizes", default="16,64,256,1024")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument(
        "--endless",
        type=int,
        default=None,
        help="results taken from the endless input (default: --items)",
    )
    ap.add_argument("--dask", action="store_true", help="also a dask.distributed cluster")
    ap.add_argument("-q", action="store_true", help="no progress on standard error")
    args = ap.parse_args(argv)
    chunksizes = [int(c) for c in args.chunksizes.split(",")]
    n_endless = args.items if args.endless is None else args.endless
    log = (lambda text: None) if args.q else (lambda text: print(text, file=sys.stderr, flush=True))
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    method = multiprocessing.get_start_method()
    print(
        "CPython %s, %d usable cores, %d processes (start method %s), %d items of %d bytes, "
        "%d rounds of work each, median of %d interleaved rounds"
        % (
            platform.python_version(),
            cores,
            args.processes,
            method,
            args.items,
            ITEM_BYTES,
            ROUNDS,
            args.repeat,
        )
    )
    pools = {
        "workers": args.processes,
        "executor": cf.ProcessPoolExecutor(args.processes),
        "pool": multiprocessing.Pool(args.processes),
    }
    client = cluster = None
    if args.dask:
        from distributed import Client, LocalCluster

        cluster = LocalCluster(
            n_workers=args.processes, threads_per_worker=1, processes=True,
            host="127.0.0.1", dashboard_address="127.0.0.1:0",
        )  # fmt: skip
        client = Client(cluster)
        pools["dask"] = client.get_executor(pure=False)
    try:
        warm(pools, args.processes)
        # First, while this process has held nothing large yet (the peak of
        # its resident size is what the kernel reports).
        memory_bound(pools, chunksizes[-1], n_endless, args.processes)
        timed(pools, args, chunksizes, log)
    finally:
        pools["executor"].shutdown()
        pools["pool"].terminate()
        pools["pool"].join()
        if client is not None:
            client.close()
            cluster.close()


def memory_bound(pools, c, n, processes):
    """brask_queue.map on an endless input behind a consumer slower than
    the workers, beside Pool.imap."""
    in_flight = 4 * processes * c
    most, grown = endless(
        lambda source: brask_queue.map(
            spin, source, executor=pools["executor"], chunksize=c, in_flight=in_flight
        ),
        n,
    )
    print(
        "endless input, a slow consumer, %d results: brask_queue.map(executor=..., "
        "chunksize=%d, in_flight=%d) pulled at most %d items ahead; peak resident growth %d KiB"
        % (n, c, in_flight, most, grown)
    )
    # A pool of its own: an abandoned imap feeds its pool from the endless
    # input until the pool ends.
    pool = multiprocessing.Pool(processes)
    try:
        most, grown = endless(lambda source: pool.imap(spin, source, chunksize=c), n)
    finally:
        pool.terminate()
        pool.join()
    print(
        "endless input, a slow consumer, %d results: Pool.imap(chunksize=%d) pulled at most "
        "%d items ahead; peak resident growth %d KiB" % (n, c, most, grown)
    )
    print(
        "endless input: ProcessPoolExecutor.map takes the whole input before its first result (not run)"
    )


def nothing(data):
    return data


def task_cost(executor, n):
    """Seconds per task of a call that does nothing, n at a time."""
    items = make_items(n)
    t0 = time.perf_counter()
    for _ in brask_queue.map(nothing, items, executor=executor, in_flight=n):
        pass
    return (time.perf_counter() - t0) / n


def timed(pools, args, chunksizes, log):
    items = make_items(args.items)
    expected = [spin(d) for d in items]
    variants = [("plain loop, this process", plain_loop, 1),
                ("brask_queue.map, %d threads" % args.processes, ours_threads, 1)]  # fmt: skip
    for c in chunksizes:
        variants += [(name, run, c) for name, run in CHUNKED]
        # Only the two largest: at a few milliseconds a task, smaller chunks
        # take the cluster minutes and say nothing new.
        if args.dask and c in sorted(chunksizes)[-2:]:
            variants.append(("brask_queue.map(executor=dask)", ours_dask, c))
    keyed = [("%s|%d" % (name, c), run, c) for name, run, c in variants]
    log("measuring %d variants, %d rounds" % (len(keyed), args.repeat))
    samples = interleaved(keyed, items, args.repeat, pools, expected, log)
    rate = {k: statistics.median(v) for k, v in samples.items()}
    loop = rate["plain loop, this process|1"]
    print()
    print("%-48s %9s %14s %9s" % ("variant", "chunksize", "items/s", "vs loop"))
    for name, _, c in variants:
        r = rate["%s|%d" % (name, c)]
        shown = "-" if run_is_unchunked(name) else str(c)
        print("%-48s %9s %14.0f %8.2fx" % (name, shown, r, r / loop))
    best = {}
    for name, _ in CHUNKED + ([("brask_queue.map(executor=dask)", None)] if args.dask else []):
        ran = [c for c in chunksizes if "%s|%d" % (name, c) in rate]
        c = max(ran, key=lambda c: rate["%s|%d" % (name, c)])
        best[name] = (c, rate["%s|%d" % (name, c)])
    ours_name = CHUNKED[0][0]
    peer_name = max((n for n, _ in CHUNKED[1:]), key=lambda n: best[n][1])
    print()
    for name, (c, r) in best.items():
        print("best of %-41s chunksize %-5d %12.0f items/s" % (name, c, r))
    print(
        "verdict: brask_queue.map(executor=...) / best peer (%s) = %.3fx (target >= 0.9x)"
        % (peer_name, best[ours_name][1] / best[peer_name][1])
    )
    print(
        "a task that does nothing, 400 in flight: %.0f us on the process pool"
        % (task_cost(pools["executor"], 400) * 1e6)
        + (", %.2f ms on the cluster" % (task_cost(pools["dask"], 400) * 1e3) if args.dask else "")
    )
    if args.dask:
        dask_best = best["brask_queue.map(executor=dask)"][1]
        print(
            "dask cluster, its best chunksize: %.2fx the plain loop, %.2fx brask_queue.map "
            "over ProcessPoolExecutor" % (dask_best / loop, dask_best / best[ours_name][1])
        )


def run_is_unchunked(name):
    return name.startswith("plain loop") or name.endswith("threads")


if __name__ == "__main__":
    main()
