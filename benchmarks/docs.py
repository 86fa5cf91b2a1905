#!/usr/bin/env python3
"""Measures, then rewrites docs/benchmarks.md, docs/benchmarks.png and the
README's benchmark figures from what the runs printed: one command.

    python benchmarks/docs.py                  # about 5 minutes on this machine
    python benchmarks/docs.py --saved DIR      # rewrite from the runs saved in DIR

It runs the suite with the interpreter that runs it (install first:
pip install ".[plot]"):
- once at the full sizes, pinned to --full-cpus (default 10-15);
- --runs times at the default size, pinned to --small-cpus (default 10,11):
  the first run's figures are the ones shown, and all of them together say
  how often each verdict held.
Each run's JSON is kept in --keep DIR (default: a temporary folder).
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap

from brask_queue.bench import plot, report
from brask_queue.bench.core import ScenarioResult
from brask_queue.bench.runner import full_sizes
from brask_queue.bench.scenarios import SCENARIOS

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

DOC = os.path.join(ROOT, "docs", "benchmarks.md")
CHART = os.path.join(ROOT, "docs", "benchmarks.png")
README = os.path.join(ROOT, "README.md")

# The README's generated parts sit between these markers.
MARKS = {
    "summary": (
        "<!-- benchmark summary: made by benchmarks/docs.py -->",
        "<!-- end of summary -->",
    ),
    "figures": (
        "<!-- benchmark figures: made by benchmarks/docs.py -->",
        "<!-- end of figures -->",
    ),
}

# A ratio within this factor of the peer counts as level with it.
LEVEL = 0.05


class Run:
    """One saved run of the suite, as --json wrote it."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.doc = json.load(f)
        self.results = [ScenarioResult.from_dict(s) for s in self.doc["scenarios"]]
        self.skipped = [(s["name"], s["reason"]) for s in self.doc["skipped"]]
        self.machine = self.doc["machine"]
        self.command = self.doc["command"]

    def comparisons(self):
        for r in self.results:
            for i, c in enumerate(r.comparisons):
                yield r, i, c


def measure(cpus, args, out, python):
    cmd = ["taskset", "-c", cpus, python, "-m", "brask_queue", "-q", "--json", out] + args
    sys.stderr.write("running: %s\n" % " ".join(cmd))
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return Run(out)


# ---- prose made from the figures ---------------------------------------------------


def standing(c):
    """'ahead', 'level' or 'behind' beside the peer, or None without one."""
    if c.parity is None or c.value is None or c.value != c.value or c.impossible:
        return None
    q = c.value / c.parity
    return "ahead" if q > 1 + LEVEL else "behind" if q < 1 - LEVEL else "level"


def _figure(r, c):
    text = report.format_number(c.value, c.unit)
    if c.parity not in (None, 1.0):
        text += " against the peer's %s" % report.format_number(c.parity, c.unit)
    return "%s %s" % (r.name, text)


def wins_and_losses(run):
    topics = {s.name: s.topic for s in SCENARIOS}
    groups = {"ahead": [], "level": [], "behind": []}
    for r, _i, c in run.comparisons():
        where = standing(c)
        if where is not None:
            topic = topics[r.name]
            if isinstance(topic, dict):
                topic = topic[c.label]
            groups[where].append("%s (%s)" % (topic, _figure(r, c)))
    parts = []
    if groups["ahead"]:
        parts.append("brask_queue is ahead on " + _join(groups["ahead"]))
    if groups["level"]:
        parts.append(
            "level with the standard library (within %d%%) on %s"
            % (LEVEL * 100, _join(groups["level"]))
        )
    if groups["behind"]:
        parts.append("the standard library is faster on " + _join(groups["behind"]))
    return "; ".join(parts) + "."


def _join(items):
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def _where(run):
    m = run.machine
    return (
        "%s (%s), shared with other work while it ran; the process pinned to %s of its %s CPUs."
        % (
            m["platform"],
            m["machine"],
            "CPUs " + m["cpus"] if m.get("cpus") else "all",
            m.get("all_cpus", "?"),
        )
    )


