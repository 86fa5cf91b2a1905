"""The results chart (PNG). matplotlib is the optional extra `plot`.

By default every ratio is drawn as it is, brask_queue beside its peer, with
the same speed at 1 and right better for brask_queue; with --targets each
is drawn against the project's target for it instead, coloured by verdict.

`python -m brask_queue --from-json RESULTS.json --plot CHART.png` redraws
the chart of a run saved with --json.
"""

import textwrap

from brask_queue.bench.report import (
    format_checks,
    format_number,
    raw_text,
    status,
    steadiness,
)

INSTALL_HINT = (
    'the optional extra plot: pip install "brask_queue[plot]" (in a checkout: '
    'pip install ".[plot]"), or matplotlib itself: pip install matplotlib'
)
MISSING_MATPLOTLIB = "--plot needs matplotlib, which is not installed. Install " + INSTALL_HINT

COLOURS = {
    "goal met": "#2e7d32",
    "target met": "#81c784",
    "MISSED": "#c62828",
    "IMPOSSIBLE": "#9e9e9e",  # no verdict: the run was disturbed
}


class PlotUnavailable(RuntimeError):
    pass


def ratio_rows(results):
    """One row per measure that sets brask_queue beside its peer, drawn over
    the value at which the two are level: 1 is the same speed, right is
    better for brask_queue. Measures without a peer are listed apart."""
    rows = []
    for r in results:
        for c in r.comparisons:
            if c.parity is None or not c.parity > 0:
                continue
            text = format_number(c.value, c.unit)
            if c.parity != 1:
                text += "  (the peer: %s)" % format_number(c.parity, c.unit)
            rows.append(
                {
                    "name": r.name,
                    "measure": c.label,
                    "score": c.value / c.parity,
                    "spread": None
                    if c.spread is None
                    else tuple(sorted(v / c.parity for v in c.spread)),
                    "verdict": text,
                    "raw": raw_text(r, c),
                }
            )
    return rows


def chart_rows(results):
    """One row per comparison with a target.

    Every measure is drawn as its value over its (first) target, turned so
    that right is better whichever way the bound points: the target is at
    1 on every row. The rest of a target (scale's "and at least the peer's
    speedup"), the goal, the ceiling no honest figure passes, and the
    spread of the repetitions are drawn in the same units.
    """
    rows = []
    for r in results:
        bounded = [c for c in r.comparisons if c.target]
        for c in bounded:
            first = c.target[0]

            def rel(check, first=first):
                # A bound's place on the row: where a value on it would be drawn.
                return first.score(check.value)

            spread = c.spread
            rows.append(
                {
                    "name": r.name,
                    "measure": c.label,
                    "score": first.score(c.value),
                    "spread": None
                    if spread is None
                    else tuple(sorted(first.score(v) for v in spread)),
                    "goal": [rel(g) for g in c.goal],
                    "also": [rel(t) for t in c.target[1:]],
                    "ceiling": rel(c.sane) if c.sane is not None and c.sane.op != ">=" else None,
                    "status": status(c),
                    "steady": c.steady is not False,
                    "verdict": "%s   %s (%s)"
                    % (format_number(c.value, c.unit), status(c), steadiness(c)),
                    "bounds": "target %s;  goal %s"
                    % (format_checks(c.target, c.unit), format_checks(c.goal, c.unit)),
                    "raw": raw_text(r, c),
                }
            )
    return rows


def chart_writer():
    """Loads matplotlib and returns write(results, machine, path, command="").

    Raises PlotUnavailable when matplotlib is not installed, so that a
    command line can say so before it measures anything.
    """
    try:
        import matplotlib
    except ImportError:
        raise PlotUnavailable(MISSING_MATPLOTLIB) from None
    matplotlib.use("Agg")  # files only; never needs a display
    import matplotlib.pyplot as plt

    def write(results, machine, path, command="", targets=False):
        if targets:
            _draw(plt, results, machine, path, command)
        else:
            _draw_ratios(plt, results, machine, path, command)
        return path

    return write


# Layout in inches: every row the same height, margins fixed, so a chart of
# three rows and one of ten read alike.
ROW, TOP, BOTTOM = 0.72, 0.85, 1.45
LEFT, PLOT, TEXT = 2.7, 4.0, 6.4


