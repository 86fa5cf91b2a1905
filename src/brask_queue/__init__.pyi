"""brask_queue: a native, in-process work queue for CPython.

Push byte strings into a bounded queue; native worker threads hand each item
to a Python callable and, if asked, return one result record per item.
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

SEQUENTIAL: Final = 0
PARALLEL: Final = 1
__version__: str

__all__ = [
    "PARALLEL",
    "SEQUENTIAL",
    "PyAsyncQueue",
    "PyProcessedResult",
    "PyQueueStats",
]