def _machine(run):
    m = run.machine
    return "%d cores, %s %s" % (m["cores"], m["implementation"], m["python"])


# ---- the pages ---------------------------------------------------------------------


def stability_table(runs):
    """How often each verdict held over the default-size runs."""
    rows, order = {}, []
    for run in runs:
        for r, i, c in run.comparisons():
            if not c.target:
                continue
            key = (r.name, i)
            if key not in rows:
                order.append(key)
                rows[key] = {
                    "label": c.label,
                    "met": 0,
                    "goal": 0 if c.goal else None,
                    "noisy": 0,
                    "impossible": 0,
                    "values": [],
                }
            row = rows[key]
            row["met"] += bool(c.met_target)
            if row["goal"] is not None:
                row["goal"] += bool(c.met_goal)
            row["noisy"] += c.steady is False
            row["impossible"] += c.impossible
            row["values"].append(c.value)
    n = len(runs)
    out = [
        "| scenario | measure | target met | goal met | flagged NOISY | impossible | ratio over the runs |",
        "|---|---|---|---|---|---|---|",
    ]
    for key in order:
        row = rows[key]
        unit = next(c.unit for run in runs for r, i, c in run.comparisons() if (r.name, i) == key)
        out.append(
            report.md_row(
                [
                    key[0],
                    row["label"],
                    "%d/%d" % (row["met"], n),
                    "-" if row["goal"] is None else "%d/%d" % (row["goal"], n),
                    "%d/%d" % (row["noisy"], n),
                    "%d/%d" % (row["impossible"], n),
                    report.format_spread((min(row["values"]), max(row["values"])), unit),
                ]
            )
        )
    return "\n".join(out)


def scenario_table():
    out = [
        "| scenario | sizes at --scale 1 | brask_queue | peer | timed | target (goal) |",
        "|---|---|---|---|---|---|",
    ]
    for s in SCENARIOS:
        symbols = dict(full_sizes(s.name))
        symbols.setdefault("workers", "W")
        ours = "; ".join(v.label.format_map(symbols) for v in s.variants if v.ours)
        peers = "; ".join(v.label.format_map(symbols) for v in s.variants if not v.ours) or "-"
        bounds = "; ".join(
            "%s: %s"
            % (
                c.label.format_map(symbols),
                ("%s (%s)" % (_bounds(c.target, c.unit), _bounds(c.goal, c.unit)))
                if c.target
                else "reported only",
            )
            for c in s.comparisons
        )
        sizes = ", ".join("%s=%s" % kv for kv in full_sizes(s.name).items())
        reason = s.available()
        name = s.name if reason is None else "%s, %s" % (s.name, reason.split(" (")[0])
        out.append("| %s | %s | %s | %s | %s | %s |" % (name, sizes, ours, peers, s.how, bounds))
    return "\n".join(out)


def _bounds(bounds, unit):
    return " and ".join(b.describe(unit) for b in bounds) if bounds else "-"


def page(full, small, runs):
    return DOC_TEMPLATE.format(
        full_where=_where(full),
        full_machine=_machine(full),
        small_machine=_machine(small),
        full_wins=wins_and_losses(full),
        small_wins=wins_and_losses(small),
        full_tables=report.markdown(
            full.results,
            full.machine,
            full.doc["scale"],
            full.doc["repeat"],
            full.command,
            full.doc["seconds"],
            full.skipped,
            targets=True,
        ),
        small_tables=report.markdown(
            small.results,
            small.machine,
            small.doc["scale"],
            small.doc["repeat"],
            small.command,
            small.doc["seconds"],
            small.skipped,
            targets=True,
        ),
        runs=len(runs),
        small_command=small.command,
        stability=stability_table(runs),
        scenarios=scenario_table(),
    )


