"""Parallel work that releases the interpreter lock.

`hashlib` lets go of the interpreter lock while it hashes a large buffer, so
several worker threads really do hash at the same time. The same job runs
once with one worker (SEQUENTIAL) and once with four (PARALLEL).

Pure-Python CPU work would not speed up: only one thread runs Python bytecode
at a time, so PARALLEL helps only with work that leaves the interpreter lock
(hashing, compression, I/O, native libraries).
"""

from __future__ import annotations

import hashlib
import os
import time

from brask_queue import PARALLEL, SEQUENTIAL, PyAsyncQueue

BLOCKS = 32
BLOCK_SIZE = 1 << 20


def digest(item_id: int, data: bytes) -> bytes:
    return hashlib.sha256(data).digest()


def run(mode: int, workers: int, blocks: list[bytes]) -> tuple[float, dict[int, bytes]]:
    queue = PyAsyncQueue(mode)
    queue.start_with_results(digest, workers)
    started = time.perf_counter()
    for block in blocks:
        queue.push(block)
    digests: dict[int, bytes] = {}
    for _ in blocks:
        result = queue.get_blocking()
        digests[result.id] = result.result
    return time.perf_counter() - started, digests


def usable_cores() -> int:
    """The cores this process may run on, which may be fewer than the machine has."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def main() -> None:
    blocks = [os.urandom(BLOCK_SIZE) for _ in range(BLOCKS)]
    expected = {n + 1: hashlib.sha256(b).digest() for n, b in enumerate(blocks)}

    sequential, seq_digests = run(SEQUENTIAL, 1, blocks)
    parallel, par_digests = run(PARALLEL, 4, blocks)
    # Item ids count from 1 in push order, so every digest can be checked.
    assert seq_digests == expected
    assert par_digests == expected

    mib = BLOCKS * BLOCK_SIZE / (1 << 20)
    print(f"hashed {mib:.0f} MiB in {BLOCKS} blocks")
    print(f"SEQUENTIAL, 1 worker:  {sequential * 1000:7.1f} ms")
    print(f"PARALLEL,   4 workers: {parallel * 1000:7.1f} ms")
    cores = usable_cores()
    print(f"speed-up: {sequential / parallel:.1f}x on {cores} usable core{'s' * (cores != 1)}")


if __name__ == "__main__":
    main()
