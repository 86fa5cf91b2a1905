/*
 * Compares RingIndex with the built-in remainder for capacities from 1 to the largest 64-bit
 * value, at edge positions and at random ones.
 */
#include "engine/ring_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace brask::engine {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

class RingIndexTest : public ::testing::TestWithParam<std::uint64_t> {};

// The remainder must be exact for every position a ring can reach, near the
// capacity's multiples and at the ends of the range above all.
TEST_P(RingIndexTest, EqualsTheRemainder) {
  const std::uint64_t cap = GetParam();
  RingIndex slot_of(cap);
  // For huge capacities these sums wrap modulo 2^64 (with kMax, cap + 1 is 0), which is harmless:
  // the expected remainder is taken from the wrapped position.
  std::vector<std::uint64_t> positions = {0,
                                          1,
                                          2,
                                          cap - 1,
                                          cap,
                                          cap + 1,
                                          2 * cap - 1,
                                          2 * cap,
                                          std::uint64_t{1} << 32,
                                          (std::uint64_t{1} << 63) - 1,
                                          kMax - 1,
                                          kMax};
  // kMax / cap gives the last multiple that fits: for 100 it is 18446744073709551600, whose
  // neighbours leave 99 and 1.
  for (std::uint64_t k : {std::uint64_t{3}, std::uint64_t{1000003}, kMax / cap}) {
    positions.push_back(k * cap - 1);
    positions.push_back(k * cap);
    positions.push_back(k * cap + 1);
  }
  // Seeding with the capacity repeats the same positions on every run, so a failure can be
  // reproduced.
  std::mt19937_64 random(cap);
  for (int i = 0; i < 20000; ++i) positions.push_back(random());
  for (std::uint64_t pos : positions) {
    ASSERT_EQ(slot_of(pos), pos % cap) << "capacity " << cap << ", position " << pos;
  }
}

// Zero must stay out of this list, since the test divides by the capacity.
INSTANTIATE_TEST_SUITE_P(Capacities, RingIndexTest,
                         ::testing::Values(1, 2, 3, 5, 7, 100, 128, 129, 200001,
                                           (std::uint64_t{1} << 32) - 1,
                                           (std::uint64_t{1} << 32) + 1,
                                           (std::uint64_t{1} << 63) + 3, kMax - 1, kMax));

}  // namespace
}  // namespace brask::engine
