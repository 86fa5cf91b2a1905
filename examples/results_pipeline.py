"""A results pipeline with back-pressure.

A producer thread pushes records as fast as it can; four native workers turn
each into a result; the main thread consumes the results, slower than they
are produced. The queue bounds the memory in flight: once the result channel
(128 records) and the item buffer (16 items) are full, `push` waits for room,
and the producer runs only as fast as the consumer.
"""

from __future__ import annotations

import json
import threading
import time

from brask_queue import PARALLEL, PyAsyncQueue

ITEMS = 500
BUFFER = 16
RESULT_CHANNEL = 128


def transform(item_id: int, data: bytes) -> bytes:
    record = json.loads(data)
    if record["value"] < 0:
        raise ValueError(f"negative value in record {item_id}")
    record["square"] = record["value"] ** 2
    return json.dumps(record).encode()


def main() -> None:
    queue = PyAsyncQueue(PARALLEL, BUFFER)
    queue.start_with_results(transform, 4)

    def produce() -> None:
        for n in range(ITEMS):
            value = -1 if n % 100 == 7 else n
            queue.push(json.dumps({"n": n, "value": value}).encode())

    producer = threading.Thread(target=produce)
    producer.start()

    squares = 0
    failures: list[str] = []
    most_in_flight = 0
    for i in range(ITEMS):
        result = queue.get_blocking()
        if result.is_error():
            assert result.error is not None
            failures.append(result.error)
        else:
            squares += json.loads(result.result)["square"]
        # Pushed but not yet handed back: bounded by the buffers, not by ITEMS.
        in_flight = queue.total_pushed() - (i + 1)
        most_in_flight = max(most_in_flight, in_flight)
        if i < 50:
            time.sleep(0.002)  # a slow consumer, for a while

    producer.join(timeout=30)
    assert not producer.is_alive()
    assert queue.get() is None

    print(f"results: {ITEMS - len(failures)} ok, {len(failures)} failed")
    print(f"first failure: {failures[0]}")
    print(f"sum of squares: {squares}")
    # Each worker can hold one item beyond the two buffers, and one push is
    # counted before it has found room.
    bound = RESULT_CHANNEL + BUFFER + 4 + 1
    print(f"most items in flight: {most_in_flight} (bound {bound})")
    assert most_in_flight <= bound


if __name__ == "__main__":
    main()
