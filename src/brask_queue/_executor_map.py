"""map and map_unordered over a concurrent.futures.Executor.

The same contract as the maps over native threads: the iterable is pulled
lazily, at most a fixed number of items are between the iterable and the
caller, `map` keeps input order and raises a failure at its position, and
an iteration that ends early cancels what it had submitted. Only the
`submit` of the Executor interface and the futures it returns are used, so
a process pool, a cluster's executor or a thread pool all serve.

Tiny items cost a process or a cluster far more to ship than to compute:
`chunksize` items go in one task, which runs fn over them one after another
and returns the results it got, and the failure it stopped at, as a value.
"""

from __future__ import annotations

import concurrent.futures as _cf
import queue as _queue
import time
import traceback
import typing as _t
from collections import deque

_T = _t.TypeVar("_T")
_R = _t.TypeVar("_R")

_TIMEOUT_TEXT = "no result within the map's timeout"


class _RemoteTraceback(Exception):
    """The traceback of a failure in another process, as text: its cause."""

    def __init__(self, text: str) -> None:
        super().__init__(text)
        self.text = text

    def __str__(self) -> str:
        return '\n"""\n%s"""' % self.text


class _Failure(_t.NamedTuple):
    """What a chunk's task sends back for the item it stopped at."""

    exception: Exception
    #: The formatted traceback: the exception's own does not survive pickling.
    text: str


def _run_chunk(fn: _t.Callable[[_T], _R], items: list[_T]) -> tuple[list[_R], _Failure | None]:
    """fn over items, in a worker: the results up to the first failure, and that failure."""
    results: list[_R] = []
    for item in items:
        try:
            results.append(fn(item))
        except Exception as e:
            text = "".join(traceback.format_exception(type(e), e, e.__traceback__))
            return results, _Failure(e, text)
    return results, None


def _as_raised(failure: _Failure) -> Exception:
    exc = failure.exception
    # A thread pool hands the exception back as it was, traceback and all;
    # one that crossed a process boundary gets the text of its traceback as
    # its cause, as ProcessPoolExecutor gives it for a single call.
    if exc.__traceback__ is None and exc.__cause__ is None:
        exc.__cause__ = _RemoteTraceback(failure.text)
    return exc


def check_executor(executor: object) -> None:
    """Raises TypeError unless `executor` can be submitted to."""
    if not callable(getattr(executor, "submit", None)):
        raise TypeError(
            "'executor' must be a concurrent.futures.Executor, not %s" % type(executor).__name__
        )


def refuse_thread_options(
    workers: int | None = None,
    initializer: object = None,
    initargs: _t.Iterable[object] = (),
) -> None:
    """Raises ValueError for an option of the native threads given with an executor."""
    if workers is not None:
        raise ValueError("'workers' does not apply with an executor: it has workers of its own")
    for name, given in (("initializer", initializer is not None), ("initargs", bool(initargs))):
        if given:
            raise ValueError(
                "'%s' does not apply with an executor: give the executor its own initializer" % name
            )


def default_in_flight(chunksize: int, chunks: int) -> int:
    """`chunks` tasks' worth of items: the bound of a map that was given none."""
    return chunks * chunksize


def stream(
    fn: _t.Callable[[_T], _R],
    items: _t.Iterator[_T],
    executor: _cf.Executor,
    bound: int,
    chunksize: int,
    seconds: float | None,
    ordered: bool,
) -> _t.Iterator[_R]:
    """The results of fn over `items`, computed by `executor` (arguments checked).

    Each next() waits at most `seconds` for its result, counted from its own
    start: time the caller spends between two of them does not count.
    """
    # A chunk is cut to the bound, so that one always fits when nothing is
    # outstanding; otherwise only whole chunks are pulled, and one result
    # taken does not become a task of one item.
    size = min(chunksize, bound)
    submit: _t.Callable[..., _cf.Future[_t.Any]] = executor.submit
    fut: _cf.Future[_t.Any]
    pending_in_order: deque[_cf.Future[_t.Any]] = deque()  # map: submitted, oldest first
    pending: set[_cf.Future[_t.Any]] = set()  # map_unordered: submitted, not yet taken
    done: _queue.SimpleQueue[_cf.Future[_t.Any]] = _queue.SimpleQueue()
    pull_error: BaseException | None = None
    exhausted = False
    outstanding = 0  # items pulled and not yet yielded
    finished = False
    deadline = None if seconds is None else time.monotonic() + seconds
    try:
        while True:
            while not exhausted and outstanding + size <= bound:
                chunk: list[_T] = []
                try:
                    while len(chunk) < size:
                        chunk.append(next(items))
                except StopIteration:
                    exhausted = True
                except Exception as e:  # the iterable's
                    pull_error = e
                    exhausted = True
                if not chunk:
                    break
                try:
                    if size == 1:
                        fut = submit(fn, chunk[0])
                    else:
                        fut = submit(_run_chunk, fn, chunk)
                except Exception as e:  # a shut-down executor, say
                    pull_error = e
                    exhausted = True
                    break
                outstanding += len(chunk)
                if ordered:
                    pending_in_order.append(fut)
                else:
                    pending.add(fut)
                    fut.add_done_callback(done.put)
            if pull_error is not None and (not ordered or not pending_in_order):
                raise pull_error
            if ordered:
                if not pending_in_order:
                    break
                fut = pending_in_order[0]
                exc = _wait(fut, deadline)  # still pending, to be cancelled, if it times out
                pending_in_order.popleft()
            else:
                if not pending:
                    break
                fut = _next_done(done, deadline)
                pending.discard(fut)
                exc = fut.exception()
            if exc is not None:
                raise exc
            if size == 1:
                value = fut.result()
                del fut
                outstanding -= 1
                yield value
                if seconds is not None:
                    deadline = time.monotonic() + seconds
                continue
            results: list[_R]
            stopped: _Failure | None
            results, stopped = fut.result()
            del fut
            # Nothing is pulled while a chunk's results are handed out, so
            # they are counted off at once.
            outstanding -= len(results)
            yield from results
            if stopped is not None:
                raise _as_raised(stopped)  # after the results before it
            if seconds is not None:
                deadline = time.monotonic() + seconds
        finished = True
    finally:
        if not finished:
            # Broken off, failed or collected: what has not started never
            # will. What runs already finishes on the executor's own time;
            # nothing here waits for it.
            for f in pending_in_order:
                f.cancel()
            for f in pending:
                f.cancel()


def _remaining(deadline: float | None) -> float | None:
    return None if deadline is None else max(0.0, deadline - time.monotonic())


def _wait(fut: _cf.Future[_t.Any], deadline: float | None) -> BaseException | None:
    """What fut raised, or None, once it is done."""
    # exception() waits without raising what the call raised, so that a
    # TimeoutError of fn itself is not taken for the map's own.
    try:
        return fut.exception(timeout=_remaining(deadline))
    except _cf.TimeoutError:
        raise TimeoutError(_TIMEOUT_TEXT) from None


def _next_done(
    done: _queue.SimpleQueue[_cf.Future[_t.Any]], deadline: float | None
) -> _cf.Future[_t.Any]:
    try:
        return done.get(timeout=_remaining(deadline))
    except _queue.Empty:
        raise TimeoutError(_TIMEOUT_TEXT) from None
