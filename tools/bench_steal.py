"""Runs scenarios of the benchmark as `python -m brask_queue` does, and records
how much of the time the hypervisor took the CPUs away (steal, from
/proc/stat) during every sample, to tell a slow repetition that is the
machine's from one that is ours.

    taskset -c 11,12 python tools/bench_steal.py --repeat 10 pipeline latency
    taskset -c 11-14 python tools/bench_steal.py --repeat 10 --json out.json pipeline

Steal is summed over the CPUs this process may run on (taskset), as a share
of their time while the sample ran. The figures are the suite's own: each
scenario runs through its runner, variants interleaved as there. Linux only.
"""

import argparse
import json
import os
import sys
import time

from brask_queue.bench import core, runner


def cpu_times(cpus):
    """{cpu: (steal, total)} in clock ticks, for the CPUs in `cpus`."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("cpu") and line[3].isdigit():
                fields = line.split()
                cpu = int(fields[0][3:])
                if cpu in cpus:
                    ticks = [int(v) for v in fields[1:]]
                    out[cpu] = (ticks[7], sum(ticks))
    return out


def with_steal(cpus, steal):
    """An interleave that also appends each sample's steal (percent) to
    steal[key]."""

    def interleave(variants, repeat, progress, describe=str):
        def measured(key, fn):
            def run():
                before = cpu_times(cpus)
                value = fn()
                after = cpu_times(cpus)
                stolen = sum(after[c][0] - before[c][0] for c in cpus)
                total = sum(after[c][1] - before[c][1] for c in cpus)
                steal.setdefault(key, []).append(100.0 * stolen / total if total else 0.0)
                return value

            return run

        return core.interleave(
            [(key, measured(key, fn)) for key, fn in variants], repeat, progress, describe
        )

    return interleave


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("scenarios", nargs="+", metavar="SCENARIO")
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--json", metavar="FILE")
    args = parser.parse_args(argv)
    cpus = sorted(os.sched_getaffinity(0))
    out = {"cpus": cpus, "scenarios": {}}
    for name in args.scenarios:
        steal = {}
        runner.interleave = with_steal(cpus, steal)
        t0 = time.perf_counter()
        result = runner.run_scenario(name, args.scale, args.repeat, lambda s: None)
        figures = {f.key: f.samples for f in result.figures}
        compare = result.comparisons[0]
        out["scenarios"][name] = {
            "figures": figures,
            "ratio": compare.samples,
            "median": compare.value,
            "steal_percent": steal,
            "seconds": time.perf_counter() - t0,
        }
        ratios = compare.samples
        print(
            "%s on CPUs %s: %s median %.2f, lowest %.2f, highest %.2f"
            % (name, cpus, compare.label, compare.value, min(ratios), max(ratios))
        )
        for i, r in enumerate(ratios):
            print(
                "  rep %2d  %6.2f   %s   steal %s"
                % (
                    i + 1,
                    r,
                    "  ".join("%s %.4g" % (k, v[i]) for k, v in figures.items()),
                    "  ".join("%s %.1f%%" % (k, v[i]) for k, v in steal.items()),
                )
            )
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
