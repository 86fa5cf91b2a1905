"""Text, Markdown and JSON renderings of a suite run.

By default the tables speak to a user: each measure as brask_queue beside its
peer (1 = the same speed, higher is better for brask_queue) with the figures
it is made of. With `targets` they also judge each ratio against the
project's own targets and goals, for its developers and CI (--targets).
"""

import json

from brask_queue.bench.core import format_bound_value


def format_number(value, unit):
    if value is None or value != value:
        return "n/a"
    if unit == "items/s":
        return f"{value:,.0f} items/s"
    if unit == "s":
        return "%.4f s" % value
    if unit == "x":
        return ("%.3gx" % value) if value < 10 else ("%.1fx" % value)
    return ("%.3g %s" % (value, unit)) if value < 1000 else f"{value:,.0f} {unit}"


def format_spread(spread, unit):
    """ "0.38-0.45x": the lowest and highest repetition."""
    if spread is None:
        return "-"
    lo, hi = spread
    if unit == "x":
        return "%s-%s" % (format_number(lo, "x")[:-1], format_number(hi, "x"))
    if unit == "items/s":
        return f"{lo:,.0f}-{hi:,.0f}"
    return "%s-%s" % (format_number(lo, unit).split()[0], format_number(hi, unit))


def format_check(check, unit):
    text = "%s %s" % (check.op, format_bound_value(check.value))
    text += "x" if unit == "x" else " " + unit
    if check.text and check.text != text[len(check.op) + 1 :]:
        text += " (%s)" % check.text
    return text


def format_checks(checks, unit):
    return " and ".join(format_check(c, unit) for c in checks) if checks else "-"


def status(comparison):
    """One word for the table: how the ratio stands against its bounds."""
    if comparison.impossible:
        return "IMPOSSIBLE"
    if not comparison.target:
        return "reported"
    if comparison.met_goal:
        return "goal met"
    if comparison.met_target:
        return "target met"
    return "MISSED"


def steadiness(comparison):
    """Whether the verdict would hold in another run: "steady 5/5" when the
    repetitions, each judged alone, agree with the medians' verdict, "NOISY
    3/5" when the next run could go the other way."""
    n = len(comparison.samples)
    if comparison.agreeing is None or comparison.impossible:
        return "-"
    if comparison.steady is None:
        return "unjudged (%d rep)" % n
    return "%s %d/%d" % ("steady" if comparison.steady else "NOISY", comparison.agreeing, n)


def _figures_by_key(result):
    return {f.key: f for f in result.figures}


def raw_text(result, comparison):
    """The figures a ratio is made of, for the chart and the tables; a
    figure's CPU time, where it has one, beside it."""
    figs = _figures_by_key(result)
    parts = []
    for k in comparison.uses:
        if k.endswith(".cpu") and k[: -len(".cpu")] in comparison.uses:
            continue
        text = "%s %s" % (figs[k].short, format_number(figs[k].value, figs[k].unit))
        cpu = figs.get(k + ".cpu")
        if cpu is not None and cpu.key in comparison.uses:
            text += " (CPU %s)" % format_number(cpu.value, cpu.unit)
        parts.append(text)
    return "; ".join(parts)


def scenario_block(result, targets=False):
    """The lines printed as soon as a scenario ends."""
    lines = [
        "== %s: %s  (%s; %.1f s)"
        % (result.name, result.title, _params_text(result.params), result.seconds)
    ]
    width = max(len(f.label) for f in result.figures)
    for f in result.figures:
        lines.append(
            "   %-*s  %s  (%s)"
            % (width, f.label, format_number(f.value, f.unit), format_spread(f.spread, f.unit))
        )
    for c in result.comparisons:
        value, spread, target, goal, verdict, steady = comparison_cells(c)
        if not targets:
            lines.append("   -> %s: %s (%s)" % (c.label, value, spread))
        else:
            lines.append(
                "   -> %s: %s (%s)   target %s   goal %s   [%s%s]"
                % (
                    c.label,
                    value,
                    spread,
                    target,
                    goal,
                    verdict,
                    "" if steady == "-" else ", " + steady,
                )
            )
        if c.impossible:
            lines.append(
                "      (%s breaks %s: the run was disturbed%s)"
                % (
                    format_number(c.value, c.unit),
                    format_check(c.sane, c.unit),
                    "; no verdict" if targets else "",
                )
            )
        if c.note:
            lines.append("      (%s)" % c.note)
    return "\n".join(lines)


def comparison_cells(c):
    """A comparison's ratio, spread, target, goal, status and verdict, as text."""
    return [
        format_number(c.value, c.unit),
        format_spread(c.spread, c.unit),
        format_checks(c.target, c.unit),
        format_checks(c.goal, c.unit),
        status(c),
        steadiness(c),
    ]


