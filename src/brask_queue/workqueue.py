"""A work queue with a lifecycle, and bounded parallel maps built on it.

`WorkQueue` adds to the native queue of `brask_queue._workqueue` what a user
of `queue.Queue` or `concurrent.futures` expects: iteration over results, an
asyncio form (on any number of event loops), a context manager and
`shutdown`. `map` and `map_unordered`
stream an iterable of bytes through a `WorkQueue` with at most a fixed number
of items in flight.
"""

from __future__ import annotations

import asyncio
import math
import os
import queue as _queue
import threading
import time
import typing as _t  # its names, imported here, would pass for this module's own

from brask_queue import _executor_map, _workqueue
from brask_queue._workqueue import BrokenQueue, Result, ShutDown

if _t.TYPE_CHECKING:
    from concurrent.futures import Executor as _Executor
    from types import TracebackType as _TracebackType

    from typing_extensions import Self as _Self

    from brask_queue._workqueue import _WorkerResult

__all__ = [
    "BrokenQueue",
    "Result",
    "ShutDown",
    "WorkQueue",
    "WorkQueueStats",
    "map",
    "map_unordered",
]

_TIMEOUT_TEXT = "'timeout' must be a non-negative number"

_T = _t.TypeVar("_T")
_R = _t.TypeVar("_R")


class WorkQueueStats(_t.NamedTuple):
    """Counters of a WorkQueue, each read on its own (not one snapshot)."""

    #: Items that entered the queue: the latest id (a submit that was
    #: refused or timed out uses none).
    submitted: int
    #: Items whose processing has finished (failed ones included).
    processed: int
    #: Items whose processing failed.
    errors: int
    #: Worker threads busy with an item right now.
    active: int
    #: Queued items dropped by close(immediate=True), or when the queue broke.
    cancelled: int


class _Readiness:
    """The notifier's descriptor watched by one event loop for its waiters.

    One reader callback per queue and loop, registered while the loop has a
    waiter: it empties the descriptor and wakes every waiter, each of which
    then re-arms and looks for a result itself. The descriptor is one for
    all loops, so the loop that empties it also wakes the waiters of every
    other loop, which might otherwise never see it readable.
    """

    def __init__(self, loop: asyncio.AbstractEventLoop, queue: WorkQueue) -> None:
        self._loop = loop
        self._queue = queue
        self._fd = queue._notify_fd()
        self._waiters: set[asyncio.Future[None]] = set()

    def add(self) -> asyncio.Future[None]:
        fut: asyncio.Future[None] = self._loop.create_future()
        if not self._waiters:
            self._loop.add_reader(self._fd, self._ready)
        self._waiters.add(fut)
        return fut

    def discard(self, fut: asyncio.Future[None]) -> bool:
        """Forgets `fut`; True when no waiter is left."""
        self._waiters.discard(fut)
        if self._waiters:
            return False
        self._loop.remove_reader(self._fd)
        return True

    def _ready(self) -> None:
        self._queue._clear_notify()
        self._wake()
        for other in self._queue._other_readiness(self):
            try:
                other._loop.call_soon_threadsafe(other._wake)
            except RuntimeError:
                pass  # that loop is closed: none of its waiters is left to wake

    def _wake(self) -> None:
        # On this loop's own thread: its waiters are touched by no other.
        for fut in self._waiters:
            if not fut.done():
                fut.set_result(None)


def _check_timeout(timeout: float | None) -> float | None:
    if timeout is None:
        return None
    seconds = float(timeout)
    if math.isnan(seconds) or seconds < 0:
        raise ValueError(_TIMEOUT_TEXT)
    return seconds


