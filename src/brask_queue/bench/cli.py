"""Command line of the suite: `python -m brask_queue` and benchmarks/run.py."""

import argparse
import json
import shlex
import sys
import textwrap
import time

from brask_queue.bench import plot, report
from brask_queue.bench.core import (
    MIN_JUDGED,
    STEADY_SHARE,
    Progress,
    ScenarioResult,
    machine_info,
)
from brask_queue.bench.runner import full_sizes, run_scenario, sizes
from brask_queue.bench.scenarios import BY_NAME, NAMES, SCENARIOS

# The default run must finish in about a minute on 2 cores; --scale 1 runs
# the sizes the targets are stated for. Within that minute, ten short
# repetitions gave steadier medians than five long ones (on this project's
# shared virtual machine, whose cores change speed from second to second).
DEFAULT_SCALE = 0.25
DEFAULT_REPEAT = 10

INTRO = """\
Benchmarks brask_queue beside the strongest standard-library arrangement for
each shape (queue.SimpleQueue or queue.Queue with a thread,
ThreadPoolExecutor), in one process. Variants of one scenario run
interleaved, --repeat times each; every figure is the median of its
repetitions, and every ratio the median of the ratios formed within each
repetition, both shown with their spread (lowest-highest), beside the
figures they are made of. A ratio of brask_queue beside its peer reads 1 for
the same speed, and higher is better for brask_queue.

For the project's developers and CI, --targets also judges every ratio
against the project's own target and goal for it (listed below). A verdict
(target met or missed) is "steady" when at least %d%% of the repetitions,
each judged alone, reach it (with at least %d repetitions), and "NOISY" when
the next run could go the other way.
""" % (round(STEADY_SHARE * 100), MIN_JUDGED)

EPILOG = """\
examples:
  python -m brask_queue                      the whole suite (default size)
  python -m brask_queue --scale 1            the full sizes the targets name
  python -m brask_queue --only batch --only latency --repeat 7
  python -m brask_queue --plot chart.png --json results.json --markdown results.md
  python -m brask_queue --scale 1 --targets  the project's targets and verdicts
Progress goes to standard error, results to standard output. The exit status
is 0 whether or not targets are met: a benchmark reports, it does not judge.
"""


class _Symbols(dict):
    """Fills a label's {param} with the letter --help uses for it."""

    def __missing__(self, key):
        return {"workers": "W", "items": "N", "cycles": "C"}.get(key, key)


def _wrap(text, indent):
    return textwrap.fill(text, 79, initial_indent=indent, subsequent_indent=indent)


def describe_scenarios():
    """The scenario list of --help, made from the table."""
    out = ["scenarios (sizes at --scale 1):"]
    for s in SCENARIOS:
        first = "  %-11s %s" % (s.name, s.title)
        out.append(textwrap.fill(first, 79, subsequent_indent=" " * 14))
        pad = " " * 14
        symbols = _Symbols(full_sizes(s.name))
        out.append(_wrap(", ".join("%s=%s" % kv for kv in full_sizes(s.name).items()), pad))
        for v in s.variants:
            out.append(_wrap(("" if v.ours else "vs ") + v.label.format_map(symbols), pad))
        for c in s.comparisons:
            bounds = (
                "project target %s, goal %s" % (_bounds(c.target, c.unit), _bounds(c.goal, c.unit))
                if c.target
                else "no project target"
            )
            out.append(_wrap("%s: %s" % (c.label.format_map(symbols), bounds), pad))
        if s.repeat_share < 1:
            out.append(_wrap("(%d%% of --repeat repetitions)" % round(s.repeat_share * 100), pad))
        reason = s.available()
        if reason is not None:
            out.append(_wrap("(%s)" % reason, pad))
    return "\n".join(out) + "\n"


def _bounds(bounds, unit):
    return " and ".join(b.describe(unit) for b in bounds) if bounds else "-"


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
        description=INTRO + "\n" + describe_scenarios(),
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument(
        "--scale",
        type=_positive_float,
        default=DEFAULT_SCALE,
        help="size factor for item counts (default %g; 1 = the full sizes; "
        "0.01 for a quick smoke run)" % DEFAULT_SCALE,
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
        help="also write the results chart (needs matplotlib, %s)" % plot.INSTALL_HINT,
    )
    p.add_argument(
        "--from-json",
        metavar="FILE",
        help="measure nothing: print, --markdown and --plot the run saved in FILE by --json",
    )
    p.add_argument(
        "--list",
        action="store_true",
        help="list the scenarios with their sizes at --scale, and exit",
    )
    p.add_argument(
        "--targets",
        action="store_true",
        help="for the project's developers and CI: also judge every ratio against the "
        "project's target and goal (the target, goal, status and verdict columns, and a "
        "chart drawn against the targets)",
    )
    p.add_argument("-q", "--quiet", action="store_true", help="no progress on standard error")
    return p


