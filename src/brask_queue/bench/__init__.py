"""brask_queue's benchmark suite: the queue beside its standard-library peers.

Run it with ``python -m brask_queue`` (``--help`` lists the options), or from
code::

    from brask_queue.bench import run_suite
    results = run_suite(["batch", "latency"], scale=0.1, repeat=5)
"""

from brask_queue.bench.cli import DEFAULT_REPEAT, DEFAULT_SCALE, main, run_suite
from brask_queue.bench.scenarios import NAMES

__all__ = ["DEFAULT_REPEAT", "DEFAULT_SCALE", "NAMES", "main", "run_suite"]