class WorkQueue(_workqueue.WorkQueue):
    """A bounded queue of bytes items that native worker threads hand to fn(data).

    ``WorkQueue(fn, workers=1, *, buffer_size=128, results=True,
    initializer=None, initargs=())`` starts its worker threads at once: one
    (items are processed, and results come back, in id order) or ``workers``
    of them (in any order). ``submit`` queues an item and returns its id,
    given as the item enters the queue: ids count 1, 2, 3, ... in the order
    in which items entered, whichever thread submitted them, and a refused
    submit uses none. ``get`` takes the next ``Result``. With
    ``results=False`` nothing is kept, a failure becomes the line ``Error in
    worker: ...`` on standard error and is counted in ``stats().errors``.

    ``initializer(*initargs)``, when given, runs once on each worker thread
    before its first item. If it raises, the queue breaks: it closes, drops
    what is queued, and every later submit and get raises ``BrokenQueue``,
    whose ``__cause__`` is the initializer's exception.

    ``close`` stops taking items; the workers finish what is queued and end,
    ``join`` waits for that, however many results are unread: those stay
    readable. Iterating over the queue (also with ``async for``) yields
    results until it is closed and every result is taken. ``with
    WorkQueue(...) as q:`` closes and joins on the way out, and on an
    exception closes with ``immediate=True``, dropping what is queued and
    unread.
    """

    def stats(self) -> WorkQueueStats:
        """The queue's counters."""
        return WorkQueueStats(*self._counters())

    def shutdown(self, wait: bool = True, *, immediate: bool = False) -> None:
        """close(immediate), then join() unless wait is false."""
        self.close(immediate)
        if wait:
            self.join()

    def __enter__(self) -> _Self:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: _TracebackType | None,
    ) -> None:
        self.shutdown(immediate=exc_type is not None)

    def __iter__(self) -> _t.Iterator[Result]:
        """Results as they come, until the queue is closed and drained."""
        while True:
            try:
                result = self.get()
            except ShutDown:
                return
            yield result

    async def get_async(self, timeout: float | None = None) -> Result:
        """Await the next Result without blocking the event loop.

        Raises queue.Empty when none came within `timeout` seconds and
        ShutDown once the queue is closed and drained, like get(). A result
        is only ever taken by a non-blocking get between two awaits, so a
        cancelled await takes nothing: the next waiter receives the result.
        Waiters may wait on several event loops (in several threads) at
        once; a close wakes every one of them.
        """
        try:
            return self.get_nowait()
        except _queue.Empty:
            pass
        seconds = _check_timeout(timeout)
        loop = asyncio.get_running_loop()
        deadline = None if seconds is None else loop.time() + seconds
        while True:
            # Looked up on every round: the round before may have found this
            # loop's last waiter gone and taken its entry away.
            readiness = self._readiness(loop)
            fut = readiness.add()
            try:
                # Armed before the look, so that a result arriving after the
                # look makes the descriptor readable.
                self._arm_notify()
                try:
                    return self.get_nowait()
                except _queue.Empty:
                    pass
                if deadline is None:
                    await fut
                else:
                    remaining = deadline - loop.time()
                    if remaining <= 0:
                        raise _queue.Empty
                    try:
                        await asyncio.wait_for(fut, remaining)
                    except asyncio.TimeoutError:
                        raise _queue.Empty from None
            finally:
                if readiness.discard(fut):
                    self._forget_readiness(loop, readiness)

    def _loop_registry(self) -> tuple[threading.Lock, dict[asyncio.AbstractEventLoop, _Readiness]]:
        # Made on the first await that waits; setdefault keeps one of two
        # made at once.
        registry = self.__dict__.get("_loops")
        if registry is None:
            registry = self.__dict__.setdefault("_loops", (threading.Lock(), {}))
        return registry  # type: ignore[no-any-return]

    def _readiness(self, loop: asyncio.AbstractEventLoop) -> _Readiness:
        lock, by_loop = self._loop_registry()
        with lock:
            readiness = by_loop.get(loop)
            if readiness is None:
                readiness = by_loop[loop] = _Readiness(loop, self)
            return readiness

    def _forget_readiness(self, loop: asyncio.AbstractEventLoop, readiness: _Readiness) -> None:
        lock, by_loop = self._loop_registry()
        with lock:
            if by_loop.get(loop) is readiness:
                del by_loop[loop]

    def _other_readiness(self, readiness: _Readiness) -> list[_Readiness]:
        lock, by_loop = self._loop_registry()
        with lock:
            return [r for r in by_loop.values() if r is not readiness]

    def __aiter__(self) -> _t.AsyncIterator[Result]:
        """Results as they come, until the queue is closed and drained."""
        return self._results_async()

    async def _results_async(self) -> _t.AsyncIterator[Result]:
        while True:
            try:
                result = await self.get_async()
            except ShutDown:
                return
            yield result


def _default_workers() -> int:
    # As ThreadPoolExecutor chooses.
    return min(32, (os.cpu_count() or 1) + 4)


#: Items in flight (queued, being processed, or finished and not yet
#: yielded) for a map without `in_flight`: at least this many, and at least
#: two per worker.
DEFAULT_IN_FLIGHT = 128


