"""brask_queue: a native, in-process work queue for CPython.

Push byte strings into a bounded queue; native worker threads hand each item
to a Python callable and, if asked, return one result record per item.

`WorkQueue`, `map` and `map_unordered` are the high-level forms (close,
join, timeouts, iteration, asyncio); `PyAsyncQueue` is the raw queue.
"""

from typing import Final

from brask_queue._brask_queue import (
    PyAsyncQueue as PyAsyncQueue,
)
from brask_queue._brask_queue import (
    PyProcessedResult as PyProcessedResult,
)
from brask_queue._brask_queue import (
    PyQueueStats as PyQueueStats,
)
from brask_queue.workqueue import (
    BrokenQueue as BrokenQueue,
)
from brask_queue.workqueue import (
    Result as Result,
)
from brask_queue.workqueue import (
    ShutDown as ShutDown,
)
from brask_queue.workqueue import (
    WorkQueue as WorkQueue,
)
from brask_queue.workqueue import (
    WorkQueueStats as WorkQueueStats,
)
from brask_queue.workqueue import (
    map as map,
)
from brask_queue.workqueue import (
    map_unordered as map_unordered,
)

SEQUENTIAL: Final = 0
PARALLEL: Final = 1
__version__: str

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