def skipped_scenarios(names):
    """(name, reason) of the named scenarios that cannot run here."""
    return [(n, BY_NAME[n].available()) for n in names if BY_NAME[n].available() is not None]


def run_suite(
    names=None, scale=DEFAULT_SCALE, repeat=DEFAULT_REPEAT, progress=None, on_result=None
):
    """Runs the named scenarios (all by default) and returns their results.

    A scenario that is not available in this version is left out.
    """
    progress = progress or Progress(enabled=False)
    skipped = dict(skipped_scenarios(list(names or NAMES)))
    names = [n for n in (names or NAMES) if n not in skipped]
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


# Options that only say where results go; the command a reader re-runs to
# measure the same thing leaves them out.
OUTPUT_OPTIONS = ("--json", "--markdown", "--plot")


def command_text(argv):
    """The measuring command as a reader would type it again, with its CPU pinning."""
    kept, skip = [], False
    for a in argv:
        if skip:
            skip = False
        elif a in OUTPUT_OPTIONS:
            skip = True
        elif a.split("=")[0] not in OUTPUT_OPTIONS + ("-q", "--quiet", "--targets"):
            kept.append(a)
    cpus = machine_info()["cpus"]
    pin = "taskset -c %s " % cpus if cpus else ""
    return pin + " ".join(["python -m brask_queue"] + [shlex.quote(a) for a in kept])


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    args = build_parser().parse_args(argv)
    names = []
    for n in args.only or NAMES:
        if n not in names:
            names.append(n)

    if args.list:
        for n in names:
            full, now = full_sizes(n), sizes(n, args.scale)
            text = ", ".join(
                "%s=%s%s" % (k, now[k], "" if now[k] == full[k] else " (full %s)" % full[k])
                for k in full
            )
            reason = BY_NAME[n].available()
            print("%-11s %s%s" % (n, text, "" if reason is None else "  [%s]" % reason))
        return 0

    write_chart = None
    if args.plot:
        try:
            write_chart = plot.chart_writer()  # fail before a minute of measuring, not after
        except plot.PlotUnavailable as e:
            sys.stderr.write("error: %s\n" % e)
            return 2

    if args.from_json:
        with open(args.from_json, encoding="utf-8") as f:
            doc = json.load(f)
        saved = [ScenarioResult.from_dict(d) for d in doc["scenarios"]]
        skipped = [(d["name"], d["reason"]) for d in doc["skipped"]]
        for result in saved:
            sys.stdout.write(report.scenario_block(result, args.targets) + "\n\n")
        sys.stdout.write(report.summary_table(saved, doc["machine"], skipped, args.targets) + "\n")
        _outputs(args, saved, doc, skipped, write_chart, Progress(enabled=not args.quiet))
        return 0

    machine = machine_info()
    progress = Progress(enabled=not args.quiet)
    progress(
        "brask_queue benchmarks: %d cores, %s %s, scale %g, %d repetitions"
        % (machine["cores"], machine["implementation"], machine["python"], args.scale, args.repeat)
    )
    skipped = skipped_scenarios(names)
    for name, reason in skipped:
        sys.stdout.write(report.skipped_block(name, reason) + "\n\n")

    def show(result):
        sys.stdout.write(report.scenario_block(result, args.targets) + "\n\n")
        sys.stdout.flush()

    t0 = time.perf_counter()
    results = run_suite(names, args.scale, args.repeat, progress, on_result=show)
    seconds = time.perf_counter() - t0

    sys.stdout.write(report.summary_table(results, machine, skipped, args.targets) + "\n")
    progress("done in %.1f s" % seconds)

    run = {
        "command": command_text(argv),
        "machine": machine,
        "scale": args.scale,
        "repeat": args.repeat,
        "seconds": seconds,
    }
    if args.json:
        _write(args.json, report.to_json(results, skipped=skipped, **run))
    _outputs(args, results, run, skipped, write_chart, progress)
    return 0


def _outputs(args, results, run, skipped, write_chart, progress):
    """The --markdown and --plot files of a run, measured now or saved."""
    if args.markdown:
        _write(
            args.markdown,
            report.markdown(
                results,
                run["machine"],
                run["scale"],
                run["repeat"],
                run["command"],
                run["seconds"],
                skipped,
                args.targets,
            ),
        )
    if write_chart is not None:
        write_chart(results, run["machine"], args.plot, run["command"], args.targets)
        progress("chart written to %s" % args.plot)


def _write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text if text.endswith("\n") else text + "\n")
