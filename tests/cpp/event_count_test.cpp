#include "engine/event_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "test_util.h"

namespace brask::engine {
namespace {

using namespace brask::tests;

struct Notify {
  const char* name;
  void (*call)(EventCount&);
};

void PrintTo(const Notify& n, std::ostream* os) { *os << n.name; }

const Notify kNotifies[] = {
    {"NotifyOne", [](EventCount& ec) { ec.notify_one(); }},
    {"NotifyAll", [](EventCount& ec) { ec.notify_all(); }},
};

// The epoch a waiter would wait on now.
std::uint32_t epoch_now(EventCount& ec) {
  EventCount::Key key = ec.prepare_wait();
  ec.cancel_wait();
  return key.epoch;
}

TEST(EventCountTest, PrepareRegistersAWaiterAndCancelTakesItBack) {
  EventCount ec;
  EXPECT_EQ(ec.waiters_for_testing(), 0u);
  EventCount::Key first = ec.prepare_wait();
  EventCount::Key second = ec.prepare_wait();
  EXPECT_EQ(ec.waiters_for_testing(), 2u);
  EXPECT_EQ(first.epoch, second.epoch) << "nothing happened between the two";
  ec.cancel_wait();
  ec.cancel_wait();
  EXPECT_EQ(ec.waiters_for_testing(), 0u);
}

TEST(EventCountTest, ANotifyThatFindsNoWaiterLeavesTheEpoch) {
  EventCount ec;
  std::uint32_t before = epoch_now(ec);
  ec.notify_one();
  ec.notify_all();
  EXPECT_EQ(epoch_now(ec), before);
}

// A woken waiter learns when its answer came, apart from its own wake-up:
// only a notify that found a waiter stamps the time.
TEST(EventCountTest, ANotifyThatFindsAWaiterStampsItsTime) {
  EventCount ec;
  ec.notify_one();
  EXPECT_EQ(ec.last_wake(), Deadline{}) << "nobody waited";
  EventCount::Key key = ec.prepare_wait();
  Deadline before = Clock::now();
  ec.notify_one();
  Deadline after_notify = Clock::now();
  EXPECT_TRUE(ec.wait(key, after(std::chrono::seconds(5))));
  EXPECT_GE(ec.last_wake(), before);
  EXPECT_LE(ec.last_wake(), after_notify);
}

TEST(EventCountTest, AWaitThatNobodyNotifiesEndsAtItsDeadline) {
  EventCount ec;
  EventCount::Key key = ec.prepare_wait();
  Deadline deadline = after(std::chrono::milliseconds(20));
  EXPECT_FALSE(ec.wait(key, deadline));
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_EQ(ec.waiters_for_testing(), 0u) << "a timed-out waiter must deregister";
}

// However far back a passed deadline lies, the wait returns at once.
TEST(EventCountTest, APassedDeadlineEndsTheWaitAtOnce) {
  EventCount ec;
  for (Deadline d : {Clock::now() - std::chrono::seconds(1), Deadline{}, Deadline::min()}) {
    EventCount::Key key = ec.prepare_wait();
    run_bounded([&] { EXPECT_FALSE(ec.wait(key, d)); });
  }
  EXPECT_EQ(ec.waiters_for_testing(), 0u);
}

class EventCountNotifyTest : public ::testing::TestWithParam<Notify> {};

// The protocol's core: a notify between the waiter's prepare and its wait
// (its re-check of the condition having missed the change) still ends the
// wait, at once.
TEST_P(EventCountNotifyTest, ANotifyBetweenPrepareAndWaitIsNotLost) {
  EventCount ec;
  EventCount::Key key = ec.prepare_wait();
  GetParam().call(ec);
  EXPECT_TRUE(ec.wait(key, after(kHangLimit)));
  EXPECT_EQ(ec.waiters_for_testing(), 0u);
  EXPECT_NE(epoch_now(ec), key.epoch);
}

TEST_P(EventCountNotifyTest, WakesAParkedWaiter) {
  EventCount ec;
  bool woke = false;
  Background waiter([&] {
    EventCount::Key key = ec.prepare_wait();
    woke = ec.wait(key, after(kHangLimit));
  });
  ASSERT_TRUE(eventually([&] { return ec.waiters_for_testing() == 1 && waiter.parked(); }));
  GetParam().call(ec);
  waiter.join();
  EXPECT_TRUE(woke) << "the waiter slept until its deadline";
  EXPECT_EQ(ec.waiters_for_testing(), 0u);
}

// Two threads hand a turn back and forth, each waiting for its own turn by
// the protocol. A wake-up lost between a waiter's re-check and its sleep
// leaves it asleep until its deadline, which ends the run as a failure.
TEST_P(EventCountNotifyTest, NoWakeUpIsLostWhileTwoThreadsRace) {
  constexpr int kRounds = 10000;
  EventCount ec;
  std::atomic<int> turn{0};  // 2r: thread 0's move of round r; 2r + 1: thread 1's
  std::atomic<int> lost{0};
  run_concurrently(2, [&](std::size_t me) {
    for (int round = 0; round < kRounds; ++round) {
      const int mine = 2 * round + static_cast<int>(me);
      while (turn.load(std::memory_order_acquire) != mine) {
        EventCount::Key key = ec.prepare_wait();
        if (turn.load(std::memory_order_acquire) == mine) {
          ec.cancel_wait();
          break;
        }
        if (!ec.wait(key, after(kHangLimit))) {
          lost.fetch_add(1);
          return;
        }
      }
      turn.store(mine + 1, std::memory_order_release);
      GetParam().call(ec);
    }
  });
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(turn.load(), 2 * kRounds);
  EXPECT_EQ(ec.waiters_for_testing(), 0u);
}

// A woken waiter that has not run yet is bound to look again: a second
// notify_one wakes nobody (it used to make one futex call per notify until
// the waiter ran) ...
TEST(EventCountTest, ANotifyOneForAWaiterAlreadyWokenWakesNobody) {
  EventCount ec;
  EventCount::Key key = ec.prepare_wait();
  ec.notify_one();
  EXPECT_EQ(ec.credits_for_testing(), 1u);
  ec.notify_one();
  ec.notify_one();
  EXPECT_TRUE(ec.wait(key, after(kHangLimit)));
  EXPECT_EQ(epoch_now(ec), key.epoch + 1) << "one wake-up, not three";
  EXPECT_EQ(ec.credits_for_testing(), 0u);
}

// ... but one more waiter is one more wake-up, however the waiters leave:
// a credit left behind by a waiter that cancelled, timed out or was not the
// one woken would let a later sleeper sleep on, the lost wake-up this count
// must never cause.
struct Leave {
  const char* name;
  void (*call)(EventCount&, EventCount::Key);
};

void PrintTo(const Leave& l, std::ostream* os) { *os << l.name; }

const Leave kLeaves[] = {
    {"Cancel", [](EventCount& ec, EventCount::Key) { ec.cancel_wait(); }},
    // Ends at once, a timeout or not: its deadline has passed.
    {"Wait", [](EventCount& ec, EventCount::Key key) { (void)ec.wait(key, Deadline{}); }},
};

class EventCountLeaveTest : public ::testing::TestWithParam<Leave> {};

TEST_P(EventCountLeaveTest, ACreditLeavesWithAWaiterAndALaterSleeperIsWoken) {
  EventCount ec;
  EventCount::Key first = ec.prepare_wait();
  ec.notify_one();
  GetParam().call(ec, first);
  EXPECT_EQ(ec.waiters_for_testing(), 0u);
  EXPECT_EQ(ec.credits_for_testing(), 0u) << "a credit outlived its waiter";
  bool woke = false;
  Background sleeper([&] {
    EventCount::Key key = ec.prepare_wait();
    woke = ec.wait(key, after(kHangLimit));
  });
  ASSERT_TRUE(eventually([&] { return ec.waiters_for_testing() == 1 && sleeper.parked(); }));
  ec.notify_one();
  sleeper.join();
  EXPECT_TRUE(woke) << "the sleeper slept until its deadline";
}

INSTANTIATE_TEST_SUITE_P(Leaves, EventCountLeaveTest, ::testing::ValuesIn(kLeaves),
                         [](const auto& info) { return std::string(info.param.name); });

// A waiter woken and not yet gone, and one that came after the wake-up and
// parked: the next notify_one is for the parked one.
TEST(EventCountTest, ANotifyOneWithMoreWaitersThanCreditsWakesTheSleeper) {
  EventCount ec;
  EventCount::Key woken = ec.prepare_wait();
  ec.notify_one();
  bool woke = false;
  Background sleeper([&] {
    EventCount::Key key = ec.prepare_wait();
    woke = ec.wait(key, after(kHangLimit));
  });
  ASSERT_TRUE(eventually([&] { return ec.waiters_for_testing() == 2 && sleeper.parked(); }));
  EXPECT_EQ(ec.credits_for_testing(), 1u);
  ec.notify_one();
  sleeper.join();
  EXPECT_TRUE(woke) << "the sleeper slept until its deadline";
  EXPECT_TRUE(ec.wait(woken, after(kHangLimit)));
  EXPECT_EQ(ec.waiters_for_testing(), 0u);
  EXPECT_EQ(ec.credits_for_testing(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Notifies, EventCountNotifyTest, ::testing::ValuesIn(kNotifies),
                         [](const auto& info) { return std::string(info.param.name); });

// notify_one wakes at least one of several parked waiters (more may return:
// waits may end spuriously); notify_all wakes every one.
TEST(EventCountTest, NotifyOneWakesAWaiterAndNotifyAllEveryOne) {
  constexpr int kWaiters = 3;
  EventCount ec;
  std::atomic<int> woken{0};
  std::vector<std::unique_ptr<Background>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<Background>([&] {
      EventCount::Key key = ec.prepare_wait();
      if (ec.wait(key, after(kHangLimit))) woken.fetch_add(1);
    }));
  }
  ASSERT_TRUE(eventually([&] {
    if (ec.waiters_for_testing() != kWaiters) return false;
    for (auto& w : waiters) {
      if (!w->parked()) return false;
    }
    return true;
  }));
  ec.notify_one();
  EXPECT_TRUE(eventually([&] { return woken.load() >= 1; }));
  ec.notify_all();
  for (auto& w : waiters) w->join();
  EXPECT_EQ(woken.load(), kWaiters) << "a waiter slept until its deadline";
  EXPECT_EQ(ec.waiters_for_testing(), 0u);
}

}  // namespace
}  // namespace brask::engine
