"""Native work queue with close, join and timed waits"""

import queue
import sys
from typing import Any, Callable, Iterable, Literal, Sequence, SupportsIndex, final, overload

import typing_extensions
from typing_extensions import Self, TypeAlias

__all__ = ["WorkQueue", "Result", "ShutDown", "BrokenQueue"]

# What a result-producing worker may return: bytes and bytearray as they are,
# a sequence of byte values (0..255), or text, which travels as UTF-8.
_WorkerResult: TypeAlias = bytes | bytearray | str | Sequence[SupportsIndex]

if sys.version_info >= (3, 13):
    class ShutDown(queue.ShutDown):
        """Raised by a submit to a closed queue, and by a get from a closed queue that has no result left."""

else:
    class ShutDown(Exception):
        """Raised by a submit to a closed queue, and by a get from a closed queue that has no result left."""

class BrokenQueue(RuntimeError):
    """Raised by every submit and get of a queue whose worker initializer raised; the initializer's exception is its __cause__."""

# Older mypy releases (the last ones that run on 3.8) do not know it yet.
@typing_extensions.disjoint_base  # type: ignore[attr-defined, unused-ignore]
class WorkQueue:
    """A bounded queue of bytes items that native worker threads hand to fn(data)."""

    @overload
    def __new__(
        cls,
        fn: Callable[[bytes], _WorkerResult],
        workers: SupportsIndex = 1,
        *,
        buffer_size: SupportsIndex = 128,
        results: Literal[True] = True,
        initializer: Callable[..., object] | None = None,
        initargs: Iterable[Any] = (),
    ) -> Self: ...
    @overload
    def __new__(
        cls,
        fn: Callable[[bytes], object],
        workers: SupportsIndex = 1,
        *,
        buffer_size: SupportsIndex = 128,
        results: bool,
        initializer: Callable[..., object] | None = None,
        initargs: Iterable[Any] = (),
    ) -> Self: ...
    def submit(self, data: bytes, block: bool = True, timeout: float | None = None) -> int:
        """Queue one item (bytes) for fn(data) and return its id.

        Ids count 1, 2, 3, ... in the order in which items enter the queue; a submit
        that queues nothing uses none. Waits for room while the buffer is full: for
        at most `timeout` seconds, not at all with block=False. Raises queue.Full
        when there was no room in time (the item was not queued), ShutDown once the
        queue is closed and BrokenQueue once a worker initializer has raised."""

    def get(self, block: bool = True, timeout: float | None = None) -> Result:
        """Take the next Result.

        Waits for one while none is ready: for at most `timeout` seconds, not at all
        with block=False. Raises queue.Empty when none came in time (nothing was
        taken), ShutDown once the queue is closed and every result has been taken,
        and BrokenQueue once a worker initializer has raised."""

    def get_nowait(self) -> Result:
        """Take a Result that is ready now: get(block=False)."""

    def close(self, immediate: bool = False) -> int:
        """Stop taking items; return how many queued items this call cancelled.

        Submits, waiting or new, raise ShutDown. The workers finish every queued item
        and end. With immediate=True queued items and unread results are dropped
        instead, so that nothing keeps the workers from ending. Closing again is
        allowed; an immediate close after a plain one cancels what is left."""

    def join(self, timeout: float | None = None) -> None:
        """Wait until every worker thread of the closed queue has ended.

        Results that nobody has read yet do not hold the workers up; they stay
        readable after the join. Raises TimeoutError when they have not ended within `timeout` seconds,
        and RuntimeError when the queue is not closed or when called from one of its
        own workers."""

    @property
    def closed(self) -> bool:
        """True once close() has been called"""

    def _notify_fd(self) -> int:
        """The descriptor that an armed notifier makes readable."""

    def _arm_notify(self) -> None:
        """Make the descriptor readable at the next result, at the end of the last worker, or on close."""

    def _clear_notify(self) -> None:
        """Empty the descriptor."""

    def _counters(self) -> tuple[int, int, int, int, int]:
        """(submitted, processed, errors, active, cancelled)"""

@final
class Result:
    """The outcome of one submitted item"""

    @property
    def id(self) -> int:
        """The id that submit() gave the item"""

    @property
    def result(self) -> bytes:
        """What the worker returned, as bytes (empty on failure)"""

    @property
    def error(self) -> str | None:
        """The failure's text, or None"""

    @property
    def exception(self) -> BaseException | None:
        """The exception the worker raised (with its __traceback__), or None"""

    def is_error(self) -> bool:
        """True when processing the item failed"""
