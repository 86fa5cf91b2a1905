"""The high-level forms: map over a long stream, a WorkQueue's lifecycle, asyncio.

1. `brask_queue.map` hashes 20,000 records pulled lazily from a generator, on
   4 worker threads, with at most 64 records in flight at any moment.
2. A `WorkQueue` used as a context manager: submit returns each item's id,
   `get(timeout=...)` waits at most that long, `close` lets the workers
   finish, iterating takes what is left, and a failed item carries the
   worker's own exception.
3. The same queue awaited from asyncio: `async for` over results while the
   event loop keeps running.
"""

from __future__ import annotations

import asyncio
import hashlib
import queue
from typing import Iterator

import brask_queue
from brask_queue import WorkQueue

RECORDS = 20_000
IN_FLIGHT = 64


def records(pulled: list[int]) -> Iterator[bytes]:
    for n in range(RECORDS):
        pulled[0] += 1
        yield b"record %d" % n


def digest(data: bytes) -> bytes:
    return hashlib.sha256(data).digest()


def parse(data: bytes) -> bytes:
    value = int(data)
    if value < 0:
        raise ValueError(f"negative value {value}")
    return b"%d" % (value * value)


def bounded_map() -> None:
    pulled = [0]
    most_ahead = 0
    combined = hashlib.sha256()
    for taken, d in enumerate(
        brask_queue.map(digest, records(pulled), workers=4, in_flight=IN_FLIGHT), 1
    ):
        combined.update(d)
        most_ahead = max(most_ahead, pulled[0] - taken)
    expected = hashlib.sha256(b"".join(digest(b"record %d" % n) for n in range(RECORDS)))
    assert combined.digest() == expected.digest()  # in order, every one
    assert most_ahead <= IN_FLIGHT
    print(
        f"map: {RECORDS} digests in order, at most {most_ahead} records ahead (bound {IN_FLIGHT})"
    )


def lifecycle() -> None:
    with WorkQueue(parse, workers=2) as q:
        ids = [q.submit(text) for text in (b"3", b"-1", b"4")]
        print(f"submitted ids: {ids}")
        first = q.get(timeout=10)
        print(f"first result: id {first.id}")
        q.close()
        rest = list(q)  # ends once the queue is closed and every result is taken
    results = sorted([first, *rest], key=lambda r: r.id)
    for r in results:
        if r.exception is not None:
            print(f"item {r.id} failed: {type(r.exception).__name__}: {r.exception}")
        else:
            print(f"item {r.id}: {r.result.decode()}")
    try:
        q.get_nowait()
    except brask_queue.ShutDown as e:
        print(f"after the with block: ShutDown: {e}")


async def with_asyncio() -> None:
    q = WorkQueue(parse, workers=2)
    ticks = 0

    async def tick() -> None:
        nonlocal ticks
        while True:
            await asyncio.sleep(0.001)
            ticks += 1

    ticker = asyncio.ensure_future(tick())
    try:
        await q.get_async(timeout=0.01)
    except queue.Empty:
        print("asyncio: nothing within 10 ms")
    for n in range(5):
        q.submit(b"%d" % n)
    q.close()
    total = sum([int(r.result) async for r in q])
    ticker.cancel()
    q.join(timeout=10)
    print(f"asyncio: sum of squares {total}; the loop ran on meanwhile: {ticks > 0}")


def main() -> None:
    bounded_map()
    lifecycle()
    asyncio.run(with_asyncio())


if __name__ == "__main__":
    main()