def _title(machine, command):
    title = "brask_queue beside the standard library: %d cores%s, %s %s" % (
        machine["cores"],
        " (CPUs %s)" % machine["cpus"] if machine.get("cpus") else "",
        machine["implementation"],
        machine["python"],
    )
    return title + ("\n" + command if command else "")


def _ratio_axes(plt, ax, rows, ys, lo, hi, ticks):
    """The axes both charts share: one row a measure, a log scale of ratios, 1 marked."""
    from matplotlib.ticker import FixedLocator, NullFormatter, NullLocator

    ax.axvline(1.0, color="black", linewidth=1)
    ax.set_yticks(ys)
    ax.set_yticklabels(["%s\n%s" % (r["name"], r["measure"]) for r in rows], fontsize=7.5)
    ax.set_ylim(-0.6, len(rows) - 0.4)
    ax.set_xscale("log")
    ax.set_xlim(lo, hi)
    ax.xaxis.set_major_locator(FixedLocator([t for t in ticks if lo <= t <= hi]))
    ax.xaxis.set_major_formatter(plt.FuncFormatter(lambda v, _: "%g" % v))
    ax.xaxis.set_minor_locator(NullLocator())
    ax.xaxis.set_minor_formatter(NullFormatter())
    ax.tick_params(axis="x", labelsize=8)


def _draw_ratios(plt, results, machine, path, command):
    from matplotlib.lines import Line2D
    from matplotlib.transforms import blended_transform_factory

    rows = ratio_rows(results)
    others = [
        "%s: %s %s" % (r.name, c.label, format_number(c.value, c.unit))
        for r in results
        for c in r.comparisons
        if c.parity is None or not c.parity > 0
    ]
    n = max(len(rows), 1)
    width, height = LEFT + PLOT + TEXT, TOP + ROW * n + BOTTOM
    fig = plt.figure(figsize=(width, height))
    ax = fig.add_axes([LEFT / width, BOTTOM / height, PLOT / width, ROW * n / height])
    right = blended_transform_factory(ax.transAxes, ax.transData)
    finite = [x for row in rows for x in [row["score"], *(row["spread"] or ())] if x == x and x > 0]
    hi = max([2.0] + finite) * 1.25
    lo = min([0.5] + finite) / 1.4
    ys = list(range(len(rows)))[::-1]
    for y, row in zip(ys, rows):
        s = row["score"] if row["score"] == row["score"] and row["score"] > 0 else lo
        ax.barh(y, s - lo, left=lo, height=0.5, color="#1565c0", linewidth=0)
        if row["spread"] is not None:
            a, b = (min(max(v, lo), hi) for v in row["spread"])
            ax.plot([a, b], [y, y], color="black", linewidth=1)
            for x in (a, b):
                ax.plot([x, x], [y - 0.1, y + 0.1], color="black", linewidth=1)
        ax.text(1.03, y + 0.15, row["verdict"], va="center", fontsize=8.5, transform=right,
                weight="bold")  # fmt: skip
        ax.text(1.03, y - 0.15, row["raw"], va="center", fontsize=7.5, color="#424242",
                transform=right)  # fmt: skip
    _ratio_axes(plt, ax, rows, ys, lo, hi, (0.05, 0.1, 0.2, 0.3, 0.5, 1, 2, 3, 5, 10, 20, 50))
    ax.set_xlabel(
        "brask_queue beside its peer (log scale): 1 = the same speed, right is better", fontsize=8
    )
    fig.text(0.01, 1 - 0.15 / height, _title(machine, command), fontsize=9.5, va="top")
    legend = [
        Line2D([], [], color="black", linewidth=1, label="the same speed (1)"),
        Line2D([], [], color="black", marker="|", linewidth=1, label="spread of repetitions"),
    ]
    fig.legend(handles=legend, loc="lower left", bbox_to_anchor=(0.01, 0.05 / height), ncol=2,
               fontsize=7.5, frameon=False)  # fmt: skip
    if others:
        text = textwrap.fill("also measured: " + "; ".join(others), 190)
        fig.text(0.01, 0.62 / height, text, fontsize=7.5, va="center")
    fig.savefig(path, dpi=110)
    plt.close(fig)