def readme_figures(full, small, runs):
    # The README speaks to users: each shape beside its peer with the figures
    # it is made of. The project's targets and verdicts stay on
    # docs/benchmarks.md, which says what each one is.
    head = report.header(targets=False)
    summary = [report.md_row(head), "|" + "---|" * len(head)]
    for row in report.summary_rows(full.results, full.skipped, targets=False):
        summary.append(report.md_row(row))
    return README_FIGURES.format(
        full_machine=_machine(full),
        full_command=full.command,
        table="\n".join(summary),
        small_command=small.command,
        small_wins=wins_and_losses(small),
        runs=len(runs),
        small_seconds=small.doc["seconds"],
    )


def readme_summary(full):
    return README_SUMMARY.format(full_machine=_machine(full), full_wins=wins_and_losses(full))


def wrap(text, width=76):
    """Wraps the paragraphs of generated Markdown; tables, headings, lists
    and images stay as they are."""

    def fill(para, first="", rest=""):
        # A command in backticks stays on one line, to be copied whole.
        para = re.sub(r"`[^`]*`", lambda m: m.group(0).replace(" ", "\0"), " ".join(para.split()))
        lines = textwrap.fill(
            para, width, initial_indent=first, subsequent_indent=rest, break_on_hyphens=False
        )
        return lines.replace("\0", " ")

    out = []
    for block in text.split("\n\n"):
        if block.startswith("- "):
            out.append("\n".join(fill(item, "- ", "  ") for item in block[2:].split("\n- ")))
        elif block.lstrip()[:1] in ("|", "#", "!", "`") or block.startswith("    "):
            out.append(block)
        else:
            out.append(fill(block))
    return "\n\n".join(out)


def replace_between(text, marks, body):
    begin, end = marks
    pattern = re.compile(re.escape(begin) + ".*?" + re.escape(end), re.S)
    if not pattern.search(text):
        raise SystemExit("README.md has no %r ... %r markers" % marks)
    return pattern.sub(lambda m: begin + "\n" + body.strip("\n") + "\n" + end, text)


README_SUMMARY = """\
Measured beside the strongest standard-library arrangement for each shape
({full_machine}, full sizes; see [Benchmarks](#benchmarks)): {full_wins}
"""

README_FIGURES = """\
From [docs/benchmarks.md](docs/benchmarks.md), which has the 2-core run in
full, the project's own targets and how steady each figure is, the method
and the chart. On this machine ({full_machine}, a virtual machine shared
with other work), `{full_command}`; a ratio is brask_queue beside the
standard-library peer, 1 for the same speed and higher when brask_queue is
faster, with the lowest and highest repetition and the figures it is made of:

{table}

On 2 cores at the default size (`{small_command}`), {small_wins}

![brask_queue beside the standard library](docs/benchmarks.png)

Run them yourself with `python -m brask_queue` (the default size; {small_seconds:.0f} s
on 2 cores in the run above, more on a busy machine) or `python -m brask_queue --scale 1` (the full
sizes). `python benchmarks/docs.py` measures both on this machine, the default
size {runs} times, and rewrites these figures, docs/benchmarks.md and the chart.
"""

