#!/usr/bin/env python3
"""What a worker gets done while another thread runs Python without pause.

    python benchmarks/busy_caller.py              # about 10 seconds
    python benchmarks/busy_caller.py --items 20   # a smoke run

Each item's call takes the interpreter lock on its own, so that the
program's other threads run between items. The other side of that: a
thread that never gives the lock up keeps it until the interpreter takes it
away, after its switch interval (sys.getswitchinterval()), and a worker
gets only a few items done per interval. A standard-library thread that
holds the lock across items waits once per interval too, and then gets a
whole interval's worth of items done.

One worker, 16-byte items, all pushed first; the main thread then polls
the count of processed items until all are done. Printed: items per second
for each variant, the median of --repeat runs. The busy-polling variants of
brask_queue run --items items, the others 100 times as many.
"""

import argparse
import os
import queue
import statistics
import sys
import threading
import time

from brask_queue import SEQUENTIAL, PyAsyncQueue


def nothing(item_id, data):
    return None


def ours(items, wait):
    q = PyAsyncQueue(SEQUENTIAL, len(items) + 1)
    for d in items:
        q.push(d)
    t0 = time.perf_counter()
    q.start(nothing, 1)
    processed, n = q.total_processed, len(items)
    while processed() < n:
        wait()
    return n / (time.perf_counter() - t0)


def peer(items, wait):
    q = queue.SimpleQueue()
    for i, d in enumerate(items, 1):
        q.put((i, d))
    q.put(None)
    done = [0]

    def work():
        get, count = q.get, 0
        while True:
            x = get()
            if x is None:
                return
            nothing(*x)
            count += 1
            done[0] = count

    t0 = time.perf_counter()
    t = threading.Thread(target=work)
    t.start()
    n = len(items)
    while done[0] < n:
        wait()
    rate = n / (time.perf_counter() - t0)
    t.join()
    return rate


def spin():
    pass


def nap():
    time.sleep(0.001)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--items", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    few = [b"x" * 16] * args.items
    many = [b"x" * 16] * (100 * args.items)
    interval = sys.getswitchinterval()
    variants = [
        ("brask_queue, the caller polls in a bare loop", ours, few, spin, interval),
        (
            "brask_queue, the same, switch interval a tenth of it",
            ours,
            few,
            spin,
            interval / 10,
        ),
        ("brask_queue, the caller sleeps 1 ms between polls", ours, many, nap, interval),
        ("SimpleQueue + 1 thread, the caller polls in a bare loop", peer, many, spin, interval),
    ]
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(
        f"CPython {sys.version.split()[0]}, {cpus} CPUs, switch interval {interval * 1e3:g} ms, "
        f"median of {args.repeat}"
    )
    for label, run, items, wait, switch in variants:
        rates = []
        for _ in range(args.repeat):
            sys.setswitchinterval(switch)
            try:
                rates.append(run(items, wait))
            finally:
                sys.setswitchinterval(interval)
        print(f"{label}: {statistics.median(rates):,.0f} items/s ({len(items):,} items)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