@_t.overload
def map(
    fn: _t.Callable[[bytes], _WorkerResult],
    iterable: _t.Iterable[bytes],
    *,
    workers: int | None = None,
    in_flight: int | None = None,
    timeout: float | None = None,
    initializer: _t.Callable[..., object] | None = None,
    initargs: _t.Iterable[object] = (),
    chunksize: int = 1,
    executor: None = None,
) -> _t.Iterator[bytes]: ...
@_t.overload
def map(
    fn: _t.Callable[[_T], _R],
    iterable: _t.Iterable[_T],
    *,
    in_flight: int | None = None,
    timeout: float | None = None,
    chunksize: int = 1,
    executor: _Executor,
) -> _t.Iterator[_R]: ...
def map(
    fn: _t.Callable[[_t.Any], _t.Any],
    iterable: _t.Iterable[_t.Any],
    *,
    workers: int | None = None,
    in_flight: int | None = None,
    timeout: float | None = None,
    initializer: _t.Callable[..., object] | None = None,
    initargs: _t.Iterable[object] = (),
    chunksize: int = 1,
    executor: _Executor | None = None,
) -> _t.Iterator[_t.Any]:
    """fn(item) for every bytes item of `iterable`, in order, on `workers` threads.

    Lazy and bounded: items are pulled from the iterable only while fewer
    than `in_flight` are in flight (queued, being processed, or finished and
    waiting for their turn), whatever the iterable's length. Results are
    yielded as soon as they and every earlier one are ready. A failure
    raises the worker's own exception (a TypeError for a value that is not
    bytes-like) at its position and ends the iteration; so does a non-bytes
    item or an error of the iterable, after the results before it.

    `timeout` bounds each result on its own: a next() whose result is not
    ready within `timeout` seconds of that next() raises TimeoutError (and
    ends the map). Time the caller spends between two next() calls does not
    count, so an iteration that starts late, or does slow work per result,
    never times out for it; Executor.map, whose timeout counts from its
    call, differs there.

    `initializer(*initargs)` runs once on each worker thread before its
    first item, as for WorkQueue; if it raises, the next next() raises
    BrokenQueue, whose __cause__ is the initializer's exception.

    Breaking off the iteration (or dropping the iterator) cancels what is
    left and ends the worker threads.

    With `executor` (any concurrent.futures.Executor: a process pool, a
    cluster's executor) the executor runs the calls instead, with the same
    bound, order, failures and cancellation; items and results are any
    objects it can carry, `chunksize` items go in one task, and `timeout` is
    as above. The executor has workers of its own: `workers`, `initializer`
    and `initargs` do not apply to it. Without one, `chunksize` is ignored,
    as ThreadPoolExecutor.map ignores it.
    """
    return _map(
        fn, iterable, workers, in_flight, timeout, initializer, initargs, chunksize, executor, True
    )


@_t.overload
def map_unordered(
    fn: _t.Callable[[bytes], _WorkerResult],
    iterable: _t.Iterable[bytes],
    *,
    workers: int | None = None,
    in_flight: int | None = None,
    timeout: float | None = None,
    initializer: _t.Callable[..., object] | None = None,
    initargs: _t.Iterable[object] = (),
    chunksize: int = 1,
    executor: None = None,
) -> _t.Iterator[bytes]: ...
@_t.overload
def map_unordered(
    fn: _t.Callable[[_T], _R],
    iterable: _t.Iterable[_T],
    *,
    in_flight: int | None = None,
    timeout: float | None = None,
    chunksize: int = 1,
    executor: _Executor,
) -> _t.Iterator[_R]: ...
def map_unordered(
    fn: _t.Callable[[_t.Any], _t.Any],
    iterable: _t.Iterable[_t.Any],
    *,
    workers: int | None = None,
    in_flight: int | None = None,
    timeout: float | None = None,
    initializer: _t.Callable[..., object] | None = None,
    initargs: _t.Iterable[object] = (),
    chunksize: int = 1,
    executor: _Executor | None = None,
) -> _t.Iterator[_t.Any]:
    """As map, but each result is yielded as soon as it is ready, in any order.

    A failure, a non-bytes item or an error of the iterable raises at once.
    `timeout` bounds the wait of each next() for whichever result comes
    first.
    """
    return _map(
        fn, iterable, workers, in_flight, timeout, initializer, initargs, chunksize, executor, False
    )


