"""The benchmark suite works: tiny sizes, real runs, no speed asserted."""

import collections
import importlib.util
import json
import math
import re
import threading
from pathlib import Path

import pytest

import brask_queue
from brask_queue.bench import cli, core, plot, report, runner, scenarios, shapes
from brask_queue.bench.core import Bound, Check, Comparison, Figure, ScenarioResult
from brask_queue.bench.scenarios import SCENARIOS
from brask_queue.bench.schema import BenchmarkError, Work
from children import run_child
from waits import BOUND, bounded

SMOKE = ["--scale", "0.01", "--repeat", "1"]

CLI = "import sys\nfrom brask_queue.bench import main\nsys.exit(main(sys.argv[1:]))\n"


def run_main(args, pre="", timeout=BOUND * 4):
    """Runs the suite's command line in a fresh interpreter (a tiny run of
    every scenario takes a few seconds)."""
    argv = "import sys; sys.argv[1:] = %r\n" % (list(args),)
    return run_child(argv + pre + "\n" + CLI, timeout=timeout)


# ---- the whole suite, as a user runs it ----------------------------------------------


@pytest.fixture(scope="module")
def smoke_run(tmp_path_factory):
    d = tmp_path_factory.mktemp("bench")
    paths = {k: d / ("out." + k) for k in ("json", "md")}
    proc = run_main(SMOKE + ["--json", str(paths["json"]), "--markdown", str(paths["md"])])
    return proc, paths


def test_full_suite_runs_every_available_scenario(smoke_run):
    proc, paths = smoke_run
    assert proc.returncode == 0, proc.stderr.decode()
    doc = json.loads(paths["json"].read_text())  # strict JSON: no NaN anywhere
    ran = [s["name"] for s in doc["scenarios"]]
    skipped = [s["name"] for s in doc["skipped"]]
    assert ran == [n for n in scenarios.NAMES if n not in skipped]
    assert skipped == [n for n in scenarios.NAMES if scenarios.BY_NAME[n].available()]
    assert doc["machine"]["cores"] >= 1
    assert doc["scale"] == 0.01 and doc["repeat"] == 1
    assert doc["command"].endswith("python -m brask_queue --scale 0.01 --repeat 1")
    for s in doc["scenarios"]:
        declared = scenarios.BY_NAME[s["name"]]
        assert [f["key"] for f in s["figures"]] == runner.figure_keys(declared)
        for f in s["figures"]:
            assert len(f["samples"]) == 1
            assert f["value"] > 0 and math.isfinite(f["value"]), (s["name"], f)
        assert len(s["comparisons"]) == len(declared.comparisons)
        for c in s["comparisons"]:
            assert c["value"] is not None and c["value"] > 0, (s["name"], c)
            assert isinstance(c["met_target"], bool) == bool(c["target"])
            assert c["steady"] is None  # one repetition judges nothing


def test_results_on_stdout_progress_on_stderr(smoke_run):
    proc, paths = smoke_run
    out, err = proc.stdout.decode(), proc.stderr.decode()
    table = out[out.index("scenario  ") :]
    for name in scenarios.NAMES:
        assert "\n%s " % name in table
    for name in runner.available_names():
        assert "] %s (" % name in err  # "[k/n] name (sizes)" as each starts
    assert "rep 1/1" in err and "rep 1/1" not in out
    # A user's table: each ratio with the figures it is made of, and none of
    # the project's own targets or verdicts, which a user cannot place.
    assert table.split("\n")[0].split() == ["scenario", "measure", "ratio", "spread", "figures"]
    assert "brask_queue " in table and "SimpleQueue " in table
    for word in ("MISSED", "target met", "goal met", "target ", "verdict"):
        assert word not in out, word
    md = paths["md"].read_text()
    assert md.startswith("Command: `")
    assert md.count("| batch |") == 3  # one summary row, two variants


