"""Command line of the suite: `python -m brask_queue` and benchmarks/run.py."""

import argparse
import sys
import time

from brask_queue.bench import report
from brask_queue.bench.core import Progress, machine_info
from brask_queue.bench.scenarios import FULL_SIZES, NAMES, run_scenario, sizes

# The default run must finish well under a minute on a 2-core machine; the
# standard-library peers are what takes the time (ThreadPoolExecutor.map
# alone spends several seconds on 200k items). --scale 1 runs the full sizes.
DEFAULT_SCALE = 0.25
DEFAULT_REPEAT = 3

DESCRIPTION = """\
Benchmarks brask_queue beside its standard-library peers (ThreadPoolExecutor,
queue.Queue and queue.SimpleQueue with threads) in one run, and prints each
variant's figure, the ratio, the target and goal, and whether the target is
met. Variants of one scenario run interleaved, --repeat times each; every
figure is the median of its repetitions.

Scenarios (full sizes at --scale 1):
  batch       push all into an unstarted SEQUENTIAL queue, start_with_results,
              get_blocking each result; vs ThreadPoolExecutor(1).map and
              queue.Queue + 1 thread + a result queue. Target >= 4x (goal 10x)
  pipeline    started queue; a thread pushes while the main thread takes
              results; vs queue.Queue(128) + 1 thread. Target >= 3x (goal 8x)
  fire        start(f, 1), push N, wait until total_processed() is N; vs
              queue.Queue + 1 thread. Target >= 4x (goal 10x)
  scale       sha256 of 1 MiB per item, 64 items, PARALLEL, W = min(4, cores)
              workers vs 1; vs ThreadPoolExecutor. Target speedup >= 0.85 W
              and >= the peer's speedup
  contention  batch shape, 4 PARALLEL workers vs 1 SEQUENTIAL. Target >= 0.5x
              (goal 0.9x)
  latency     one item in flight, push + get_blocking; vs queue.SimpleQueue
              round trip. Target median <= 1/2 of the peer's (goal 1/10)
  floor       batch per-item time beside a plain loop calling the callable
              (reported only)
  memory      resident growth of 1M buffered 100-byte items (target <= 2.5x
              the payload) and of 2000 create/start/push/get/delete cycles
              (target < 20 MB); measured in fresh subprocesses
"""

EPILOG = """\
examples:
  python -m brask_queue                      the whole suite (default size)
  python -m brask_queue --scale 1            the full sizes the targets name
  python -m brask_queue --only batch --only latency --repeat 5
  python -m brask_queue --plot results.png --json results.json
Progress goes to standard error, results to standard output. The exit status
is 0 whether or not targets are met: a benchmark reports, it does not judge.
"""


def _positive_float(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text) from None
    if not v > 0:
        raise argparse.ArgumentTypeError("must be greater than 0: %r" % text)
    return v


def _positive_int(text):
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not an integer: %r" % text) from None
    if v < 1:
        raise argparse.ArgumentTypeError("must be at least 1: %r" % text)
    return v


def build_parser():
    p = argparse.ArgumentParser(
        prog="python -m brask_queue",
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument(
        "--scale",
        type=_positive_float,
        default=DEFAULT_SCALE,
        help="size factor for item counts (default %g; 1 = the full sizes; "
        "0.05 for a quick smoke run)" % DEFAULT_SCALE,
    )
    p.add_argument(
        "--repeat",
        type=_positive_int,
        default=DEFAULT_REPEAT,
        help="repetitions per variant (default %d)" % DEFAULT_REPEAT,
    )
    p.add_argument(
        "--only",
        action="append",
        choices=NAMES,
        metavar="SCENARIO",
        help="run only this scenario (repeatable): " + ", ".join(NAMES),
    )
    p.add_argument("--json", metavar="FILE", help="also write the results as JSON")
    p.add_argument("--markdown", metavar="FILE", help="also write the results as Markdown tables")
    p.add_argument(
        "--plot",
        metavar="FILE.png",
        help="also write the results chart (needs matplotlib: the extra 'plot')",
    )
    p.add_argument(
        "--list",
        action="store_true",
        help="list the scenarios with their sizes at --scale, and exit",
    )
    p.add_argument("-q", "--quiet", action="store_true", help="no progress on standard error")
    return p


def run_suite(
    names=None, scale=DEFAULT_SCALE, repeat=DEFAULT_REPEAT, progress=None, on_result=None
):
    """Runs the named scenarios (all by default) and returns their results."""
    progress = progress or Progress(enabled=False)
    names = list(names or NAMES)
    results = []
    for k, name in enumerate(names, 1):
        progress(
            "[%d/%d] %s (%s)"
            % (k, len(names), name, ", ".join("%s=%s" % kv for kv in sizes(name, scale).items()))
        )
        result = run_scenario(name, scale, repeat, progress)
        results.append(result)
        if on_result is not None:
            on_result(result)
    return results


def main(argv=None):
    args = build_parser().parse_args(argv)
    names = []
    for n in args.only or NAMES:
        if n not in names:
            names.append(n)

    if args.list:
        for n in names:
            full = FULL_SIZES[n]
            now = sizes(n, args.scale)
            print(
                "%-11s %s"
                % (
                    n,
                    ", ".join(
                        "%s=%s%s" % (k, now[k], "" if now[k] == full[k] else " (full %s)" % full[k])
                        for k in full
                    ),
                )
            )
        return 0

    if args.plot:
        # Fail before a minute of measuring, not after it.
        from brask_queue.bench import plot

        try:
            plot._pyplot()
        except plot.PlotUnavailable as e:
            sys.stderr.write("error: %s\n" % e)
            return 2

    machine = machine_info()
    progress = Progress(enabled=not args.quiet)
    progress(
        "brask_queue benchmarks: %d cores, %s %s, scale %g, %d repetitions"
        % (machine["cores"], machine["implementation"], machine["python"], args.scale, args.repeat)
    )

    def show(result):
        sys.stdout.write(report.scenario_block(result) + "\n\n")
        sys.stdout.flush()

    t0 = time.perf_counter()
    results = run_suite(names, args.scale, args.repeat, progress, on_result=show)
    seconds = time.perf_counter() - t0

    sys.stdout.write(report.summary_table(results, machine) + "\n")
    progress("done in %.1f s" % seconds)

    if args.json:
        _write(args.json, report.to_json(results, machine, args.scale, args.repeat, seconds))
    if args.markdown:
        _write(args.markdown, report.markdown(results, machine, args.scale, args.repeat))
    if args.plot:
        from brask_queue.bench import plot

        plot.write_chart(results, machine, args.plot)
        progress("chart written to %s" % args.plot)
    return 0


def _write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text if text.endswith("\n") else text + "\n")
