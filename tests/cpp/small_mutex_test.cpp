#include "engine/small_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>

#include "test_util.h"

namespace brask::engine {
namespace {

using namespace brask::tests;

// Both mutexes of this header, for what they have in common.
template <class Mutex>
class BothMutexesTest : public ::testing::Test {};
using BothMutexes = ::testing::Types<SmallMutex, TimedSmallMutex>;
TYPED_TEST_SUITE(BothMutexesTest, BothMutexes);

// A plain, non-atomic count: any two holders at once lose increments.
TYPED_TEST(BothMutexesTest, ExcludesUnderContention) {
  TypeParam m;
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kEach = 200000;
  std::size_t count = 0;
  run_concurrently(kThreads, [&](std::size_t) {
    for (std::size_t i = 0; i < kEach; ++i) {
      std::lock_guard<TypeParam> lk(m);
      ++count;
    }
  });
  EXPECT_EQ(count, kThreads * kEach);
}

TYPED_TEST(BothMutexesTest, TryLockFailsWhileHeldAndSucceedsAfterUnlock) {
  TypeParam m;
  ASSERT_TRUE(m.try_lock());
  bool second = true;
  run_bounded([&] { second = m.try_lock(); });  // from another thread, as a user would
  EXPECT_FALSE(second);
  m.unlock();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// Holders that keep the lock across a wait, with lockers that give up at
// their deadlines and lockers that wait: none is lost, nobody holds it twice.
TEST(TimedSmallMutexTest, ExcludesWithTimedLockersAndLongHolders) {
  TimedSmallMutex m;
  constexpr std::size_t kThreads = 6;
  constexpr std::size_t kEach = 2000;
  std::size_t count = 0;
  std::atomic<std::size_t> gave_up{0};
  run_concurrently(kThreads, [&](std::size_t t) {
    for (std::size_t i = 0; i < kEach; ++i) {
      std::unique_lock<TimedSmallMutex> lk(m, std::defer_lock);
      if (t % 2 == 0) {
        if (!lk.try_lock_until(Clock::now() + std::chrono::microseconds(20))) {
          gave_up.fetch_add(1);
          continue;
        }
      } else {
        lk.lock();
      }
      ++count;
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  EXPECT_EQ(count + gave_up.load(), kThreads * kEach);
}

TEST(TimedSmallMutexTest, ATimedLockGivesUpAtItsDeadline) {
  TimedSmallMutex m;
  m.lock();
  bool got = true;
  Clock::duration took{};
  run_bounded([&] {
    auto start = Clock::now();
    got = m.try_lock_until(start + std::chrono::milliseconds(30));
    took = Clock::now() - start;
  });
  EXPECT_FALSE(got);
  EXPECT_GE(took, std::chrono::milliseconds(30));
  m.unlock();
  EXPECT_TRUE(m.try_lock_until(Clock::now()));  // free: no wait at all
  m.unlock();
}

// A locker behind a long holder sleeps (it does not keep a core busy) and
// gets the lock once the holder lets go.
TEST(TimedSmallMutexTest, ALockerBehindALongHolderSleepsAndIsWokenByTheUnlock) {
  TimedSmallMutex m;
  m.lock();
  bool got = false;
  Background waiter([&] {
    m.lock();
    got = true;
    m.unlock();
  });
  ASSERT_TRUE(waiter.becomes_parked());
  m.unlock();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// A locker behind a holder that keeps the lock for long (as a preempted
// holder would) gives its core up between looks, and gets the lock once the
// holder lets go.
TEST(SmallMutexTest, ALockerBehindALongHolderGetsTheLockWhenItIsReleased) {
  SmallMutex m;
  m.lock();
  std::atomic<bool> started{false};
  bool got = false;
  Background waiter([&] {
    started = true;
    m.lock();
    got = true;
    m.unlock();
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // well past the spinning
  EXPECT_FALSE(waiter.done());
  m.unlock();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(m.try_lock());  // and it let go again
  m.unlock();
}

}  // namespace
}  // namespace brask::engine
