"""Resident-memory measurements, run in a fresh interpreter of their own.

    python -m brask_queue.bench.memory fill ITEMS ITEM_BYTES
    python -m brask_queue.bench.memory cycles CYCLES ITEM_BYTES

Each prints one JSON line with "growth_bytes". A fresh process keeps the
heap that other scenarios leave behind from hiding (or faking) growth.
"""

import json
import os
import sys
import time

from brask_queue import SEQUENTIAL, PyAsyncQueue


def resident_bytes():
    """The process's resident set size now."""
    try:
        with open("/proc/self/statm") as f:
            pages = int(f.read().split()[1])
        return pages * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        # Elsewhere only the peak is known; for growth from a low start
        # the peak is the figure that matters anyway.
        import resource

        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return peak if sys.platform == "darwin" else peak * 1024


def thread_count():
    try:
        return len(os.listdir("/proc/self/task"))
    except OSError:
        return None


def fill(items, item_bytes):
    """Resident growth from buffering `items` pushes in an unstarted queue."""
    data = b"\x5a" * item_bytes  # one object: only the queue's copies grow
    before = resident_bytes()
    q = PyAsyncQueue(SEQUENTIAL, items)
    push = q.push
    for _ in range(items):
        push(data)
    after = resident_bytes()
    assert q.total_pushed() == items
    return {"growth_bytes": after - before, "before_bytes": before, "after_bytes": after}


def _identity(item_id, data):
    return data


def cycles(count, item_bytes):
    """Resident growth over `count` create/start/push/get/delete cycles."""
    data = b"\x5a" * item_bytes
    threads_before = thread_count()
    before = resident_bytes()
    for _ in range(count):
        q = PyAsyncQueue()
        q.start_with_results(_identity, 1)
        q.push(data)
        _ = q.get_blocking().result
        del q
    # Each queue's worker ends on its own once the queue is gone; wait for
    # them (bounded) so their stacks are not counted as growth.
    deadline = time.monotonic() + 30
    while (
        threads_before is not None
        and thread_count() > threads_before
        and time.monotonic() < deadline
    ):
        time.sleep(0.01)
    after = resident_bytes()
    return {
        "growth_bytes": after - before,
        "before_bytes": before,
        "after_bytes": after,
        "threads_left": (thread_count() - threads_before) if threads_before is not None else None,
    }


def main(argv):
    if len(argv) != 3 or argv[0] not in ("fill", "cycles"):
        sys.stderr.write(__doc__)
        return 2
    what, n, item_bytes = argv[0], int(argv[1]), int(argv[2])
    result = fill(n, item_bytes) if what == "fill" else cycles(n, item_bytes)
    sys.stdout.write(json.dumps(result) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