def _draw(plt, results, machine, path, command):
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch
    from matplotlib.transforms import blended_transform_factory

    rows = chart_rows(results)
    reported = [
        "%s: %s %s (%s)" % (r.name, c.label, format_number(c.value, c.unit), raw_text(r, c))
        for r in results
        for c in r.comparisons
        if not c.target
    ]
    n = max(len(rows), 1)
    width, height = LEFT + PLOT + TEXT, TOP + ROW * n + BOTTOM
    fig = plt.figure(figsize=(width, height))
    ax = fig.add_axes([LEFT / width, BOTTOM / height, PLOT / width, ROW * n / height])
    right = blended_transform_factory(ax.transAxes, ax.transData)

    finite = [x for row in rows for x in [row["score"], *row["goal"]] if x == x and x > 0]
    # The axis ends a little past the farthest goal: a figure far beyond
    # every bound (memory growth of a few hundred kB against 20 MB) is
    # clipped with an arrow instead of stretching the axis for everyone.
    hi = max([2.0] + [g for row in rows for g in row["goal"]]) * 1.25
    lo = min([0.5] + finite) / 1.4
    ys = list(range(len(rows)))[::-1]
    for y, row in zip(ys, rows):
        s = row["score"] if row["score"] == row["score"] and row["score"] > 0 else lo
        ax.barh(
            y,
            min(s, hi) - lo,
            left=lo,
            height=0.5,
            color=COLOURS.get(row["status"], "#bdbdbd"),
            hatch=None if row["steady"] else "///",
            edgecolor="white" if row["steady"] else "black",
            linewidth=0,
        )
        if s > hi:
            ax.plot([hi], [y], marker=">", color="black", markersize=8, clip_on=False)
        if row["spread"] is not None:
            a, b = (min(max(v, lo), hi) for v in row["spread"])
            ax.plot([a, b], [y, y], color="black", linewidth=1)
            for x in (a, b):
                ax.plot([x, x], [y - 0.1, y + 0.1], color="black", linewidth=1)
        for g in row["goal"]:
            ax.plot([g, g], [y - 0.36, y + 0.36], color="black", linewidth=1.6, linestyle=":")
        for x in row["also"]:
            ax.plot([x], [y + 0.36], marker="v", color="#1565c0", markersize=7)
        if row["ceiling"] is not None:
            ax.plot([row["ceiling"]] * 2, [y - 0.36, y + 0.36], color="#616161", linewidth=2.2)
        ax.text(
            1.03,
            y + 0.25,
            row["verdict"],
            va="center",
            fontsize=8.5,
            transform=right,
            weight="bold",
        )
        for dy, key in ((0.0, "bounds"), (-0.25, "raw")):
            ax.text(
                1.03, y + dy, row[key], va="center", fontsize=7.5, color="#424242", transform=right
            )
    _ratio_axes(plt, ax, rows, ys, lo, hi, (0.05, 0.1, 0.2, 0.3, 0.5, 1, 2, 3, 5, 10, 20))
    ax.set_xlabel("measured / target (log scale): 1 = the target, right is better", fontsize=8)

    fig.text(0.01, 1 - 0.15 / height, _title(machine, command), fontsize=9.5, va="top")

    legend = [Patch(color=COLOURS[k], label=k) for k in ("goal met", "target met", "MISSED")]
    legend += [
        Patch(facecolor="white", edgecolor="black", hatch="///", label="noisy verdict"),
        Line2D([], [], color="black", linewidth=1, label="target (1)"),
        Line2D([], [], color="black", linestyle=":", linewidth=1.6, label="goal"),
        Line2D([], [], color="black", marker="|", linewidth=1, label="spread of repetitions"),
        Line2D([], [], color="#1565c0", marker="v", linestyle="", label="the peer's speedup"),
        Line2D([], [], color="#616161", linewidth=2.2, label="ceiling: W workers"),
        Line2D([], [], color="black", marker=">", linestyle="", label="beyond the axis"),
    ]
    fig.legend(
        handles=legend,
        loc="lower left",
        bbox_to_anchor=(0.01, 0.05 / height),
        ncol=5,
        fontsize=7.5,
        frameon=False,
    )
    if reported:
        text = textwrap.fill("reported only: " + "; ".join(reported), 190)
        fig.text(0.01, 0.62 / height, text, fontsize=7.5, va="center")
    fig.savefig(path, dpi=110)
    plt.close(fig)


__all__ = ["INSTALL_HINT", "PlotUnavailable", "chart_writer"]