DOC_TEMPLATE = """\
# Benchmarks

brask_queue beside the strongest arrangement of the standard library for
each shape of work: `queue.SimpleQueue` both ways and one thread where no
bound is needed, `queue.Queue(maxsize)` where the shape needs one,
`ThreadPoolExecutor` for real work; brask_queue at the setting a user would
choose. Everything on this page, the chart and the README's figures were
written by one command, `python benchmarks/docs.py`, from the runs it made;
run it again to replace them.

## Where brask_queue wins, and where the standard library is as fast or faster

- Full sizes ({full_machine}): {full_wins}
- Default size ({small_machine}): {small_wins}

## Full sizes on this machine

{full_where}

{full_tables}
![brask_queue beside the standard library](benchmarks.png)

## Default size on 2 cores

{small_tables}
## How steady the verdicts are

`{small_command}` run {runs} times in a row; the first run is the one
above. "flagged NOISY" counts the runs whose own output said the target
verdict could go either way; the goal's verdict is not judged for
steadiness.

{stability}

## What each scenario does

Made from the suite's own table (`python -m brask_queue --help` prints the
same).

{scenarios}

## How it measures

- The variants of one scenario run in the same process, interleaved: each
  repetition runs every variant once, in an order rotated from the last, so
  machine noise and warm-up do not fall on one variant.
- Each figure is the median of its repetitions; each ratio is the median of
  the ratios formed within each repetition (whose variants ran next to each
  other in time); both are shown with their spread, the lowest and the
  highest repetition.
- A verdict (target met or missed) is steady when at least 80% of the
  repetitions, each judged alone, reach it, and NOISY when the next run
  could go the other way; one repetition judges nothing.
- Items are built before the clock starts; the timed part is what a user
  waits for, from creating the queue (or pool) to the last result. The
  cyclic garbage collector is paused while a variant runs, for every variant
  alike.
- Real work and scale divide each run's wall time by the CPU time its work
  took, measured by the worker threads' own CPU clocks. The cores of this
  virtual machine run at up to twice the speed in one second as in the next,
  and a thread's CPU clock slows down with its core, so the quotient cancels
  that; without it, a single-worker run that met a slow core passed for a
  speedup above the worker count. No speedup of W workers can exceed W: a
  figure above it is reported as impossible, with no verdict.
- Every variant does the same work in the same shape, and the smoke tests
  check that each one processes every item once; real work's results are
  compared with a plain loop's, byte for byte, in every repetition.
- `memory` runs in fresh subprocesses and reads the resident set size from
  `/proc/self/statm`.

## Reading these figures

- Compare ratios within one run only: the machine is shared, and absolute
  figures move between runs by more than some of the margins.
- A missed target is shown as a miss; the targets are those of the
  performance work still in progress, and the figures above are for the
  engine as it was when they were measured.
"""


def main(argv=None):
    p = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    p.add_argument("--full-cpus", default="10-15")
    p.add_argument("--small-cpus", default="10,11")
    p.add_argument("--runs", type=int, default=5, help="default-size runs (default 5)")
    p.add_argument("--keep", metavar="DIR", help="keep each run's JSON in DIR")
    p.add_argument("--saved", metavar="DIR", help="measure nothing: use the JSON files in DIR")
    p.add_argument("--python", default=sys.executable)
    args = p.parse_args(argv)

    # Fail before minutes of measuring, not after them: without matplotlib,
    # or with a README that has lost its markers.
    write_chart = plot.chart_writer()
    with open(README, encoding="utf-8") as f:
        readme = f.read()
    for marks in MARKS.values():
        replace_between(readme, marks, "")
    folder = args.saved or args.keep or tempfile.mkdtemp(prefix="brask-bench-")
    os.makedirs(folder, exist_ok=True)
    full_path = os.path.join(folder, "full.json")
    small_paths = [os.path.join(folder, "small-%d.json" % k) for k in range(1, args.runs + 1)]
    if args.saved:
        full = Run(full_path)
        runs = [Run(q) for q in small_paths if os.path.exists(q)]
    else:
        full = measure(args.full_cpus, ["--scale", "1"], full_path, args.python)
        runs = [measure(args.small_cpus, [], q, args.python) for q in small_paths]
    small = runs[0]

    write_chart(full.results, full.machine, CHART, full.command)
    with open(DOC, "w", encoding="utf-8") as f:
        f.write(wrap(page(full, small, runs)))
    with open(README, encoding="utf-8") as f:
        text = f.read()
    text = replace_between(text, MARKS["summary"], wrap(readme_summary(full)))
    text = replace_between(text, MARKS["figures"], wrap(readme_figures(full, small, runs)))
    with open(README, "w", encoding="utf-8") as f:
        f.write(text)
    sys.stderr.write("wrote %s, %s and README.md from the runs in %s\n" % (DOC, CHART, folder))
    return 0


if __name__ == "__main__":
    sys.exit(main())
