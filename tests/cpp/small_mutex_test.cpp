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

TEST(SmallMutexTest, TryLockFailsWhileHeldAndSucceedsAfterUnlock) {
  SmallMutex m;
  ASSERT_TRUE(m.try_lock());
  bool second = true;
  run_bounded([&] { second = m.try_lock(); });  // from another thread, as a user would
  EXPECT_FALSE(second);
  m.unlock();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// A plain, non-atomic count: any two holders at once lose increments.
TEST(SmallMutexTest, ExcludesUnderContention) {
  SmallMutex m;
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kEach = 200000;
  std::size_t count = 0;
  run_concurrently(kThreads, [&](std::size_t) {
    for (std::size_t i = 0; i < kEach; ++i) {
      std::lock_guard<SmallMutex> lk(m);
      ++count;
    }
  });
  EXPECT_EQ(count, kThreads * kEach);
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
