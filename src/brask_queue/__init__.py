"""brask_queue: a native, in-process work queue for CPython.

Push byte strings into a bounded queue; native worker threads hand each item
to a Python callable and, if asked, return one result record per item.

`WorkQueue`, `map` and `map_unordered` are the high-level forms (close,
join, timeouts, iteration, asyncio); `PyAsyncQueue` is the raw queue.
"""

from typing import Final

from brask_queue._brask_queue import PyAsyncQueue, PyProcessedResult, PyQueueStats
from brask_queue.workqueue import (
    BrokenQueue,
    Result,
    ShutDown,
    WorkQueue,
    WorkQueueStats,
    map_unordered,
)
from brask_queue.workqueue import map as map

#: Execution mode: one worker thread, items processed in push order.
SEQUENTIAL: Final = 0
#: Execution mode: ``num_workers`` worker threads (the default mode).
PARALLEL: Final = 1

# The only place the version is written; the build reads it from here.
# This module is its own type information (the package is py.typed): a new
# public name is an import here and an entry in __all__, nothing else.
__version__ = "0.1.0"

# `map` is left out: a star import would shadow the builtin. It is
# brask_queue.map all the same.
__all__ = [
    "PARALLEL",
    "SEQUENTIAL",
    "BrokenQueue",
    "PyAsyncQueue",
    "PyProcessedResult",
    "PyQueueStats",
    "Result",
    "ShutDown",
    "WorkQueue",
    "WorkQueueStats",
    "map_unordered",
]
