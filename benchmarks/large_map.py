#!/usr/bin/env python3
"""An ordered map of large items, each run in a fresh interpreter.

    python benchmarks/large_map.py                          # 256 and 64 items, 9 rounds
    taskset -c 2,3 python benchmarks/large_map.py --rounds 7

brask_queue.map(sha256, items, workers=4) beside
ThreadPoolExecutor(4).map(sha256, items), items of 256 KiB, the shape of the
README's quickstart when the lines are big. The suite's map scenario runs
in one long-lived process whose heap has already grown; a user's script
starts with a fresh one, where every large copy lands on pages the process
has never touched, so here every run gets an interpreter of its own.

Each round runs every variant once, in an order that rotates from round to
round; a run's time covers the map alone (items are made before the clock
starts) and its results are checked against hashlib. Ratios are the peer's
time over ours within each round (higher is better), and the figure is their
median.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r"""
import hashlib, json, sys, time
from concurrent.futures import ThreadPoolExecutor
import brask_queue

kind, count, size, workers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
items = [bytes([i % 256]) * size for i in range(count)]

def digest(data):
    return hashlib.sha256(data).digest()

t0 = time.perf_counter()
if kind == "ours":
    out = list(brask_queue.map(digest, items, workers=workers))
else:
    with ThreadPoolExecutor(workers) as ex:
        out = list(ex.map(digest, items))
elapsed = time.perf_counter() - t0
if out != [digest(d) for d in items]:
    sys.exit("results differ from hashlib's")
print(json.dumps({"seconds": elapsed}))
"""


def run_child(kind, count, size, workers, timeout):
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, kind, str(count), str(size), str(workers)],
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )
    if proc.returncode != 0:
        raise SystemExit(f"{kind} run failed: {proc.stderr.strip()}")
    return json.loads(proc.stdout)["seconds"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--items", type=int, nargs="+", default=[256, 64])
    parser.add_argument("--item-kib", type=int, default=256)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--timeout", type=float, default=120.0)
    args = parser.parse_args(argv)

    cpus = sorted(os.sched_getaffinity(0))
    print(f"# {' '.join([os.path.basename(sys.executable)] + sys.argv)}")
    print(
        f"# CPython {sys.version.split()[0]}, {len(cpus)} CPUs {cpus}, load {os.getloadavg()[0]:.1f}"
    )
    size = args.item_kib << 10
    for count in args.items:
        ratios, times = [], {"ours": [], "peer": []}
        for r in range(args.rounds):
            order = ("ours", "peer") if r % 2 == 0 else ("peer", "ours")
            got = {k: run_child(k, count, size, args.workers, args.timeout) for k in order}
            for k, v in got.items():
                times[k].append(v)
            ratios.append(got["peer"] / got["ours"])
        print(
            f"{count} x {args.item_kib} KiB, {args.workers} workers: "
            f"ours {statistics.median(times['ours']) * 1e3:.1f} ms, "
            f"ThreadPoolExecutor {statistics.median(times['peer']) * 1e3:.1f} ms, "
            f"ratio {statistics.median(ratios):.2f}x "
            f"(rounds {min(ratios):.2f}-{max(ratios):.2f})"
        )


if __name__ == "__main__":
    main()
