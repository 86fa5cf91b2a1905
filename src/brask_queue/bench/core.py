"""Measurement plumbing shared by the scenarios: bounds, figures, verdicts, interleaving."""

import gc
import os
import platform
import statistics
import sys
import time

# A verdict counts as steady when at least this share of the repetitions,
# each judged on its own, reaches the same verdict as the medians do.
# Below it the verdict could go either way in the next run, and the output
# says "noisy" instead of pretending to know.
STEADY_SHARE = 0.8
# Fewer repetitions than this cannot tell a steady verdict from a lucky one.
MIN_JUDGED = 3


def usable_cores():
    """CPUs this process may run on (honours taskset and cgroup pinning)."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def cpu_list():
    """The CPUs this process may run on, as taskset writes them ("10-15"),
    or None when it may run on all of the machine's CPUs."""
    try:
        cpus = sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return None
    if len(cpus) >= (os.cpu_count() or len(cpus)):
        return None
    ranges = []
    for c in cpus:
        if ranges and c == ranges[-1][1] + 1:
            ranges[-1][1] = c
        else:
            ranges.append([c, c])
    return ",".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in ranges)


def machine_info():
    return {
        "cores": usable_cores(),
        "cpus": cpu_list(),
        "all_cpus": os.cpu_count(),
        "python": platform.python_version(),
        "implementation": platform.python_implementation(),
        "platform": platform.platform(terse=True),
        "machine": platform.machine(),
    }


def format_bound_value(value):
    return ("%.3g" % value) if abs(value) < 10 else ("%g" % round(value, 1))


class Check:
    """A bound with its value known: `op` is ">=", "<=" or "<".

    `text` names a bound that comes from the run itself (for example "the
    peer's speedup"), so the report can say what the number is.
    """

    def __init__(self, op, value, text=""):
        if op not in (">=", "<=", "<"):
            raise ValueError("unknown comparison operator: %r" % (op,))
        self.op = op
        self.value = float(value)
        self.text = text

    def holds(self, x):
        if x is None or x != x or self.value != self.value:
            return False  # missing or NaN never meets a bound
        if self.op == ">=":
            return x >= self.value
        if self.op == "<=":
            return x <= self.value
        return x < self.value

    def score(self, x):
        """How far x is past the bound, as a factor: 1.0 is exactly on it,
        above 1 is better, whichever direction the bound points."""
        if x is None or x != x or x <= 0 or not self.value > 0:
            return float("nan")
        return x / self.value if self.op == ">=" else self.value / x

    def to_dict(self):
        return {"op": self.op, "value": self.value, "text": self.text}

    @classmethod
    def from_dict(cls, d):
        return cls(d["op"], d["value"], d.get("text", ""))

    def __repr__(self):
        return "Check(%r, %r, %r)" % (self.op, self.value, self.text)


class Bound:
    """A bound as a scenario declares it: the value is a number, or a
    function of (figures, params) for a bound that depends on the run
    (0.85 W, or the peer's own speedup). `text` is how --help writes it."""

    def __init__(self, op, value, text=None):
        Check(op, 0)  # rejects an unknown operator where the table is written
        self.op = op
        self.value = value
        self.text = text

    def resolve(self, figures, params):
        if callable(self.value):
            return Check(self.op, self.value(figures, params), self.text or "")
        return Check(self.op, self.value)

    def describe(self, unit="x"):
        if self.text is not None:
            return "%s %s" % (self.op, self.text)
        return "%s %s%s" % (self.op, format_bound_value(self.value), "x" if unit == "x" else unit)


class Figure:
    """One variant's measurement: the median of its samples, with their spread."""

    def __init__(self, key, label, samples, unit, ours=False, higher_is_better=True, short=""):
        if not samples:
            raise ValueError("a figure needs at least one sample")
        self.key = key
        self.label = label
        self.short = short or label
        self.samples = [float(s) for s in samples]
        self.unit = unit
        self.ours = ours
        self.higher_is_better = higher_is_better

    @property
    def value(self):
        return statistics.median(self.samples)

    @property
    def spread(self):
        return min(self.samples), max(self.samples)

    def to_dict(self):
        return {
            "key": self.key,
            "label": self.label,
            "short": self.short,
            "value": self.value,
            "unit": self.unit,
            "samples": self.samples,
            "ours": self.ours,
            "higher_is_better": self.higher_is_better,
        }

    @classmethod
    def from_dict(cls, d):
        return cls(
            d["key"],
            d["label"],
            d["samples"],
            d["unit"],
            d["ours"],
            d["higher_is_better"],
            d["short"],
        )


def _all_hold(checks, x):
    return all(c.holds(x) for c in checks)


