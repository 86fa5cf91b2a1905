"""Runs a scenario of the table: its sizes at a scale, its variants
interleaved, its figures, and its comparisons formed repetition by repetition."""

import math
import statistics
import time

from brask_queue.bench.core import (
    MIN_JUDGED,
    Check,
    Comparison,
    Figure,
    ScenarioResult,
    interleave,
)
from brask_queue.bench.scenarios import BY_NAME, SCENARIOS
from brask_queue.bench.schema import BenchmarkError


def figure_keys(scenario):
    """The keys of the figures a run of `scenario` makes, in order."""
    return [
        key
        for v in scenario.variants
        for key in [v.key] + ["%s.%s" % (v.key, e) for e in scenario.extras]
    ]


def available_names():
    return [s.name for s in SCENARIOS if s.available() is None]


def sizes(name, scale):
    out = {}
    for key, size in BY_NAME[name].sizes.items():
        if isinstance(size, tuple):
            full, smallest = size
            out[key] = max(smallest, int(round(full * scale)))
        else:
            out[key] = size
    return out


def full_sizes(name):
    return {k: (v[0] if isinstance(v, tuple) else v) for k, v in BY_NAME[name].sizes.items()}


def label(text, params):
    return text.format_map(params)


def repetitions(scenario, repeat):
    """--repeat as this scenario takes it: a scenario whose figures do not
    move between repetitions runs fewer of them, but never so few that a
    repeated run would have judged nothing."""
    if scenario.repeat_share >= 1 or repeat < MIN_JUDGED:
        return repeat
    return max(MIN_JUDGED, int(math.ceil(repeat * scenario.repeat_share)))


def run_scenario(name, scale, repeat, progress):
    scenario = BY_NAME[name]
    reason = scenario.available()
    if reason is not None:
        raise BenchmarkError("%s: %s" % (name, reason))
    t0 = time.perf_counter()
    params = sizes(name, scale)
    works = scenario.prepare(params)
    m = scenario.measure
    samples = interleave(
        [(v.key, (lambda v=v: v.run(works[v.work], params))) for v in scenario.variants],
        repetitions(scenario, repeat),
        progress,
        lambda s: _sample_text(m, s),
    )
    figures = []
    for v in scenario.variants:
        runs = [s if isinstance(s, dict) else {"": s} for s in samples[v.key]]
        figures.append(
            Figure(
                v.key,
                label(v.label, params),
                [m.convert(r[""], works[v.work]) for r in runs],
                m.unit,
                ours=v.ours,
                higher_is_better=m.higher_is_better,
                short=label(v.short, params),
            )
        )
        for extra, (what, unit) in scenario.extras.items():
            figures.append(
                Figure(
                    "%s.%s" % (v.key, extra),
                    "%s: %s" % (label(v.label, params), what),
                    [r[extra] for r in runs],
                    unit,
                    ours=v.ours,
                    higher_is_better=False,
                    short="%s %s" % (label(v.short, params), extra),
                )
            )
    comparisons = [evaluate(c, figures, params) for c in scenario.comparisons]
    return ScenarioResult(
        name,
        scenario.title,
        params,
        figures,
        comparisons,
        seconds=time.perf_counter() - t0,
    )


def _sample_text(measure, sample):
    if isinstance(sample, dict):
        return ", ".join(
            ("%s " % k if k else "") + measure.sample_text(v) for k, v in sample.items()
        )
    return measure.sample_text(sample)


def evaluate(compare, figures, params):
    """A declared comparison, formed in each repetition alone and summed up
    by the median of those.

    The variants of one repetition ran next to each other in time, so a
    ratio within a repetition compares like with like; a bound that depends
    on the run (the peer's speedup) is formed the same way.
    """
    reps = [{f.key: f.samples[i] for f in figures} for i in range(len(figures[0].samples))]

    def per_rep(fn):
        return [fn(r, params) for r in reps]

    def summed(bound):
        checks = per_rep(bound.resolve)
        return Check(bound.op, _median([c.value for c in checks]), checks[0].text)

    samples = per_rep(compare.value)
    parity = compare.parity
    if callable(parity):
        parity = _median(per_rep(parity))
    note = compare.note
    if callable(note):
        note = note({f.key: f.value for f in figures}, params)
    return Comparison(
        label(compare.label, params),
        _median(samples),
        unit=compare.unit,
        target=[summed(b) for b in compare.target],
        goal=[summed(b) for b in compare.goal],
        samples=samples,
        sample_targets=[[b.resolve(r, params) for b in compare.target] for r in reps],
        sane=summed(compare.sane) if compare.sane else None,
        uses=compare.uses,
        parity=parity,
        note=note,
    )


def _median(values):
    finite = [v for v in values if v is not None and v == v]
    return statistics.median(finite) if finite else float("nan")
