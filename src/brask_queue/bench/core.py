"""Measurement plumbing shared by the scenarios: records, checks, interleaving."""

import gc
import os
import platform
import statistics
import sys
import time

# Each variant's figure is the median of its repetitions: on a shared,
# noisy machine one lucky or unlucky run must not decide a ratio.


def usable_cores():
    """CPUs this process may run on (honours taskset and cgroup pinning)."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def machine_info():
    return {
        "cores": usable_cores(),
        "python": platform.python_version(),
        "implementation": platform.python_implementation(),
        "platform": platform.platform(terse=True),
        "machine": platform.machine(),
    }


class Check:
    """A bound that a comparison must reach: `op` is ">=", "<=" or "<"."""

    def __init__(self, op, value):
        if op not in (">=", "<=", "<"):
            raise ValueError("unknown comparison operator: %r" % (op,))
        self.op = op
        self.value = float(value)

    def holds(self, x):
        if x is None or x != x:  # missing or NaN never meets a bound
            return False
        if self.op == ">=":
            return x >= self.value
        if self.op == "<=":
            return x <= self.value
        return x < self.value

    def score(self, x):
        """How far x is past the bound, as a factor: 1.0 is exactly on it,
        above 1 is better, whichever direction the bound points."""
        if x is None or x != x or x <= 0 or self.value <= 0:
            return float("nan")
        return x / self.value if self.op == ">=" else self.value / x

    def to_dict(self):
        return {"op": self.op, "value": self.value}

    def __repr__(self):
        return "Check(%r, %r)" % (self.op, self.value)


class Figure:
    """One variant's measurement: the median of its samples."""

    def __init__(self, variant, samples, unit, ours=False, higher_is_better=True):
        if not samples:
            raise ValueError("a figure needs at least one sample")
        self.variant = variant
        self.samples = [float(s) for s in samples]
        self.unit = unit
        self.ours = ours
        self.higher_is_better = higher_is_better

    @property
    def value(self):
        return statistics.median(self.samples)

    def to_dict(self):
        return {
            "variant": self.variant,
            "value": self.value,
            "unit": self.unit,
            "samples": self.samples,
            "ours": self.ours,
            "higher_is_better": self.higher_is_better,
        }


class Comparison:
    """A ratio with the target it must reach and the goal beyond it.

    `target` and `goal` may be None (a figure that is only reported), and
    `extra` holds further bounds that the target includes (for example "at
    least the peer's speedup").
    """

    def __init__(self, label, value, unit="x", target=None, goal=None, extra=None, note=""):
        self.label = label
        self.value = None if value is None else float(value)
        self.unit = unit
        self.target = target
        self.goal = goal
        self.extra = list(extra or [])
        self.note = note

    @property
    def met_target(self):
        if self.target is None:
            return None
        return self.target.holds(self.value) and all(c.holds(self.value) for c in self.extra)

    @property
    def met_goal(self):
        if self.goal is None:
            return None
        return self.goal.holds(self.value) and all(c.holds(self.value) for c in self.extra)

    def to_dict(self):
        return {
            "label": self.label,
            "value": self.value,
            "unit": self.unit,
            "target": self.target.to_dict() if self.target else None,
            "goal": self.goal.to_dict() if self.goal else None,
            "extra": [c.to_dict() for c in self.extra],
            "met_target": self.met_target,
            "met_goal": self.met_goal,
            "note": self.note,
        }


class ScenarioResult:
    def __init__(self, name, title, params, figures, comparisons, seconds=0.0):
        self.name = name
        self.title = title
        self.params = dict(params)
        self.figures = list(figures)
        self.comparisons = list(comparisons)
        self.seconds = seconds

    def figure(self, variant):
        for f in self.figures:
            if f.variant == variant:
                return f
        raise KeyError(variant)

    def to_dict(self):
        return {
            "name": self.name,
            "title": self.title,
            "params": self.params,
            "figures": [f.to_dict() for f in self.figures],
            "comparisons": [c.to_dict() for c in self.comparisons],
            "seconds": self.seconds,
        }


def ratio(a, b):
    if a is None or b is None or b == 0:
        return float("nan")
    return a / b


class Progress:
    """One line per event on stderr, so a long run shows where it is."""

    def __init__(self, stream=None, enabled=True):
        self.stream = stream if stream is not None else sys.stderr
        self.enabled = enabled
        self.prefix = ""

    def __call__(self, text):
        if not self.enabled:
            return
        self.stream.write("%s%s\n" % (self.prefix, text))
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
    """Seconds that one call of fn() takes, collector paused."""

    def clocked():
        t0 = time.perf_counter()
        fn()
        return time.perf_counter() - t0

    return paused_gc(clocked)


def interleave(variants, repeat, progress, measure=timed):
    """Runs every variant once per repetition, the order rotated each time.

    `variants` is a list of (name, fn); `measure(fn)` returns one sample.
    Returns {name: [samples]}. Rotating the order keeps a slow warm-up or a
    burst of machine noise from landing on one variant every time.
    """
    samples = {name: [] for name, _ in variants}
    n = len(variants)
    for rep in range(repeat):
        shift = rep % n if n else 0
        for name, fn in variants[shift:] + variants[:shift]:
            value = measure(fn)
            samples[name].append(value)
            progress("  rep %d/%d  %-34s %.4g s" % (rep + 1, repeat, name, value))
    return samples
