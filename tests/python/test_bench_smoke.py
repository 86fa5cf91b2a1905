"""The benchmark suite works: tiny sizes, real runs, no speed asserted."""

import json
import math
import os
import subprocess
import sys
import threading

import pytest

from brask_queue.bench import cli, core, report, scenarios
from brask_queue.bench.core import Check, Comparison, Figure, ScenarioResult

SMOKE = ["--scale", "0.01", "--repeat", "1"]
BOUND = 60.0  # seconds; a tiny run takes a few


def run_main(args, pre="", timeout=120.0):
    """Runs the suite's command line in a fresh interpreter."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    code = pre + "\nimport sys\nfrom brask_queue.bench import main\nsys.exit(main(sys.argv[1:]))\n"
    return subprocess.run(
        [sys.executable, "-c", code] + list(args),
        capture_output=True,
        timeout=timeout,
        env=env,
    )


def bounded(fn, *args):
    """Calls fn(*args) on a helper thread; fails the test if it does not end."""
    out = {}

    def body():
        try:
            out["value"] = fn(*args)
        except BaseException as e:  # handed to the test thread
            out["error"] = e

    t = threading.Thread(target=body, daemon=True)
    t.start()
    t.join(BOUND)
    if t.is_alive():
        pytest.fail("%s did not finish within %s s" % (fn.__name__, BOUND))
    if "error" in out:
        raise out["error"]
    return out.get("value")


# ---- the whole suite, as a user runs it ----------------------------------------------


@pytest.fixture(scope="module")
def smoke_run(tmp_path_factory):
    d = tmp_path_factory.mktemp("bench")
    json_path, md_path = d / "out.json", d / "out.md"
    proc = run_main(SMOKE + ["--json", str(json_path), "--markdown", str(md_path)])
    return proc, json_path, md_path


def test_full_suite_runs_every_scenario(smoke_run):
    proc, json_path, _ = smoke_run
    assert proc.returncode == 0, proc.stderr.decode()
    doc = json.loads(json_path.read_text())  # strict JSON: no NaN anywhere
    assert [s["name"] for s in doc["scenarios"]] == scenarios.NAMES
    assert doc["machine"]["cores"] >= 1
    assert doc["scale"] == 0.01 and doc["repeat"] == 1
    for s in doc["scenarios"]:
        assert s["figures"], s["name"]
        for f in s["figures"]:
            assert len(f["samples"]) == 1
            assert f["value"] > 0 and math.isfinite(f["value"]), (s["name"], f)
        for c in s["comparisons"]:
            assert c["value"] is not None and c["value"] > 0, (s["name"], c)
            if c["target"] is not None:
                assert isinstance(c["met_target"], bool)
            else:
                assert c["met_target"] is None


def test_results_on_stdout_progress_on_stderr(smoke_run):
    proc, _, md_path = smoke_run
    out, err = proc.stdout.decode(), proc.stderr.decode()
    table = out[out.index("scenario  ") :]
    for name in scenarios.NAMES:
        assert "\n%s " % name in table
        assert "] %s (" % name in err  # "[k/8] name (sizes)" as each starts
    assert "rep 1/1" in err and "rep 1/1" not in out
    assert "target" in out and "goal" in out
    md = md_path.read_text()
    assert md.count("| batch |") >= 3  # one summary row, three variants


@pytest.mark.parametrize(
    "only",
    [["latency"], ["floor", "batch"]],
    ids=["one", "two-in-given-order"],
)
def test_only_runs_the_named_scenarios(tmp_path, only):
    path = tmp_path / "o.json"
    args = SMOKE + ["--json", str(path)]
    for name in only:
        args += ["--only", name]
    proc = run_main(args)
    assert proc.returncode == 0, proc.stderr.decode()
    assert [s["name"] for s in json.loads(path.read_text())["scenarios"]] == only


# ---- command-line surface ------------------------------------------------------------


def test_help_explains_every_scenario_and_option():
    proc = run_main(["--help"], timeout=30)
    assert proc.returncode == 0
    text = proc.stdout.decode()
    for word in scenarios.NAMES + ["--scale", "--only", "--repeat", "--json", "--plot"]:
        assert word in text


@pytest.mark.parametrize(
    "args, complaint",
    [
        (["--only", "nosuch"], "invalid choice"),
        (["--scale", "0"], "must be greater than 0"),
        (["--scale", "abc"], "not a number"),
        (["--repeat", "0"], "must be at least 1"),
    ],
)
def test_bad_arguments_exit_2_before_measuring(args, complaint):
    proc = run_main(args, timeout=30)
    assert proc.returncode == 2
    err = proc.stderr.decode()
    assert complaint in err
    assert "rep 1/" not in err


def test_list_shows_scaled_sizes(capsys):
    assert cli.main(["--list", "--scale", "0.5", "--only", "batch", "--only", "memory"]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out == [
        "batch       items=100000 (full 200000), item_bytes=16",
        "memory      items=500000 (full 1000000), item_bytes=100, cycles=1000 (full 2000)",
    ]


def test_plot_without_matplotlib_fails_at_once_with_advice(tmp_path):
    png = tmp_path / "c.png"
    # None in sys.modules makes every import of matplotlib raise ImportError.
    proc = run_main(
        SMOKE + ["--plot", str(png)], pre="import sys; sys.modules['matplotlib'] = None", timeout=30
    )
    assert proc.returncode == 2
    err = proc.stderr.decode()
    assert "needs matplotlib" in err and "brask_queue[plot]" in err
    assert "[1/" not in err  # nothing was measured first
    assert not png.exists()


def test_plot_writes_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "c.png"
    proc = run_main(SMOKE + ["--only", "latency", "--only", "floor", "--plot", str(png)])
    assert proc.returncode == 0, proc.stderr.decode()
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# ---- every variant does the whole work --------------------------------------------
#
# A variant that skipped items or results would post a flattering figure.


class CallLog:
    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()

    def __call__(self, item_id, data):
        with self.lock:
            self.calls.append((item_id, data))
        return data


RUNNERS = [
    ("brask_batch", lambda items, fn: scenarios.brask_batch(items, fn)),
    (
        "brask_batch_4_parallel",
        lambda items, fn: scenarios.brask_batch(items, fn, scenarios.PARALLEL, 4),
    ),
    ("tpe_batch", lambda items, fn: scenarios.tpe_batch(items, fn)),
    ("stdlib_queue_batch", scenarios.stdlib_queue_batch),
    ("brask_pipeline", scenarios.brask_pipeline),
    ("stdlib_pipeline", scenarios.stdlib_pipeline),
    ("brask_fire", scenarios.brask_fire),
    ("stdlib_fire", scenarios.stdlib_fire),
    ("plain_loop", scenarios.plain_loop),
]


@pytest.mark.parametrize("runner", [r for _, r in RUNNERS], ids=[n for n, _ in RUNNERS])
def test_variant_calls_the_callable_once_per_item(runner):
    # More items than the default buffer and the result channel hold, so
    # every variant has to wait for room at least once.
    items = scenarios.make_items(700, 16)
    log = CallLog()
    bounded(runner, items, log)
    assert sorted(log.calls) == [(i, d) for i, d in enumerate(items, 1)]


@pytest.mark.parametrize("fn", [scenarios.brask_latency, scenarios.stdlib_latency])
def test_latency_variants_return_a_round_trip_time(fn):
    t = bounded(fn, 30, b"x" * 16)
    assert 0 < t < BOUND


def test_memory_child_reports_growth():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    for args in (["fill", "20000", "100"], ["cycles", "20", "100"]):
        proc = subprocess.run(
            [sys.executable, "-m", "brask_queue.bench.memory"] + args,
            capture_output=True,
            timeout=60,
            env=env,
        )
        assert proc.returncode == 0, proc.stderr.decode()
        r = json.loads(proc.stdout)
        assert r["after_bytes"] - r["before_bytes"] == r["growth_bytes"]
    # 20000 buffered copies of 100 bytes cannot fit in less than their payload.
    assert scenarios._run_memory_child(["fill", 20000, 100])["growth_bytes"] >= 2000000


# ---- the arithmetic behind each verdict -------------------------------------------


@pytest.mark.parametrize(
    "op, bound, value, holds, score",
    [
        (">=", 4, 4.0, True, 1.0),
        (">=", 4, 3.99, False, 3.99 / 4),
        (">=", 4, 10, True, 2.5),
        ("<=", 0.5, 0.5, True, 1.0),
        ("<=", 0.5, 0.25, True, 2.0),
        ("<=", 0.5, 0.6, False, 0.5 / 0.6),
        ("<", 20, 20.0, False, 1.0),
        ("<", 20, 19.9, True, 20 / 19.9),
        (">=", 4, float("nan"), False, None),
        ("<=", 0.5, None, False, None),
    ],
)
def test_check_holds_and_scores_in_its_own_direction(op, bound, value, holds, score):
    c = Check(op, bound)
    assert c.holds(value) is holds
    if score is None:
        assert math.isnan(c.score(value))
    else:
        assert c.score(value) == pytest.approx(score)


@pytest.mark.parametrize(
    "value, met_target, met_goal",
    [(3.0, False, False), (4.0, True, False), (12.0, True, True)],
)
def test_comparison_verdicts(value, met_target, met_goal):
    c = Comparison("x", value, target=Check(">=", 4), goal=Check(">=", 10))
    assert (c.met_target, c.met_goal) == (met_target, met_goal)
    assert (
        report.status(c)
        == {(False, False): "MISSED", (True, False): "target met", (True, True): "goal met"}[
            (met_target, met_goal)
        ]
    )


def test_target_with_extra_bound_needs_both():
    # scale: 3.5x reaches 0.85 * 4 but not a peer speedup of 3.8x.
    c = Comparison("speedup", 3.5, target=Check(">=", 3.4), extra=[Check(">=", 3.8)])
    assert c.met_target is False
    c.value = 3.9
    assert c.met_target is True


def test_reported_only_comparison_has_no_verdict():
    c = Comparison("per-item", 11.0)
    assert (c.met_target, c.met_goal, report.status(c)) == (None, None, "reported")


def test_figure_is_the_median_of_its_samples():
    assert Figure("v", [5.0, 1.0, 100.0], "s").value == 5.0
    with pytest.raises(ValueError):
        Figure("v", [], "s")


def test_interleave_rotates_the_order_and_keeps_every_sample():
    order = []
    variants = [(n, (lambda n=n: order.append(n) or len(order))) for n in "abc"]
    samples = core.interleave(variants, 4, lambda text: None, measure=lambda fn: fn())
    assert order == list("abcbcacababc")
    assert samples == {"a": [1, 6, 8, 10], "b": [2, 4, 9, 11], "c": [3, 5, 7, 12]}


@pytest.mark.parametrize(
    "name, scale, expected",
    [
        ("batch", 1, {"items": 200000, "item_bytes": 16}),
        ("batch", 0.25, {"items": 50000, "item_bytes": 16}),
        ("batch", 1e-6, {"items": 200, "item_bytes": 16}),  # floor for tiny runs
        ("scale", 0.01, {"items": 64, "item_bytes": 1 << 20}),  # shape, not amount
        ("latency", 2, {"round_trips": 10000, "item_bytes": 16}),
        ("memory", 0.5, {"items": 500000, "item_bytes": 100, "cycles": 1000}),
    ],
)
def test_sizes_scale_counts_only(name, scale, expected):
    assert scenarios.sizes(name, scale) == expected


def test_json_turns_an_impossible_ratio_into_null():
    r = ScenarioResult(
        "x",
        "t",
        {},
        [Figure("v", [1.0], "s")],
        [Comparison("c", core.ratio(1.0, 0.0), target=Check(">=", 1))],
    )
    doc = json.loads(report.to_json([r], core.machine_info(), 1.0, 1, 0.0))
    assert doc["scenarios"][0]["comparisons"][0]["value"] is None
    assert doc["scenarios"][0]["comparisons"][0]["met_target"] is False


def test_chart_rows_put_every_target_at_one():
    rs = [
        ScenarioResult(
            "a",
            "t",
            {},
            [Figure("v", [1.0], "s")],
            [
                Comparison("up", 8.0, target=Check(">=", 4), goal=Check(">=", 10)),
                Comparison("down", 0.25, target=Check("<=", 0.5), goal=Check("<=", 0.1)),
                Comparison("only reported", 3.0),
            ],
        )
    ]
    from brask_queue.bench.plot import chart_rows

    rows = chart_rows(rs)
    assert [(r[0], r[1], r[2]) for r in rows] == [
        ("a: up", pytest.approx(2.0), pytest.approx(2.5)),
        ("a: down", pytest.approx(2.0), pytest.approx(5.0)),
    ]


def test_json_results_rebuild_into_the_same_document(smoke_run, tmp_path):
    # A chart can be redrawn from a saved run only if nothing is lost on the way.
    from brask_queue.bench.plot import results_from_json

    _, json_path, _ = smoke_run
    doc = json.loads(json_path.read_text())
    again = json.loads(
        report.to_json(
            results_from_json(doc), doc["machine"], doc["scale"], doc["repeat"], doc["seconds"]
        )
    )
    assert again == doc