def _map(
    fn: _t.Callable[[_t.Any], _t.Any],
    iterable: _t.Iterable[_t.Any],
    workers: int | None,
    in_flight: int | None,
    timeout: float | None,
    initializer: _t.Callable[..., object] | None,
    initargs: _t.Iterable[object],
    chunksize: int,
    executor: _Executor | None,
    ordered: bool,
) -> _t.Iterator[_t.Any]:
    # Checked here, at the call, rather than at the first next().
    if chunksize < 1:
        raise ValueError("'chunksize' must be at least 1")
    if executor is not None:
        _executor_map.check_executor(executor)
        _executor_map.refuse_thread_options(workers, initializer, initargs)
        n_workers = 0
        default_bound = _executor_map.default_in_flight(chunksize, DEFAULT_IN_FLIGHT)
    else:
        n_workers = _default_workers() if workers is None else workers
        if n_workers < 1:
            raise ValueError("'workers' must be at least 1")
        default_bound = max(DEFAULT_IN_FLIGHT, 2 * n_workers)
    bound = default_bound if in_flight is None else in_flight
    if bound < 1:
        raise ValueError("'in_flight' must be at least 1")
    seconds = _check_timeout(timeout)
    if executor is not None:
        return _executor_map.stream(
            fn, iter(iterable), executor, bound, chunksize, seconds, ordered
        )
    if initializer is not None and not callable(initializer):
        raise TypeError("'initializer' must be callable, not '%s'" % type(initializer).__qualname__)
    init = (initializer, tuple(initargs))
    return _stream(fn, iter(iterable), n_workers, bound, seconds, init, ordered)


def _stream(
    fn: _t.Callable[[bytes], _WorkerResult],
    items: _t.Iterator[bytes],
    workers: int,
    bound: int,
    seconds: float | None,
    init: tuple[_t.Callable[..., object] | None, tuple[object, ...]],
    ordered: bool,
) -> _t.Iterator[bytes]:
    # Each next() has `seconds` for its result, from its own start (this
    # line, for the first).
    deadline = None if seconds is None else time.monotonic() + seconds
    # The queue's buffer holds `bound` items, so a submit never waits: at
    # most `bound` items are anywhere between the iterable and the caller.
    q = WorkQueue(fn, workers, buffer_size=bound, initializer=init[0], initargs=init[1])
    finished = False
    try:
        # The queue is the map's own, so its ids are those of the map's
        # submits, 1, 2, 3, ... in order: the id of the next result to yield
        # is a count, with no record of the ids kept per item.
        want = 1
        early: dict[int, Result] = {}  # results that came before their turn
        in_flight = 0
        pull_error: BaseException | None = None
        exhausted = False
        submit = q.submit
        # With no timeout, a plain get: the caller's thread is the map's
        # bottleneck, and a call through _next_result with a keyword cost
        # it more per item than anything else the loop does for a result.
        next_result: _t.Callable[[], Result] = q.get
        if deadline is not None:

            def timed_result() -> Result:
                return _next_result(q, deadline)  # the deadline as it is now

            next_result = timed_result
        while True:
            while not exhausted and in_flight < bound:
                try:
                    submit(next(items))
                except StopIteration:
                    exhausted = True
                except BrokenQueue:
                    raise
                except Exception as e:  # the iterable's, or submit's TypeError
                    pull_error = e
                    exhausted = True
                else:
                    in_flight += 1
            if pull_error is not None and (not ordered or in_flight == 0):
                raise pull_error
            if in_flight == 0:
                break
            if ordered:
                # Asked only when something came early: without the lock,
                # every look into a dict takes its own lock.
                result = early.pop(want, None) if early else None
                if result is None:
                    result = next_result()
                    # Results that come before their turn are kept right
                    # here: nothing else can change until the one wanted
                    # comes, and on several workers many do; a round of the
                    # outer loop for each made a map of tiny items cost more
                    # per item on 4 workers than on 1.
                    while result.id != want:
                        early[result.id] = result
                        result = next_result()
                # The map ends if this next() raises: `want` need not move on.
                want += 1
            else:
                result = next_result()
            in_flight -= 1
            if result.is_error():
                exc = result.exception
                raise exc if exc is not None else RuntimeError(result.error)
            yield result.result
            if seconds is not None:
                deadline = time.monotonic() + seconds
        finished = True
    finally:
        if finished:
            q.close()
            q.join()
        else:
            # Broken off, failed, or collected: drop what is left so that the
            # threads end, without waiting for them (this may run on any
            # thread, one of the queue's own workers included).
            q.close(immediate=True)


def _next_result(q: WorkQueue, deadline: float | None) -> Result:
    timeout = None if deadline is None else max(0.0, deadline - time.monotonic())
    try:
        return q.get(timeout=timeout)
    except _queue.Empty:
        raise TimeoutError("no result within the map's timeout") from None
