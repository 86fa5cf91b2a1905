#!/usr/bin/env python3
"""brask_queue beside its standard-library peers on a free-threaded CPython.

    PYTHON_GIL=0 python benchmarks/free_threaded.py                # under a minute
    PYTHON_GIL=0 python benchmarks/free_threaded.py --cpus 4-8 --rounds 9

Four shapes, each side by side in one run:
- CPU-bound pure-Python work (a byte loop over 2 KiB items) through
  brask_queue.map and ThreadPoolExecutor.map with W = 1, 2, 4 workers, and
  each one's speedup over its own W = 1;
- tiny items pushed as a batch, then one worker started, every result taken,
  beside SimpleQueue in + one thread + SimpleQueue out;
- fire and forget of tiny items into one worker, beside SimpleQueue + one
  thread;
- brask_queue.map of tiny items with 1 and 4 workers, beside
  ThreadPoolExecutor(4).map (on a quarter of the items: it is some twenty
  times slower per item).

The variants that a figure compares run as one group: a repetition runs
each of them once, back to back, in an order that reverses from one
repetition to the next (so that a machine that slows down or speeds up over
a repetition weighs on both sides of a ratio alike), and the group repeats
before the next group starts. Times are the medians of the repetitions, a
ratio the median of the ratios formed within each repetition, with the
lowest and highest of those in brackets: on a shared machine one slow
sample of W = 1 then cannot decide a speedup. The CPU-bound group and the
batch run `--rounds` repetitions, fire and forget twice as many, the map of
tiny items, whose 4 workers against 1 is the closest call, three times as
many; each section of the output says how many.

Runs on any CPython; the figures it exists for are those of a free-threaded
one with the lock off, which it prints at the top with the command line.
"""

import argparse
import os
import queue
import statistics
import sys
import sysconfig
import time
from concurrent.futures import ThreadPoolExecutor

import brask_queue
from brask_queue.bench import shapes


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def python_work(data):
    """CPU-bound and pure Python: the interpreter runs every step."""
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h.to_bytes(4, "little")


def identity(data):
    return data


def executor_map(fn, items, workers):
    with ThreadPoolExecutor(workers) as ex:
        return list(ex.map(fn, items))


