"""The programs under examples/ run and print what the README says they do."""

import os
import re
from pathlib import Path

import pytest

from children import run_child
from waits import BOUND

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"

# name -> (patterns that must appear on stdout, exact stderr)
CASES = {
    "fire_and_forget.py": (
        [
            r"^QueueStats\(total_pushed=200, total_processed=200, total_errors=0, "
            r"active_workers=0\)$",
            r"^checksummed 199 of 200 items$",
        ],
        # The queue's own line, written to file descriptor 2, and nothing else.
        b"Error in worker: ValueError: item 100 is empty\n",
    ),
    "results_pipeline.py": (
        [
            r"^results: 495 ok, 5 failed$",
            r"^first failure: Worker error: ValueError: negative value in record \d+$",
            r"^sum of squares: 41227505$",
            r"^most items in flight: \d+ \(bound 149\)$",
        ],
        b"",
    ),
    "work_queue.py": (
        [
            r"^map: 20000 digests in order, at most \d+ records ahead \(bound 64\)$",
            r"^submitted ids: \[1, 2, 3\]$",
            r"^first result: id [123]$",
            r"^item 1: 9\nitem 2 failed: ValueError: negative value -1\nitem 3: 16$",
            r"^after the with block: ShutDown: the queue is closed and drained$",
            r"^asyncio: nothing within 10 ms$",
            r"^asyncio: sum of squares 30; the loop ran on meanwhile: True$",
        ],
        b"",
    ),
    "parallel_hashing.py": (
        [
            r"^hashed 32 MiB in 32 blocks$",
            r"^SEQUENTIAL, 1 worker: +[\d.]+ ms$",
            r"^PARALLEL, +4 workers: +[\d.]+ ms$",
            r"^speed-up: [\d.]+x on \d+ usable cores?$",
        ],
        b"",
    ),
}


def test_every_example_is_run_here():
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted(CASES)


@pytest.mark.parametrize("name", sorted(CASES))
def test_example_runs(name, tmp_path):
    patterns, stderr = CASES[name]
    proc = run_child(EXAMPLES / name, timeout=BOUND * 4, cwd=tmp_path)
    out = proc.stdout.decode()
    assert proc.returncode == 0, (out, proc.stderr.decode())
    assert proc.stderr == stderr
    for pattern in patterns:
        assert re.search(pattern, out, re.MULTILINE), (pattern, out)


def _readme_python_blocks():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return re.findall(r"^```python\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)


@pytest.mark.parametrize("index", range(len(_readme_python_blocks())))
def test_readme_code_runs(index, tmp_path):
    code = _readme_python_blocks()[index]
    if "from distributed import" in code:
        pytest.importorskip(
            "distributed",
            reason="dask.distributed is not installed: pip install 'brask_queue[dask]' "
            "(in a checkout: pip install '.[dask]')",
        )
    # From a file, as a reader runs it: the processes of a pool that spawns
    # them import the main module again, which a -c program does not have.
    script = tmp_path / "readme_block.py"
    script.write_text(code, encoding="utf-8")
    proc = run_child(script, timeout=BOUND * 4, cwd=tmp_path)
    assert proc.returncode == 0, (proc.stdout.decode(), proc.stderr.decode())
    assert proc.stderr == b""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity here")
def test_parallel_hashing_counts_the_cores_it_may_use(tmp_path):
    # The machine's core count would be wrong for a process held to one core.
    one = min(os.sched_getaffinity(0))
    proc = run_child(
        EXAMPLES / "parallel_hashing.py",
        timeout=BOUND * 4,
        cwd=tmp_path,
        preexec_fn=lambda: os.sched_setaffinity(0, {one}),
    )
    assert proc.returncode == 0, proc.stderr.decode()
    assert re.search(r"^speed-up: [\d.]+x on 1 usable core$", proc.stdout.decode(), re.M)
