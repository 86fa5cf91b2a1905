#include "engine/linger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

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

TEST(LingerLoopTest, EndsAtOnceWhenLingeringIsPointless) {
  int looks = 0;
  linger(
      kLimits, [&] { return std::size_t{1}; }, [&] { return ++looks > 0; });
  EXPECT_EQ(looks, 1);
}

TEST(LingerLoopTest, EndsWhenTheCountArrives) {
  std::size_t count = 0;
  linger(
      kLimits, [&] { return ++count; }, [] { return false; });
  EXPECT_EQ(count, kLimits.want);
}

}  // namespace
}  // namespace brask::engine