def variants(sizes):
    cpu_items = shapes.make_items(sizes["cpu_items"], 2048)
    tiny = shapes.make_items(sizes["tiny_items"], 16)
    map_tiny = tiny[: sizes["map_items"]]
    cpu_expected = [python_work(d) for d in cpu_items]

    def checked(run, expected):
        def go():
            out = run()
            if out != expected:
                raise AssertionError("results differ from a plain loop")

        return go

    # Each group in the order of its first repetition (the next reverses
    # it), so that the pairs a figure compares run next to each other: in
    # the CPU-bound group W=1 beside W=4 on each side, the speedups being
    # the figures that the machine's moods sway most.
    runs = {}
    for w in (1, 2, 4):
        runs[f"cpu ours W={w}"] = (
            checked(
                lambda w=w: list(brask_queue.map(python_work, cpu_items, workers=w)), cpu_expected
            ),
            len(cpu_items),
        )
        runs[f"cpu peer W={w}"] = (
            checked(lambda w=w: executor_map(python_work, cpu_items, w), cpu_expected),
            len(cpu_items),
        )
    order = ("ours W=1", "ours W=4", "ours W=2", "peer W=2", "peer W=4", "peer W=1")
    cpu = {f"cpu {n}": runs[f"cpu {n}"] for n in order}
    ident = shapes.identity
    batch = {}
    batch["batch ours"] = (lambda: shapes.brask_run(tiny, ident, start_first=False), len(tiny))
    batch["batch peer"] = (
        lambda: shapes.stdlib_run(
            tiny, ident, queue.SimpleQueue(), queue.SimpleQueue(), start_first=False
        ),
        len(tiny),
    )
    fire = {}
    fire["fire ours"] = (
        lambda: shapes.brask_run(tiny, ident, results=False, buffer_size=128),
        len(tiny),
    )
    fire["fire ours all"] = (lambda: shapes.brask_run(tiny, ident, results=False), len(tiny))
    fire["fire peer"] = (lambda: shapes.stdlib_run(tiny, ident, queue.SimpleQueue()), len(tiny))
    mapped = {}
    for w in (1, 4):
        mapped[f"map ours W={w}"] = (
            checked(lambda w=w: list(brask_queue.map(identity, map_tiny, workers=w)), map_tiny),
            len(map_tiny),
        )
    peer_tiny = map_tiny[: max(1, len(map_tiny) // 4)]
    mapped["map peer W=4"] = (
        checked(lambda: executor_map(identity, peer_tiny, 4), peer_tiny),
        len(peer_tiny),
    )
    # (group, repetitions as a multiple of --rounds): the map of tiny items,
    # whose 4 workers against 1 is the closest call, gets the most.
    return [(cpu, 1), (batch, 1), (fire, 2), (mapped, 3)]


def measure(group, repetitions):
    """Seconds of every variant of one group in every repetition.

    The repetitions run back to back, each variant once in each, in an
    order that reverses from one repetition to the next; after one warm-up
    run of each variant, which is not counted.
    """
    names = list(group)
    for name in names:
        group[name][0]()
    seconds = {n: [] for n in names}
    for r in range(repetitions):
        for name in names if r % 2 == 0 else names[::-1]:
            run, _ = group[name]
            t0 = time.perf_counter()
            run()
            seconds[name].append(time.perf_counter() - t0)
    return seconds


def report(seconds, table, rounds):
    med = {n: statistics.median(s) for n, s in seconds.items()}

    def us(name):
        return 1e6 * med[name] / table[name][1]

    def ratios(a, b):
        # Formed within each repetition, whose variants ran back to back: a
        # slow moment of the machine then slows both sides of one ratio alike.
        # Per item: the peer of a map of tiny items runs fewer.
        na, nb = table[a][1], table[b][1]
        return [(x / na) / (y / nb) for x, y in zip(seconds[a], seconds[b])]

    def ratio(a, b):
        return statistics.median(ratios(a, b))

    def spread(a, b, digits=2):
        rs = ratios(a, b)
        return f"[{min(rs):.{digits}f}-{max(rs):.{digits}f}]"

    lines = []
    lines.append(f"CPU-bound pure Python (2 KiB byte loop), map ({rounds} repetitions):")
    for side, label in (("ours", "brask_queue.map"), ("peer", "ThreadPoolExecutor.map")):
        parts = [f"W=1 {1e3 * med[f'cpu {side} W=1']:.0f} ms"] + [
            f"W={w} {1e3 * med[f'cpu {side} W={w}']:.0f} ms"
            f" ({ratio(f'cpu {side} W=1', f'cpu {side} W={w}'):.2f}x"
            f" {spread(f'cpu {side} W=1', f'cpu {side} W={w}')})"
            for w in (2, 4)
        ]
        lines.append(f"  {label:24} " + ", ".join(parts))
    for w in (1, 2, 4):
        lines.append(
            f"  W={w}: brask_queue / peer throughput"
            f" {ratio(f'cpu peer W={w}', f'cpu ours W={w}'):.2f}x"
            f" {spread(f'cpu peer W={w}', f'cpu ours W={w}')}"
        )
    lines.append(f"tiny items, batch (push all, start one worker, take all; {rounds} repetitions):")
    lines.append(
        f"  brask_queue {us('batch ours'):.2f} us/item, SimpleQueue in+out+thread "
        f"{us('batch peer'):.2f} us/item: {ratio('batch peer', 'batch ours'):.2f}x"
        f" {spread('batch peer', 'batch ours')}"
    )
    lines.append(f"tiny items, fire and forget into one worker ({2 * rounds} repetitions):")
    best = max(("fire ours", "fire ours all"), key=lambda n: ratio("fire peer", n))
    lines.append(
        f"  brask_queue buffer 128 {us('fire ours'):.2f}, buffer for all {us('fire ours all'):.2f}, "
        f"SimpleQueue+thread {us('fire peer'):.2f} us/item: best {ratio('fire peer', best):.2f}x"
        f" {spread('fire peer', best)}"
    )
    lines.append(f"map of tiny items ({3 * rounds} repetitions):")
    lines.append(
        f"  brask_queue W=1 {us('map ours W=1'):.2f}, W=4 {us('map ours W=4'):.2f}, "
        f"ThreadPoolExecutor(4) {us('map peer W=4'):.2f} us/item: "
        f"W=4 vs peer {ratio('map peer W=4', 'map ours W=4'):.1f}x, "
        f"W=4 per item / W=1 {ratio('map ours W=4', 'map ours W=1'):.2f}"
        f" {spread('map ours W=4', 'map ours W=1')}"
    )
    return lines


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cpus", help="pin the process to these CPUs, e.g. 9-14 or 2,3")
    ap.add_argument(
        "--rounds",
        type=int,
        default=7,
        help="repetitions of the CPU-bound group (three times as many of the others)",
    )
    ap.add_argument("--small", action="store_true", help="tiny sizes, for a smoke run")
    args = ap.parse_args(argv)
    if args.cpus:
        os.sched_setaffinity(0, parse_cpus(args.cpus))
    sizes = {"cpu_items": 800, "tiny_items": 100000, "map_items": 20000}
    if args.small:
        sizes = {"cpu_items": 16, "tiny_items": 200, "map_items": 100}
    if args.rounds < 1:
        ap.error("--rounds must be at least 1")
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(
        f"# python {sys.version.split()[0]}"
        f"{' free-threaded' if sysconfig.get_config_var('Py_GIL_DISABLED') else ''},"
        f" lock {'on' if gil else 'off'}, {len(os.sched_getaffinity(0))} CPUs,"
        " medians of interleaved repetitions [lowest-highest ratio of one repetition]"
    )
    print(
        "# command: PYTHON_GIL=%s python benchmarks/free_threaded.py %s"
        % (os.environ.get("PYTHON_GIL", "-"), " ".join(argv))
    )
    load_before = os.getloadavg()[0]
    table = {}
    seconds = {}
    for group, times in variants(sizes):
        table.update(group)
        seconds.update(measure(group, times * args.rounds))
    print("\n".join(report(seconds, table, args.rounds)))
    print(f"# load average {load_before:.1f} at the start, {os.getloadavg()[0]:.1f} at the end")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