class Comparison:
    """A measured ratio (or amount) and the verdict on it.

    `value` comes from the median figures; `samples` holds the same ratio
    formed from each repetition alone, and `sample_targets` the target as
    it stood in that repetition (a bound such as "the peer's speedup" moves
    with the run). `target` and `goal` are lists of checks that must all
    hold (empty: the figure is only reported); `sane` is a bound that no
    honest measurement can break (a speedup above the worker count): a
    figure past it is reported as impossible, not as a success. `uses` names
    the figures the value is made of; `parity` is the value at which
    brask_queue and its standard-library peer are level (None when the
    comparison is not with a peer).
    """

    def __init__(
        self,
        label,
        value,
        unit="x",
        target=(),
        goal=(),
        samples=(),
        sample_targets=(),
        sane=None,
        uses=(),
        parity=None,
        note="",
    ):
        self.label = label
        self.value = None if value is None else float(value)
        self.unit = unit
        self.target = list(target)
        self.goal = list(goal)
        self.samples = [None if s is None else float(s) for s in samples]
        self.sample_targets = [list(ts) for ts in sample_targets]
        self.sane = sane
        self.uses = list(uses)
        self.parity = None if parity is None else float(parity)
        self.note = note

    @property
    def impossible(self):
        return self.sane is not None and not self.sane.holds(self.value)

    @property
    def met_target(self):
        if not self.target:
            return None
        return not self.impossible and _all_hold(self.target, self.value)

    @property
    def met_goal(self):
        if not self.goal:
            return None
        return bool(self.met_target) and _all_hold(self.goal, self.value)

    @property
    def spread(self):
        finite = [s for s in self.samples if s is not None and s == s]
        return (min(finite), max(finite)) if finite else None

    @property
    def agreeing(self):
        """How many repetitions, each judged alone, reach the medians' verdict."""
        if not self.target or not self.samples:
            return None
        verdict = self.met_target
        return sum(
            1
            for s, ts in zip(self.samples, self.sample_targets)
            if (not (self.sane is not None and not self.sane.holds(s)) and _all_hold(ts, s))
            == verdict
        )

    @property
    def steady(self):
        """True or False; None when there is no verdict to judge, or too few
        repetitions to judge it."""
        if self.agreeing is None or self.impossible or len(self.samples) < MIN_JUDGED:
            return None
        return self.agreeing >= STEADY_SHARE * len(self.samples)

    def to_dict(self):
        return {
            "label": self.label,
            "value": self.value,
            "unit": self.unit,
            "target": [c.to_dict() for c in self.target],
            "goal": [c.to_dict() for c in self.goal],
            "samples": self.samples,
            "sample_targets": [[c.to_dict() for c in ts] for ts in self.sample_targets],
            "sane": self.sane.to_dict() if self.sane else None,
            "uses": self.uses,
            "parity": self.parity,
            "note": self.note,
            "met_target": self.met_target,
            "met_goal": self.met_goal,
            "impossible": self.impossible,
            "agreeing": self.agreeing,
            "steady": self.steady,
        }

    @classmethod
    def from_dict(cls, d):
        return cls(
            d["label"],
            d["value"],
            d["unit"],
            [Check.from_dict(c) for c in d["target"]],
            [Check.from_dict(c) for c in d["goal"]],
            d["samples"],
            [[Check.from_dict(c) for c in ts] for ts in d["sample_targets"]],
            Check.from_dict(d["sane"]) if d["sane"] else None,
            d["uses"],
            d["parity"],
            d["note"],
        )


class ScenarioResult:
    def __init__(self, name, title, params, figures, comparisons, seconds=0.0):
        self.name = name
        self.title = title
        self.params = dict(params)
        self.figures = list(figures)
        self.comparisons = list(comparisons)
        self.seconds = seconds

    def to_dict(self):
        return {
            "name": self.name,
            "title": self.title,
            "params": self.params,
            "figures": [f.to_dict() for f in self.figures],
            "comparisons": [c.to_dict() for c in self.comparisons],
            "seconds": self.seconds,
        }

    @classmethod
    def from_dict(cls, d):
        return cls(
            d["name"],
            d["title"],
            d["params"],
            [Figure.from_dict(f) for f in d["figures"]],
            [Comparison.from_dict(c) for c in d["comparisons"]],
            d["seconds"],
        )


def ratio(a, b):
    if a is None or b is None or b == 0:
        return float("nan")
    return a / b


class Progress:
    """One line per event on stderr, so a long run shows where it is."""

    def __init__(self, stream=None, enabled=True):
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = enabled

    def __call__(self, text):
        if not self.enabled:
            return
        self.stream.write(text + "\n")
        self.stream.flush()


def paused_gc(fn):
    """Runs fn() with the cyclic collector paused and returns what it returns.

    Every variant is measured the same way, so a collection that one of them
    happens to trigger does not land on its figure alone.
    """
    gc.collect()
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        return fn()
    finally:
        if was_enabled:
            gc.enable()


def timed(fn):
    """(seconds, result) of one call of fn(), collector paused."""

    def clocked():
        t0 = time.perf_counter()
        result = fn()
        return time.perf_counter() - t0, result

    return paused_gc(clocked)


# How long the threads a variant leaves behind may take to end.
SETTLE_LIMIT = 2.0


def live_threads():
    """The threads of this process, native ones included, or None where the
    system does not tell."""
    try:
        return len(os.listdir("/proc/self/task"))
    except OSError:
        return None


def settle(threads_before):
    """Waits (at most SETTLE_LIMIT) until the process has no more threads
    than `threads_before`.

    A brask_queue variant's worker threads end after its clock has stopped,
    once its queue is dropped, and their goodbye (each takes the interpreter
    lock to give its thread state back, and the queue's memory goes back to
    the system) would otherwise run into the clock of whichever variant
    comes next.
    """
    if threads_before is None:
        return
    deadline = time.monotonic() + SETTLE_LIMIT
    while live_threads() > threads_before and time.monotonic() < deadline:
        time.sleep(0.001)


def interleave(variants, repeat, progress, describe=str):
    """Runs every variant once per repetition, the order rotated each time.

    `variants` is a list of (key, fn); each fn() returns one sample. Returns
    {key: [samples]}, one sample per repetition for every key, so that
    repetition i of every variant can be compared with the others. Rotating
    the order keeps a slow warm-up or a burst of machine noise from landing
    on one variant every time; each variant starts once the threads of the
    one before have ended.
    """
    samples = {key: [] for key, _ in variants}
    n = len(variants)
    for rep in range(repeat):
        shift = rep % n if n else 0
        for key, fn in variants[shift:] + variants[:shift]:
            threads_before = live_threads()
            value = fn()
            settle(threads_before)
            samples[key].append(value)
            progress("  rep %d/%d  %-12s %s" % (rep + 1, repeat, key, describe(value)))
    return samples
