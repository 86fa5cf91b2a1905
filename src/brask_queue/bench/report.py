"""Text, Markdown and JSON renderings of a suite run."""

import json


def format_number(value, unit):
    if value is None or value != value:
        return "n/a"
    if unit == "items/s":
        return f"{value:,.0f} items/s"
    if unit == "s":
        return "%.4f s" % value
    if unit == "x":
        return ("%.3gx" % value) if value < 10 else ("%.1fx" % value)
    return "%.3g %s" % (value, unit) if value < 1000 else f"{value:,.0f} {unit}"


def format_check(check, unit):
    if check is None:
        return "-"
    v = check.value
    text = ("%.3g" % v) if v < 10 else ("%g" % v)
    return "%s %s%s" % (check.op, text, "x" if unit == "x" else " " + unit)


def status(comparison):
    """One word for the table: how the ratio stands against its bounds."""
    if comparison.target is None:
        return "reported"
    if comparison.met_goal:
        return "goal met"
    if comparison.met_target:
        return "target met"
    return "MISSED"


def scenario_block(result):
    """The lines printed as soon as a scenario ends."""
    lines = [
        "== %s: %s  (%s; %.1f s)"
        % (result.name, result.title, _params_text(result.params), result.seconds)
    ]
    width = max(len(f.variant) for f in result.figures)
    for f in result.figures:
        lines.append("   %-*s  %s" % (width, f.variant, format_number(f.value, f.unit)))
    for c in result.comparisons:
        extra = "".join("  and %s" % format_check(e, c.unit) for e in c.extra)
        lines.append(
            "   -> %s: %s   target %s%s   goal %s   [%s]"
            % (
                c.label,
                format_number(c.value, c.unit),
                format_check(c.target, c.unit),
                extra,
                format_check(c.goal, c.unit),
                status(c),
            )
        )
        if c.note:
            lines.append("      (%s)" % c.note)
    return "\n".join(lines)


def _params_text(params):
    return ", ".join("%s=%s" % (k, v) for k, v in params.items())


def summary_rows(results):
    rows = []
    for r in results:
        for c in r.comparisons:
            target = format_check(c.target, c.unit)
            if c.extra:
                target += " and " + " and ".join(format_check(e, c.unit) for e in c.extra)
            rows.append(
                [
                    r.name,
                    c.label,
                    format_number(c.value, c.unit),
                    target,
                    format_check(c.goal, c.unit),
                    status(c),
                ]
            )
    return rows


HEADER = ["scenario", "measure", "ratio", "target", "goal", "status"]


def summary_table(results, machine):
    rows = summary_rows(results)
    widths = [max(len(row[i]) for row in rows + [HEADER]) for i in range(len(HEADER))]

    def line(cells):
        return "  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip()

    out = [
        "brask_queue beside the standard library: %d cores, %s %s"
        % (machine["cores"], machine["implementation"], machine["python"]),
        line(HEADER),
        line(["-" * w for w in widths]),
    ]
    out.extend(line(r) for r in rows)
    return "\n".join(out)


def markdown(results, machine, scale, repeat):
    out = [
        "Measured on %d cores, %s %s (%s), scale %g, %d repetitions per variant "
        "(each figure is the median)."
        % (
            machine["cores"],
            machine["implementation"],
            machine["python"],
            machine["platform"],
            scale,
            repeat,
        ),
        "",
        "| " + " | ".join(HEADER) + " |",
        "|" + "---|" * len(HEADER),
    ]
    for row in summary_rows(results):
        out.append("| " + " | ".join(cell.replace("|", "\\|") for cell in row) + " |")
    out += ["", "| scenario | variant | figure |", "|---|---|---|"]
    for r in results:
        for f in r.figures:
            out.append("| %s | %s | %s |" % (r.name, f.variant, format_number(f.value, f.unit)))
    return "\n".join(out) + "\n"


def to_json(results, machine, scale, repeat, seconds):
    doc = {
        "machine": machine,
        "scale": scale,
        "repeat": repeat,
        "seconds": seconds,
        "scenarios": [r.to_dict() for r in results],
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
