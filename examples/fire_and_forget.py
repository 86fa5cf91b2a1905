"""Fire-and-forget: hand items to native worker threads and keep no results.

Each item is checksummed by a worker; the program only waits until the queue
has processed everything. One item is malformed on purpose: its worker raises,
and the queue writes one line, "Error in worker: ...", to standard error and
goes on with the next item.
"""

from __future__ import annotations

import threading
import time
import zlib

from brask_queue import PARALLEL, PyAsyncQueue

ITEMS = 200


def main() -> None:
    checksums: dict[int, int] = {}
    lock = threading.Lock()

    def worker(item_id: int, data: bytes) -> None:
        if not data:
            raise ValueError(f"item {item_id} is empty")
        crc = zlib.crc32(data)
        with lock:
            checksums[item_id] = crc

    queue = PyAsyncQueue(mode=PARALLEL, buffer_size=64)
    queue.start(worker, 4)

    for n in range(ITEMS):
        # Item 100 is empty: its worker raises.
        queue.push(b"" if n == 99 else f"record {n}".encode())

    # Nothing reports the end of fire-and-forget work except the counters. A
    # worker counts an item as processed just before it stops counting itself
    # as active, so both are read, in this order.
    deadline = time.monotonic() + 30
    while queue.total_processed() < ITEMS or queue.active_workers() > 0:
        if time.monotonic() > deadline:
            raise SystemExit("the queue did not finish in time")
        time.sleep(0.001)

    stats = queue.get_stats()
    print(stats)
    print(f"checksummed {len(checksums)} of {stats.total_pushed} items")
    # Fire-and-forget workers never produce results.
    assert queue.get() is None


if __name__ == "__main__":
    main()