def skipped_block(name, reason):
    return "== %s: %s" % (name, reason)


def _params_text(params):
    return ", ".join("%s=%s" % (k, v) for k, v in params.items())


HEADER = ["scenario", "measure", "ratio", "spread", "figures"]
TARGETS_HEADER = ["scenario", "measure", "ratio", "spread", "target", "goal", "status", "verdict"]


def header(targets=False):
    return TARGETS_HEADER if targets else HEADER


def summary_rows(results, skipped=(), targets=False):
    """One row per measure: its ratio and spread, then the figures it is
    made of, or with `targets` the project's target, goal and verdict."""
    rows = []
    for r in results:
        for c in r.comparisons:
            cells = comparison_cells(c)
            if targets:
                rows.append([r.name, c.label, *cells])
            else:
                rows.append([r.name, c.label, cells[0], cells[1], raw_text(r, c) or "-"])
    for name, _reason in skipped:
        if targets:
            rows.append([name, "-", "-", "-", "-", "-", "not run", "-"])
        else:
            rows.append([name, "-", "-", "-", "not run"])
    return rows


def _machine_line(machine):
    return "%d cores%s, %s %s" % (
        machine["cores"],
        " (CPUs %s)" % machine["cpus"] if machine.get("cpus") else "",
        machine["implementation"],
        machine["python"],
    )


USER_KEY = (
    "ratio: brask_queue beside its peer (1 = the same speed, higher is better for "
    "brask_queue), or the measure the row names; spread: lowest and highest repetition; "
    "figures: the medians the ratio is made of"
)
TARGETS_KEY = (
    "ratio: brask_queue's figure over the peer's, higher is better; spread: lowest and "
    "highest repetition; verdict: how many repetitions, each judged alone, agree with it "
    "(NOISY: the next run could go either way)"
)


def summary_table(results, machine, skipped=(), targets=False):
    head = header(targets)
    rows = summary_rows(results, skipped, targets)
    widths = [max(len(row[i]) for row in rows + [head]) for i in range(len(head))]

    def line(cells):
        return "  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip()

    out = [
        "brask_queue beside the standard library: " + _machine_line(machine),
        line(head),
        line(["-" * w for w in widths]),
    ]
    out.extend(line(r) for r in rows)
    out.extend("%s: not run, %s" % (name, reason) for name, reason in skipped)
    out.append(TARGETS_KEY if targets else USER_KEY)
    return "\n".join(out)


def md_row(cells):
    return "| " + " | ".join(str(c).replace("|", "\\|") for c in cells) + " |"


def markdown_tables(results, skipped=(), targets=False):
    """The summary and the raw figures as Markdown tables."""
    head = header(targets)
    out = [md_row(head), "|" + "---|" * len(head)]
    out += [md_row(row) for row in summary_rows(results, skipped, targets)]
    if skipped:
        out += [""] + ["%s: not run, %s." % (name, reason) for name, reason in skipped]
    out += ["", md_row(["scenario", "variant", "figure", "spread"]), "|---|---|---|---|"]
    for r in results:
        for f in r.figures:
            out.append(
                md_row(
                    [
                        r.name,
                        f.label,
                        format_number(f.value, f.unit),
                        format_spread(f.spread, f.unit),
                    ]
                )
            )
    return "\n".join(out)


def markdown(results, machine, scale, repeat, command, seconds, skipped=(), targets=False):
    return (
        "Command: `%s`\n\n%s, %s, scale %g, %d repetitions per variant (each figure is "
        "their median, each ratio the median of the ratios within each repetition), "
        "%.0f s.\n\n%s\n"
        % (
            command,
            _machine_line(machine),
            machine["platform"],
            scale,
            repeat,
            seconds,
            markdown_tables(results, skipped, targets),
        )
    )


def to_json(results, machine, scale, repeat, seconds, command="", skipped=()):
    """The whole run, every sample included; --from-json reads it back."""
    doc = {
        "command": command,
        "machine": machine,
        "scale": scale,
        "repeat": repeat,
        "seconds": seconds,
        "scenarios": [r.to_dict() for r in results],
        "skipped": [{"name": n, "reason": why} for n, why in skipped],
    }
    return json.dumps(_finite(doc), indent=2, allow_nan=False)


def _finite(obj):
    """JSON has no NaN: a ratio that could not be formed becomes null."""
    if isinstance(obj, float):
        return obj if obj == obj and obj not in (float("inf"), float("-inf")) else None
    if isinstance(obj, dict):
        return {k: _finite(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [_finite(v) for v in obj]
    return obj
