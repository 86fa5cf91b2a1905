"""The results chart (PNG). matplotlib is the optional extra `plot`."""

from brask_queue.bench.report import format_check, format_number, status

MISSING_MATPLOTLIB = (
    "--plot needs matplotlib, which is not installed. Install the optional extra plot: "
    'pip install "brask_queue[plot]" (in a checkout: pip install ".[plot]"), '
    "or matplotlib itself: pip install matplotlib"
)


class PlotUnavailable(RuntimeError):
    pass


def _pyplot():
    try:
        import matplotlib
    except ImportError:
        raise PlotUnavailable(MISSING_MATPLOTLIB) from None
    matplotlib.use("Agg")  # files only; never needs a display
    import matplotlib.pyplot as plt

    return plt


def chart_rows(results):
    """(label, score, goal_score, value text, status) per bounded comparison.

    A score is the measured ratio divided by its target, turned so that
    above 1 is better whichever way the bound points: every bar then reads
    the same way on one axis, the target at 1.
    """
    rows = []
    for r in results:
        for c in r.comparisons:
            if c.target is None:
                continue
            score = min([c.target.score(c.value)] + [e.score(c.value) for e in c.extra])
            goal = None
            if c.goal is not None:
                goal = (
                    c.goal.value / c.target.value
                    if c.target.op == ">="
                    else (c.target.value / c.goal.value)
                )
            text = "%s (target %s)" % (
                format_number(c.value, c.unit),
                format_check(c.target, c.unit),
            )
            rows.append(("%s: %s" % (r.name, c.label), score, goal, text, status(c)))
    return rows


def write_chart(results, machine, path):
    plt = _pyplot()
    from matplotlib.transforms import blended_transform_factory

    rows = chart_rows(results)
    reported = [
        "%s: %s %s" % (r.name, c.label, format_number(c.value, c.unit))
        for r in results
        for c in r.comparisons
        if c.target is None
    ]
    fig, ax = plt.subplots(figsize=(11, 0.5 * max(len(rows), 1) + 1.6))
    # Labels left of the axes, figures right of it: nothing overlaps a bar.
    fig.subplots_adjust(left=0.32, right=0.72, top=0.86, bottom=0.12)
    right_column = blended_transform_factory(ax.transAxes, ax.transData)
    ys = list(range(len(rows)))[::-1]
    finite = [s for _, s, _, _, _ in rows if s == s and s > 0]
    for y, (_label, score, goal, text, st) in zip(ys, rows):
        s = score if score == score and score > 0 else 1e-3
        colour = "#2e7d32" if st == "goal met" else "#81c784" if st == "target met" else "#c62828"
        ax.barh(y, s, color=colour, height=0.6)
        if goal is not None:
            ax.plot([goal, goal], [y - 0.4, y + 0.4], color="black", linewidth=1.5, linestyle=":")
        ax.text(
            1.02,
            y,
            "%s  [%s]" % (text, st),
            va="center",
            fontsize=8,
            transform=right_column,
            clip_on=False,
        )
    ax.axvline(1.0, color="black", linewidth=1)
    ax.set_yticks(ys)
    ax.set_yticklabels([r[0] for r in rows], fontsize=8)
    ax.set_xscale("log")
    lo = min([*finite, 0.5]) / 2
    hi = max(finite + [g for _, _, g, _, _ in rows if g] + [2]) * 2
    ax.set_xlim(lo, hi)
    ax.set_xlabel(
        "measured / target (log scale; 1 = target, dotted = goal, right is better)", fontsize=8
    )
    title = "brask_queue beside the standard library: %d cores, %s %s" % (
        machine["cores"],
        machine["implementation"],
        machine["python"],
    )
    if reported:
        title += "\n" + "; ".join(reported)
    ax.set_title(title, fontsize=9)
    ax.xaxis.set_major_formatter(plt.FuncFormatter(lambda v, _: "%g" % v))
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return path


def results_from_json(doc):
    """Rebuilds results from a --json file, so a chart can be redrawn."""
    from brask_queue.bench.core import Check, Comparison, Figure, ScenarioResult

    def check(d):
        return Check(d["op"], d["value"]) if d else None

    out = []
    for s in doc["scenarios"]:
        figs = [
            Figure(f["variant"], f["samples"], f["unit"], f["ours"], f["higher_is_better"])
            for f in s["figures"]
        ]
        comps = [
            Comparison(
                c["label"],
                c["value"],
                c["unit"],
                check(c["target"]),
                check(c["goal"]),
                [check(e) for e in c["extra"]],
                c["note"],
            )
            for c in s["comparisons"]
        ]
        out.append(ScenarioResult(s["name"], s["title"], s["params"], figs, comps, s["seconds"]))
    return out


def main(argv=None):
    """python -m brask_queue.bench.plot RESULTS.json CHART.png"""
    import json
    import sys

    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 2:
        sys.stderr.write("usage: python -m brask_queue.bench.plot RESULTS.json CHART.png\n")
        return 2
    with open(argv[0], encoding="utf-8") as f:
        doc = json.load(f)
    try:
        write_chart(results_from_json(doc), doc["machine"], argv[1])
    except PlotUnavailable as e:
        sys.stderr.write("error: %s\n" % e)
        return 2
    return 0


__all__ = [
    "MISSING_MATPLOTLIB",
    "PlotUnavailable",
    "chart_rows",
    "results_from_json",
    "write_chart",
]


if __name__ == "__main__":
    raise SystemExit(main())
