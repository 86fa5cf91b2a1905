#include "engine/linger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "engine/async_queue.h"

namespace brask::engine {
namespace {

using std::chrono::microseconds;

constexpr Linger::Limits kLimits{8, microseconds(10), microseconds(100)};

// What the watched count does over time: one sample per step of `every`.
struct LingerCase {
  const char* name;
  std::vector<std::size_t> counts;  // the count at each step, from the start
  microseconds every;
  std::size_t stops_at_step;  // the first step at which the linger ends
};

const LingerCase kCases[] = {
    // A batch that arrives quickly is waited for, to the last result.
    {"EndsWhenTheBatchIsComplete", {1, 2, 3, 4, 5, 6, 7, 8, 9}, microseconds(2), 7},
    // Slow workers: nothing new within the stall window, so the core goes
    // back to them at once.
    {"EndsWhenTheCountStalls", {1, 1, 1, 1, 1, 1, 1, 1, 1}, microseconds(3), 4},
    // Progress restarts the stall window.
    {"ProgressRestartsTheStallWindow", {1, 1, 1, 2, 2, 2, 3, 3, 3, 3, 3}, microseconds(3), 10},
    // Steady but slow progress is cut off by the overall limit.
    {"EndsAtTheOverallLimit", {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7}, microseconds(9), 12},
    // Already a batch: no linger at all.
    {"NoLingerWhenTheBatchIsThere", {8}, microseconds(1), 0},
};

class LingerTest : public ::testing::TestWithParam<LingerCase> {};

TEST_P(LingerTest, StopsAtTheExpectedStep) {
  const LingerCase& c = GetParam();
  Deadline t0{};
  Linger linger(kLimits, 1, t0);
  std::size_t step = 0;
  while (step < c.counts.size() && linger.keep_waiting(c.counts[step], t0 + step * c.every)) {
    ++step;
  }
  EXPECT_EQ(step, c.stops_at_step);
}

INSTANTIATE_TEST_SUITE_P(Linger, LingerTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A producer's linger must be able to end by its count: it never waits for
// more free slots than the ring has, and a ring too small for a batch has
// no linger at all.
TEST(RoomLingerTest, NeverWantsMoreRoomThanTheRingHas) {
  for (std::size_t cap : {0, 1, 2, 3}) EXPECT_FALSE(room_linger(cap)) << cap;
  for (std::size_t cap : {4, 5, 9, 127, 128, 129, 100000}) {
    std::optional<Linger::Limits> l = room_linger(cap);
    ASSERT_TRUE(l) << cap;
    EXPECT_GE(l->want, 2u) << cap;
    EXPECT_LE(l->want, cap / 2) << cap;
    EXPECT_LE(l->want, kResultBatchLinger.want) << cap;
  }
}

// The consumer's batch leaves the workers room in the result channel.
TEST(ResultBatchLingerTest, LeavesRoomInTheResultChannel) {
  EXPECT_LT(kResultBatchLinger.want, AsyncQueue::kResultCapacity);
  EXPECT_GT(kResultBatchLinger.want, 1u);
}

TEST(LingerLoopTest, EndsAtOnceWhenLingeringIsPointless) {
  int looks = 0;
  bool full = linger(
      kLimits, [&] { return std::size_t{1}; }, [&] { return ++looks > 0; });
  EXPECT_EQ(looks, 1);
  EXPECT_FALSE(full);
}

TEST(LingerLoopTest, EndsWhenTheCountArrives) {
  // Time limits that a loaded machine cannot reach: only the count ends it.
  const Linger::Limits patient{8, std::chrono::seconds(30), std::chrono::seconds(30)};
  std::size_t count = 0;
  bool full = linger(
      patient, [&] { return ++count; }, [] { return false; });
  EXPECT_EQ(count, patient.want);
  EXPECT_TRUE(full);
}

// A batch that stalls is not a full one: the next wait must not poll long.
TEST(LingerLoopTest, AStalledBatchIsNotFull) {
  const Linger::Limits quick{8, microseconds(50), std::chrono::milliseconds(1)};
  EXPECT_FALSE(linger(
      quick, [] { return std::size_t{1}; }, [] { return false; }));
}

}  // namespace
}  // namespace brask::engine
