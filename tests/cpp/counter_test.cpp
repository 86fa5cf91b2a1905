// Counter lives in guarded.h, beside Guarded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "engine/guarded.h"
#include "test_util.h"

namespace brask::engine {
namespace {

using namespace brask::tests;

// Also what 0 wraps to when decremented, since the value type is unsigned.
constexpr Counter::Value kMax = std::numeric_limits<Counter::Value>::max();

TEST(CounterTest, CountsFromZeroAndReturnsEachNewValue) {
  Counter c;
  EXPECT_EQ(c.get(), 0u);
  EXPECT_EQ(c.increment(), 1u);
  EXPECT_EQ(c.increment(), 2u);
  EXPECT_EQ(c.decrement(), 1u);
  EXPECT_EQ(c.get(), 1u);
}

// Changes are modulo 2^64, both ways.
TEST(CounterTest, WrapsAt2To64) {
  // A signed 64-bit type has only 63 value digits, so this rejects it as well as narrower types.
  static_assert(std::numeric_limits<Counter::Value>::digits == 64);
  Counter c;
  EXPECT_EQ(c.decrement(), kMax);
  EXPECT_EQ(c.get(), kMax);
  EXPECT_EQ(c.increment(), 0u);
  EXPECT_EQ(c.decrement(), kMax);
  EXPECT_EQ(c.decrement(), kMax - 1);
  EXPECT_EQ(c.increment(), kMax);
  EXPECT_EQ(c.increment(), 0u);
}

// Concurrent increments lose none, and each one returns a value of its own:
// what the queue's ids rely on.
TEST(CounterTest, ConcurrentIncrementsEachGetADistinctValue) {
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kEach = 5000;
  Counter c;
  // All the inner vectors exist before the threads start, so each thread writes only to its own
  // element and needs no lock.
  std::vector<std::vector<Counter::Value>> got(kThreads);
  run_concurrently(kThreads, [&](std::size_t t) {
    got[t].reserve(kEach);
    for (std::size_t i = 0; i < kEach; ++i) got[t].push_back(c.increment());
  });
  EXPECT_EQ(c.get(), kThreads * kEach);
  std::vector<Counter::Value> all;
  for (const auto& values : got) {
    // Equal neighbours still count as sorted; a repeated value is caught by the comparison with
    // `expected` below.
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << "a thread saw the count go back";
    all.insert(all.end(), values.begin(), values.end());
  }
  // Once sorted, the values must be exactly 1 to 40000, so a duplicate or a gap from any thread
  // shows up as a mismatch.
  std::sort(all.begin(), all.end());
  std::vector<Counter::Value> expected(kThreads * kEach);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
  EXPECT_EQ(all, expected);
}

// Four even threads add 20000 and four odd ones take 20000 away, so `kThreads` must stay even. The
// count may wrap below zero on the way and still end at 0.
TEST(CounterTest, ConcurrentIncrementsAndDecrementsCancelOut) {
  constexpr std::size_t kThreads = 8;
  constexpr int kEach = 5000;
  Counter c;
  run_concurrently(kThreads, [&](std::size_t t) {
    for (int i = 0; i < kEach; ++i) {
      if (t % 2 == 0) {
        c.increment();
      } else {
        c.decrement();
      }
    }
  });
  EXPECT_EQ(c.get(), 0u);
}

}  // namespace
}  // namespace brask::engine