@pytest.mark.parametrize(
    "only",
    [["latency"], ["contention", "batch"]],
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


def test_targets_adds_the_projects_targets_and_verdicts(smoke_run, tmp_path):
    _, paths = smoke_run
    md = tmp_path / "targets.md"
    proc = run_main(["--from-json", str(paths["json"]), "--targets", "--markdown", str(md)])
    assert proc.returncode == 0, proc.stderr.decode()
    out = proc.stdout.decode()
    table = out[out.index("scenario  ") :]
    assert table.split("\n")[0].split() == list(report.TARGETS_HEADER)
    assert "target >= " in out and "verdict" in out
    assert md.read_text().count("| target | goal | status | verdict |") == 1


def test_saved_run_renders_again_without_measuring(smoke_run, tmp_path):
    # A chart or a page can be redrawn from a saved run only if nothing is
    # lost on the way: the tables from the saved run equal the originals.
    _, paths = smoke_run
    md = tmp_path / "again.md"
    proc = run_main(
        ["--from-json", str(paths["json"]), "--markdown", str(md)],
    )
    assert proc.returncode == 0, proc.stderr.decode()
    assert "rep 1/" not in proc.stderr.decode()
    assert md.read_text() == paths["md"].read_text()
    doc = json.loads(paths["json"].read_text())
    results = [ScenarioResult.from_dict(s) for s in doc["scenarios"]]
    skipped = [(s["name"], s["reason"]) for s in doc["skipped"]]
    keys = ("machine", "scale", "repeat", "seconds", "command")
    again = report.to_json(results, skipped=skipped, **{k: doc[k] for k in keys})
    assert json.loads(again) == doc


# ---- command-line surface ------------------------------------------------------------


def test_help_is_made_from_the_table():
    proc = run_main(
        ["--help"],
    )
    assert proc.returncode == 0
    text = proc.stdout.decode()
    for word in ["--scale", "--only", "--repeat", "--json", "--plot", "--markdown", "--from-json"]:
        assert word in text
    flat = " ".join(text.split())  # the help wraps lines
    for s in SCENARIOS:
        assert "  %s " % s.name in text
        for c in s.comparisons:
            for b in c.target + c.goal:
                assert b.describe(c.unit) in flat, (s.name, b.describe(c.unit))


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
    proc = run_main(
        args,
    )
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


def test_list_marks_a_scenario_that_cannot_run(capsys, monkeypatch):
    monkeypatch.delattr(brask_queue, "map", raising=False)
    assert cli.main(["--list", "--only", "map"]) == 0
    assert "[not yet available" in capsys.readouterr().out


def test_plot_without_matplotlib_fails_at_once_with_advice(tmp_path):
    png = tmp_path / "c.png"
    # None in sys.modules makes every import of matplotlib raise ImportError.
    proc = run_main(SMOKE + ["--plot", str(png)], pre="sys.modules['matplotlib'] = None")
    assert proc.returncode == 2
    err = proc.stderr.decode()
    # The same words as the README's: the extra by name, or from a checkout.
    assert "needs matplotlib" in err
    assert 'pip install "brask_queue[plot]"' in err and 'pip install ".[plot]"' in err
    assert "[1/" not in err  # nothing was measured first
    assert not png.exists()


@pytest.mark.parametrize("extra", [[], ["--targets"]], ids=["user", "targets"])
def test_plot_writes_a_png(tmp_path, extra):
    pytest.importorskip("matplotlib")
    png = tmp_path / "c.png"
    proc = run_main(SMOKE + ["--only", "latency", "--only", "memory", "--plot", str(png), *extra])
    assert proc.returncode == 0, proc.stderr.decode()
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# ---- every variant does the whole work ----------------------------------------------
#
# A variant that skipped items or results would post a flattering figure.


class CallLog:
    """Wraps a scenario's callable and records the data of every call."""

    def __init__(self, fn):
        self.fn = fn
        self.seen = collections.Counter()
        self.lock = threading.Lock()

    def __call__(self, *args):
        with self.lock:
            self.seen[args[-1]] += 1
        return self.fn(*args)


def _stand_in_map(fn, iterable, workers=1):
    return [fn(d) for d in iterable]


@pytest.fixture
def any_map(monkeypatch):
    """brask_queue.map, or a plain stand-in until the package has one, so
    that the map scenario's own code is exercised either way."""
    if not callable(getattr(brask_queue, "map", None)):
        monkeypatch.setattr(brask_queue, "map", _stand_in_map, raising=False)


VARIANTS = [(s, v) for s in SCENARIOS if s.name != "memory" for v in s.variants]


@pytest.mark.parametrize(
    "scenario, variant", VARIANTS, ids=["%s-%s" % (s.name, v.key) for s, v in VARIANTS]
)
def test_variant_processes_every_item_once(scenario, variant, any_map):
    # More items than the default buffer and the result channel hold, so
    # every variant has to wait for room at least once.
    params = runner.sizes(scenario.name, 0.004)
    works = scenario.prepare(params)
    work = works[variant.work]
    log = CallLog(work.fn)
    work.fn = log
    sample = bounded(variant.run, work, params, timeout=BOUND * 2)
    for part in sample.values() if isinstance(sample, dict) else [sample]:
        assert part > 0
    assert log.seen == collections.Counter(work.items)


def test_wrong_results_fail_the_run():
    # The real-work check: a variant whose results differ from the plain
    # loop's must stop the suite, not post a figure.
    items = shapes.make_items(300, 16)
    work = Work(items, shapes.identity, expected=[b"x"] * len(items))
    run = scenarios.clocked(lambda w, p: shapes.brask_run(w.items, w.fn, ordered=True))
    with pytest.raises(BenchmarkError, match="differ from the plain loop"):
        bounded(run, work, {}, timeout=BOUND * 2)


def test_real_work_reads_real_files_within_the_limit():
    files = shapes.library_sources(40)
    assert len(files) == 40
    assert sum(map(len, files)) > 40 * 100  # real sources, not empty stand-ins
    assert shapes.library_sources(40) == files  # the same files every run


def test_unavailable_scenario_is_left_out(monkeypatch):
    monkeypatch.delattr(brask_queue, "map", raising=False)
    assert "map" not in runner.available_names()
    assert cli.run_suite(["map"]) == []
    with pytest.raises(BenchmarkError, match="not yet available"):
        runner.run_scenario("map", 0.01, 1, lambda text: None)


def test_memory_child_reports_growth():
    for args in (["fill", 20000, 100], ["cycles", 20, 100]):
        r = scenarios.run_memory_child(args, timeout=BOUND * 2)
        assert r["after_bytes"] - r["before_bytes"] == r["growth_bytes"]
    # 20000 buffered copies of 100 bytes cannot fit in less than their payload.
    assert (
        scenarios.run_memory_child(["fill", 20000, 100], timeout=BOUND * 2)["growth_bytes"]
        >= 2000000
    )


# ---- the table itself ------------------------------------------------------------------


@pytest.mark.parametrize("scenario", SCENARIOS, ids=[s.name for s in SCENARIOS])
def test_comparisons_name_only_figures_the_scenario_has(scenario):
    # Figures are picked by key: a misspelt key must fail here, not in a
    # minute-long run.
    keys = runner.figure_keys(scenario)
    assert len(set(keys)) == len(keys)
    figures = {k: 1.0 + i for i, k in enumerate(keys)}
    params = dict(runner.full_sizes(scenario.name), workers=4)
    for c in scenario.comparisons:
        assert set(c.uses) <= set(keys)
        assert c.value(figures, params) > 0
        for b in c.target + c.goal + ((c.sane,) if c.sane else ()):
            b.resolve(figures, params)


def _benchmark_script(name):
    """benchmarks/<name>.py, loaded as a module (the folder is no package)."""
    path = Path(__file__).resolve().parents[2] / "benchmarks" / (name + ".py")
    spec = importlib.util.spec_from_file_location("bench_" + name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_readme_keeps_the_places_the_docs_command_rewrites():
    # benchmarks/docs.py rewrites the README between its markers and leaves
    # the rest alone; a README that lost a marker stops it, with the reason.
    docs = _benchmark_script("docs")
    with open(docs.README, encoding="utf-8") as f:
        text = f.read()
    for begin, end in docs.MARKS.values():
        assert text.count(begin) == text.count(end) == 1
        again = docs.replace_between(text, (begin, end), "NEW")
        head, tail = text.split(begin)[0], text.split(end)[1]
        assert again == head + begin + "\nNEW\n" + end + tail
        with pytest.raises(SystemExit, match="markers"):
            docs.replace_between(text.replace(end, ""), (begin, end), "NEW")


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


def test_unknown_operator_is_refused_where_the_table_is_written():
    with pytest.raises(ValueError, match="unknown comparison operator"):
        Bound(">", 1)


@pytest.mark.parametrize(
    "value, met_target, met_goal, word",
    [
        (0.7, False, False, "MISSED"),
        (0.8, True, False, "target met"),
        (1.2, True, True, "goal met"),
    ],
)
def test_comparison_verdicts(value, met_target, met_goal, word):
    c = Comparison("x", value, target=[Check(">=", 0.8)], goal=[Check(">=", 1.0)])
    assert (c.met_target, c.met_goal, report.status(c)) == (met_target, met_goal, word)


@pytest.mark.parametrize(
    "samples, agreeing, steady, text",
    [
        ([0.5, 0.6, 0.55, 0.58, 0.52], 5, True, "steady 5/5"),
        ([0.5, 0.9, 0.55, 0.58, 0.52], 4, True, "steady 4/5"),
        ([0.5, 0.9, 0.85, 0.58, 0.52], 3, False, "NOISY 3/5"),
        ([0.5], 1, None, "unjudged (1 rep)"),
    ],
    ids=["all-agree", "one-off", "could-flip", "one-repetition"],
)
def test_a_verdict_is_steady_only_when_the_repetitions_agree(samples, agreeing, steady, text):
    target = [Check(">=", 0.8)]
    c = Comparison(
        "x", 0.55, target=target, samples=samples, sample_targets=[target] * len(samples)
    )
    assert c.met_target is False
    assert (c.agreeing, c.steady, report.steadiness(c)) == (agreeing, steady, text)


def _scale_compare():
    return scenarios.BY_NAME["scale"].comparisons[0]


def _scale_figures(wall, cpu=None):
    """Scale's figures from {key: [seconds per repetition]}; the work's CPU
    seconds are 1 in every run unless `cpu` says otherwise."""
    cpu = cpu or {}
    figs = []
    for k, v in wall.items():
        figs.append(Figure(k, k, v, "s", higher_is_better=False))
        figs.append(Figure(k + ".cpu", k, cpu.get(k, [1.0] * len(v)), "s", higher_is_better=False))
    return figs


def test_scale_target_needs_the_peer_speedup_in_each_repetition():
    # Repetition by repetition: 1.8x against the peer's 1.7x meets the
    # target; 1.8x against the peer's 1.9x does not, though it is past 0.85 W.
    figs = _scale_figures(
        {"ours_w": [1.0] * 3, "ours_1": [1.8] * 3, "peer_w": [1.0] * 3, "peer_1": [1.7, 1.9, 1.9]}
    )
    c = runner.evaluate(_scale_compare(), figs, {"workers": 2})
    assert c.value == pytest.approx(1.8)
    assert [t.value for t in c.target] == [pytest.approx(1.7), pytest.approx(1.9)]
    assert c.met_target is False
    assert [ts[1].value for ts in c.sample_targets] == [1.7, 1.9, 1.9]
    assert c.agreeing == 2  # the first repetition alone would have met it


def test_scale_speedup_is_not_fooled_by_a_core_that_ran_slower():
    # The single-worker run took twice as long because its core ran at half
    # speed (its work took twice the CPU time too): that is no speedup.
    figs = _scale_figures(
        {"ours_w": [1.0] * 3, "ours_1": [4.0] * 3, "peer_w": [1.0] * 3, "peer_1": [2.0] * 3},
        cpu={"ours_w": [2.0] * 3, "ours_1": [4.0] * 3, "peer_w": [2.0] * 3, "peer_1": [2.0] * 3},
    )
    c = runner.evaluate(_scale_compare(), figs, {"workers": 2})
    assert c.value == pytest.approx(2.0)
    assert not c.impossible
    assert [t.value for t in c.target] == [pytest.approx(1.7), pytest.approx(2.0)]


def test_a_speedup_above_the_worker_count_is_reported_as_impossible():
    figs = _scale_figures(
        {"ours_w": [1.0] * 3, "ours_1": [2.5] * 3, "peer_w": [1.0] * 3, "peer_1": [1.5] * 3}
    )
    c = runner.evaluate(_scale_compare(), figs, {"workers": 2})
    assert c.impossible and c.met_target is False and c.met_goal is False
    assert report.status(c) == "IMPOSSIBLE"
    assert "the run was disturbed" in report.scenario_block(
        ScenarioResult("scale", "t", {}, figs, [c])
    )


def test_fire_takes_the_better_of_its_buffer_sizes_and_says_which():
    fire = scenarios.BY_NAME["fire"]
    for fast, note in (("ours_128", "128 (the default)"), ("ours_all", "room for every item")):
        values = {"ours_128": 1.0, "ours_all": 1.0, "peer": 2.0}
        values[fast] = 3.0
        figs = [Figure(k, k, [v], "items/s") for k, v in values.items()]
        c = runner.evaluate(fire.comparisons[0], figs, {})
        assert c.value == pytest.approx(1.5)
        assert c.note.endswith(note)


def test_latency_reads_higher_is_better():
    latency = scenarios.BY_NAME["latency"]
    figs = [
        Figure("ours", "ours", [2.0], "us", higher_is_better=False),
        Figure("peer", "peer", [50.0], "us", higher_is_better=False),
    ]
    c = runner.evaluate(latency.comparisons[0], figs, {})
    assert c.value == pytest.approx(25.0)
    assert report.status(c) == "target met"


def test_interleave_rotates_the_order_and_keeps_every_sample():
    order = []
    variants = [(n, (lambda n=n: order.append(n) or len(order))) for n in "abc"]
    samples = core.interleave(variants, 4, lambda text: None)
    assert order == list("abcbcacababc")
    assert samples == {"a": [1, 6, 8, 10], "b": [2, 4, 9, 11], "c": [3, 5, 7, 12]}


@pytest.mark.skipif(core.live_threads() is None, reason="the system does not list its threads")
def test_each_variant_starts_after_the_threads_of_the_one_before_have_ended():
    def with_workers():
        q = brask_queue.PyAsyncQueue(brask_queue.PARALLEL, 8)
        q.start_with_results(shapes.identity, 4)
        q.push(b"x")
        return q.get_blocking().result  # the queue, and so its workers, go here

    seen = []
    variants = [("workers", with_workers), ("next", lambda: seen.append(core.live_threads()))]
    before = core.live_threads()
    core.interleave(variants, 1, lambda text: None)
    assert seen[0] <= before  # threads of earlier tests may end meanwhile


@pytest.mark.parametrize(
    "name, scale, expected",
    [
        ("batch", 1, {"items": 200000, "item_bytes": 16}),
        ("batch", 0.25, {"items": 50000, "item_bytes": 16}),
        ("batch", 1e-6, {"items": 200, "item_bytes": 16}),  # floor for tiny runs
        ("scale", 0.01, {"items": 64, "item_bytes": 1 << 20}),  # shape, not amount
        ("latency", 2, {"round_trips": 10000, "item_bytes": 16}),
        ("memory", 0.5, {"items": 500000, "item_bytes": 100, "cycles": 1000}),
        ("realwork", 0.01, {"files": 50, "workers": 4}),
    ],
)
def test_sizes_scale_counts_only(name, scale, expected):
    assert runner.sizes(name, scale) == expected


@pytest.mark.parametrize(
    "name, repeat, expected",
    [
        ("batch", 10, 10),
        ("memory", 10, 5),  # its figures hardly move: half as many
        ("memory", 5, 3),  # but enough to judge a verdict
        ("memory", 2, 2),  # and never more than asked for
        ("memory", 1, 1),
    ],
)
def test_repetitions_per_scenario(name, repeat, expected):
    assert runner.repetitions(scenarios.BY_NAME[name], repeat) == expected


def test_json_turns_an_impossible_ratio_into_null():
    r = ScenarioResult(
        "x",
        "t",
        {},
        [Figure("v", "v", [1.0], "s")],
        [Comparison("c", core.ratio(1.0, 0.0), target=[Check(">=", 1)])],
    )
    doc = json.loads(report.to_json([r], core.machine_info(), 1.0, 1, 0.0))
    assert doc["scenarios"][0]["comparisons"][0]["value"] is None
    assert doc["scenarios"][0]["comparisons"][0]["met_target"] is False


def test_ratio_rows_put_the_peer_at_one_and_leave_out_measures_without_one():
    figs = [Figure("ours", "ours", [2.0], "items/s"), Figure("peer", "peer", [1.0], "items/s")]
    rs = [
        ScenarioResult(
            "a",
            "t",
            {},
            figs,
            [
                Comparison("faster", 2.0, samples=[1.5, 2.5], uses=["ours", "peer"], parity=1.0),
                Comparison("speedup", 3.0, samples=[3.0], parity=2.0),
                Comparison("growth / payload", 1.6, parity=None),
            ],
        )
    ]
    rows = plot.ratio_rows(rs)
    assert [(r["measure"], r["score"]) for r in rows] == [
        ("faster", pytest.approx(2.0)),
        ("speedup", pytest.approx(1.5)),
    ]
    assert rows[0]["spread"] == (pytest.approx(1.5), pytest.approx(2.5))
    assert "ours 2 items/s" in rows[0]["raw"] and "peer 1 items/s" in rows[0]["raw"]
    assert "the peer: 2x" in rows[1]["verdict"]


def test_chart_rows_put_every_target_at_one_and_right_is_better():
    figs = [Figure("ours", "ours", [1.0], "items/s"), Figure("peer", "peer", [1.0], "items/s")]
    rs = [
        ScenarioResult(
            "a",
            "t",
            {},
            figs,
            [
                Comparison("up", 8.0, target=[Check(">=", 4)], goal=[Check(">=", 10)]),
                Comparison("down", 0.25, target=[Check("<=", 0.5)], goal=[Check("<=", 0.1)]),
                Comparison(
                    "with peer",
                    1.8,
                    target=[Check(">=", 1.7), Check(">=", 1.9, "the peer's")],
                    sane=Check("<=", 2),
                    uses=["ours", "peer"],
                ),
                Comparison("only reported", 3.0),
            ],
        )
    ]
    rows = plot.chart_rows(rs)
    assert [(r["measure"], r["score"], r["goal"]) for r in rows] == [
        ("up", pytest.approx(2.0), [pytest.approx(2.5)]),
        ("down", pytest.approx(2.0), [pytest.approx(5.0)]),
        ("with peer", pytest.approx(1.8 / 1.7), []),
    ]
    # The peer half of the target and the ceiling, on the same row's scale.
    assert rows[2]["also"] == [pytest.approx(1.9 / 1.7)]
    assert rows[2]["ceiling"] == pytest.approx(2 / 1.7)
    assert "ours 1 items/s" in rows[2]["raw"] and rows[2]["status"] == "MISSED"


def test_busy_caller_measures_every_variant(tmp_path):
    # A tiny run: the scenario works and says what it measured; no speed asserted.
    path = tmp_path / "busy.json"
    proc = run_main(
        ["--only", "busy_caller", "--scale", "0.01", "--repeat", "1", "--json", str(path)]
    )
    assert proc.returncode == 0, proc.stderr
    (s,) = json.loads(path.read_text())["scenarios"]
    assert s["params"] == {"items": 20, "item_bytes": 16}
    figures = {f["key"]: f for f in s["figures"]}
    assert list(figures) == ["ours_spin", "ours_spin_tenth", "ours_nap", "peer"]
    assert all(f["unit"] == "items/s" and f["value"] > 0 for f in figures.values())
    out = proc.stdout.decode()
    assert all(f["label"] in out for f in figures.values())


def test_processes_script_measures_every_variant():
    # A tiny run on 2 processes: the script works and says what it measured;
    # no speed asserted.
    path = Path(__file__).resolve().parents[2] / "benchmarks" / "processes.py"
    argv = ["--items", "300", "--repeat", "1", "--chunksizes", "4,16", "--processes", "2", "-q"]
    code = (
        f"import runpy, sys\nsys.argv = [{str(path)!r}] + {argv!r}\n"
        f"runpy.run_path({str(path)!r}, run_name='__main__')\n"
    )
    proc = run_child(code, timeout=BOUND * 4)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.decode()
    assert out.startswith("CPython ")
    for variant in (
        "brask_queue.map(executor=",
        "ProcessPoolExecutor.map",
        "multiprocessing.Pool.imap",
    ):
        assert sum(line.startswith(variant) for line in out.splitlines()) == 2, (variant, out)
    assert "verdict: brask_queue.map(executor=...) / best peer (" in out
    # The bound holds on the endless input: chunksize 16, in_flight 4 * 2 * 16.
    ahead = re.search(r"in_flight=128\) pulled at most (\d+) items ahead", out)
    assert ahead and int(ahead.group(1)) <= 128, out


def test_free_threaded_groups_repeat_back_to_back_in_reversing_order():
    # The ratios are only as sound as the interleaving: each repetition runs
    # every variant of its group once, the next one in the reverse order,
    # and the warm-up is not counted.
    calls = []
    group = {name: (lambda name=name: calls.append(name), 1) for name in "abc"}
    seconds = _benchmark_script("free_threaded").measure(group, 3)
    assert calls == list("abc") + list("abc") + list("cba") + list("abc")
    assert {name: len(s) for name, s in seconds.items()} == {"a": 3, "b": 3, "c": 3}


def test_free_threaded_script_measures_every_shape():
    # A tiny run on any CPython: the script works and says what it measured,
    # each ratio with the spread of its repetitions; no speed asserted.
    path = Path(__file__).resolve().parents[2] / "benchmarks" / "free_threaded.py"
    argv = ["--small", "--rounds", "2"]
    code = (
        f"import runpy, sys\nsys.argv = [{str(path)!r}] + {argv!r}\n"
        f"runpy.run_path({str(path)!r}, run_name='__main__')\n"
    )
    proc = run_child(code, timeout=BOUND * 4)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.decode()
    for heading in (
        "CPU-bound pure Python (2 KiB byte loop), map (2 repetitions):",
        "tiny items, batch (push all, start one worker, take all; 2 repetitions):",
        "tiny items, fire and forget into one worker (4 repetitions):",
        "map of tiny items (6 repetitions):",
    ):
        assert heading in out, out
    spread = r"\[\d+\.\d+-\d+\.\d+\]"
    assert len(re.findall(r"\(\d+\.\d+x " + spread + r"\)", out)) == 4, out
    assert re.search(r"W=4 per item / W=1 \d+\.\d+ " + spread, out), out
    assert out.rstrip().splitlines()[-1].startswith("# load average "), out
