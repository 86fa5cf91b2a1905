"""Python module exposing the high-performance queue"""

from typing import Callable, Literal, Sequence, SupportsIndex, final

from typing_extensions import TypeAlias

__all__ = ["PyAsyncQueue", "PyQueueStats", "PyProcessedResult"]

# What a result-producing worker may return: bytes and bytearray as they are,
# a sequence of byte values (0..255), or text, which travels as UTF-8.
_WorkerResult: TypeAlias = bytes | bytearray | str | Sequence[SupportsIndex]

@final
class PyAsyncQueue:
    """Python wrapper for AsyncQueue"""

    def __new__(cls, mode: SupportsIndex = 1, buffer_size: SupportsIndex = 128) -> PyAsyncQueue: ...
    def push(self, data: bytes) -> None:
        """Push an item to the queue

        Args:
            data: bytes to push to the queue"""

    def get_mode(self) -> Literal[0, 1]:
        """Get the current execution mode

        Returns:
            0 for SEQUENTIAL, 1 for PARALLEL"""

    def set_mode(self, mode: SupportsIndex) -> None:
        """Set the execution mode

        Args:
            mode: 0 for SEQUENTIAL, 1 for PARALLEL"""

    def active_workers(self) -> int:
        """Get number of active workers"""

    def total_pushed(self) -> int:
        """Get total items pushed to the queue"""

    def total_processed(self) -> int:
        """Get total items processed"""

    def total_errors(self) -> int:
        """Get total errors during processing"""

    def get_stats(self) -> PyQueueStats:
        """Get queue statistics"""

    # The docstrings are the extension's own, word for word (published text,
    # oddities included: num_workers has no default, and get_blocking waits
    # on the calling thread).
    def start(self, worker: Callable[[int, bytes], object], num_workers: SupportsIndex) -> None:
        """Start processing queue items (fire-and-forget)

        Args:
            worker: A callable that accepts (item_id: int, data: bytes)
            num_workers: Number of parallel workers (default: 1)"""

    def get(self) -> PyProcessedResult | None:
        """Get a processed result (non-blocking)

        Returns:
            ProcessedResult or None if no results available"""

    def get_blocking(self) -> PyProcessedResult:
        """Get a processed result (blocking)

        Blocks until a result is available.
        Uses a separate thread to perform the blocking receive,
        which prevents GIL deadlock by ensuring worker threads can
        acquire the GIL while the main thread waits.

        Returns:
            ProcessedResult"""

    def start_with_results(
        self, worker: Callable[[int, bytes], _WorkerResult], num_workers: SupportsIndex
    ) -> None:
        """Start processing with a worker that returns results

        Args:
            worker: A callable that accepts (item_id: int, data: bytes) and returns bytes
            num_workers: Number of parallel workers (default: 1)

        Results can be retrieved via get() or get_blocking()"""

@final
class PyQueueStats:
    """Python wrapper for QueueStats"""

    @property
    def total_pushed(self) -> int: ...
    @property
    def total_processed(self) -> int: ...
    @property
    def total_errors(self) -> int: ...
    @property
    def active_workers(self) -> int: ...

@final
class PyProcessedResult:
    """Python wrapper for ProcessedResult"""

    @property
    def id(self) -> int:
        """Item ID that was processed"""

    @property
    def result(self) -> bytes:
        """Result data (empty if error occurred)"""

    @property
    def error(self) -> str | None:
        """Error message if one occurred"""

    def is_error(self) -> bool:
        """Check if result represents an error"""
