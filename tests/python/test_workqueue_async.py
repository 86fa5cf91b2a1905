"""WorkQueue under asyncio: get_async and async for.

Every test runs its coroutine under asyncio.wait_for with a bound, so a
missed wake-up fails the test instead of hanging the suite.
"""

import asyncio
import queue
import threading

import pytest

from brask_queue import ShutDown, WorkQueue
from texts import BAD_TIMEOUT
from waits import BOUND, Call, wait_for
from workers import Held


def run(coro):
    async def bounded():
        return await asyncio.wait_for(coro, BOUND)

    return asyncio.run(bounded())


def upper(data):
    return data.upper()


def test_get_async_awaits_a_result_and_async_for_ends_when_drained():
    async def main():
        q = WorkQueue(upper, 3)
        first = asyncio.ensure_future(q.get_async())
        await asyncio.sleep(0)
        assert not first.done()
        for word in (b"a", b"b", b"c", b"d"):
            q.submit(word)
        got = [(await first).result]
        q.close()
        got += [r.result async for r in q]
        with pytest.raises(ShutDown, match="drained"):
            await q.get_async()
        q.join(timeout=BOUND)
        return got

    assert sorted(run(main())) == [b"A", b"B", b"C", b"D"]


def test_async_iteration_ends_when_the_queue_is_closed_while_it_waits():
    async def main():
        q = WorkQueue(upper, 2)
        got = []

        async def collect():
            async for r in q:
                got.append(r.result)

        consumer = asyncio.ensure_future(collect())
        q.submit(b"x")
        # From taking a result to awaiting the next one the consumer does not
        # yield: once it has X, it waits on the descriptor.
        while not got:
            await asyncio.sleep(0.001)
        assert not consumer.done()
        q.close()  # the last worker's end wakes the waiter
        await consumer
        return got

    assert run(main()) == [b"X"]


@pytest.mark.parametrize("timeout", [0, 0.02])
def test_get_async_times_out_with_queue_empty_and_takes_nothing(timeout):
    async def main():
        q = WorkQueue(upper)
        with pytest.raises(queue.Empty):
            await q.get_async(timeout=timeout)
        q.submit(b"later")
        result = await q.get_async(timeout=BOUND)
        q.close()
        return result.result

    assert run(main()) == b"LATER"


@pytest.mark.parametrize("timeout", [-1, float("nan")])
def test_get_async_refuses_a_bad_timeout(timeout):
    async def main():
        q = WorkQueue(upper)
        with pytest.raises(ValueError) as info:
            await q.get_async(timeout=timeout)
        assert str(info.value) == BAD_TIMEOUT
        q.close()

    run(main())


def test_a_cancelled_await_loses_no_result():
    rounds = 200

    async def main():
        q = WorkQueue(upper, 2)
        taken = []
        for i in range(rounds):
            waiter = asyncio.ensure_future(q.get_async())
            await asyncio.sleep(0)  # the waiter is now waiting on the descriptor
            q.submit(b"%d" % i)
            if i % 2:
                # Let the result arrive (and the descriptor turn readable)
                # before the cancel lands.
                while q.stats().processed <= i:
                    await asyncio.sleep(0)
            waiter.cancel()
            try:
                taken.append((await waiter).id)
            except asyncio.CancelledError:
                taken.append(q.get(timeout=BOUND).id)  # still there for the next get
        q.close()
        assert [r async for r in q] == []
        return taken

    assert sorted(run(main())) == list(range(1, rounds + 1))


def test_the_loop_runs_on_while_a_result_is_awaited():
    held = Held()

    async def main():
        q = WorkQueue(held, 1)
        q.submit(b"slow")
        waiter = asyncio.ensure_future(q.get_async())
        ticks = 0
        while held.count() == 0 or ticks < 20:
            await asyncio.sleep(0.001)
            ticks += 1
        assert not waiter.done()
        held.release()
        result = await waiter
        q.close()
        return result.result, ticks

    result, ticks = run(main())
    assert result == b"SLOW" and ticks >= 20


def test_many_waiters_on_one_loop_each_get_one_result():
    n = 50

    async def main():
        q = WorkQueue(upper, 4)
        waiters = [asyncio.ensure_future(q.get_async()) for _ in range(n)]
        await asyncio.sleep(0)
        for i in range(n):
            q.submit(b"%d" % i)
        results = await asyncio.gather(*waiters)
        q.close()
        return sorted(r.id for r in results)

    assert run(main()) == list(range(1, n + 1))


def test_get_async_on_a_fire_and_forget_queue_is_refused():
    async def main():
        q = WorkQueue(upper, results=False)
        with pytest.raises(RuntimeError, match="results=False"):
            await q.get_async()
        q.close()
        q.join(timeout=BOUND)

    run(main())


def test_an_await_that_loses_a_race_with_a_plain_get_waits_on():
    # A thread takes the result that woke the loop: the waiter finds nothing,
    # re-arms, and is woken again by the next result.
    async def main():
        q = WorkQueue(upper, 1)
        arms = []
        arm = q._arm_notify
        q._arm_notify = lambda: (arms.append(None), arm())[-1]
        waiter = asyncio.ensure_future(q.get_async())
        await asyncio.sleep(0)
        assert len(arms) == 1
        q.submit(b"stolen")
        wait_for(lambda: q.stats().processed == 1)
        assert q.get_nowait().result == b"STOLEN"
        # Armed again, it awaits the descriptor once more (it does not yield
        # between the two).
        while len(arms) < 2:
            await asyncio.sleep(0)
        assert not waiter.done()
        q.submit(b"second")
        result = await waiter
        q.close()
        return result.result

    assert run(main()) == b"SECOND"


def _close_while_loops_wait(waits, loops=3, items=12):
    q = WorkQueue(upper, 2)
    got = [[] for _ in range(loops)]
    waiting = threading.Barrier(loops + 1)

    def consume(k):
        async def main():
            waiting.wait(BOUND)
            if waits == "async-for":
                async for r in q:
                    got[k].append(r.id)
            else:
                with pytest.raises(ShutDown, match="drained"):
                    await q.get_async()

        run(main())

    consumers = [Call(consume, k) for k in range(loops)]
    waiting.wait(BOUND)
    if waits == "async-for":
        for i in range(items):
            q.submit(b"%d" % i)
        wait_for(lambda: sum(map(len, got)) == items)
    q.close()
    for c in consumers:
        c.join()
    return sorted(sum(got, []))


@pytest.mark.parametrize(("waits", "expected"), [("async-for", list(range(1, 13))), ("await", [])])
def test_close_ends_the_waits_of_every_loop_in_every_thread(waits, expected):
    # The queue has one descriptor for every loop: the loop that empties it
    # must wake the others' waiters, or they would wait for good.
    for _ in range(20):
        assert _close_while_loops_wait(waits) == expected
