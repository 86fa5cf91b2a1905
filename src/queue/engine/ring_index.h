// RingIndex: the slot of a ring position, pos % capacity, without a
// division.
//
// Every send and every receive of a ring maps its position to a slot, four
// times per item on the way through a queue. A 64-bit division costs tens of
// cycles, a good share of what a small item costs. A capacity that is a power
// of two takes a mask; any other (a buffer sized for exactly N items, say)
// takes the remainder by multiplication with a precomputed 128-bit
// reciprocal: Lemire, Kaser and Kurz, "Faster Remainder by Direct
// Computation" (2019), exact for every 64-bit position and capacity. It is
// written out here rather than taken from a library because it is these few
// lines and the engine has no dependencies.
#pragma once

#include <cstdint>

namespace brask::engine {

class RingIndex {
 public:
  // capacity > 0.
  explicit RingIndex(std::uint64_t capacity) noexcept
      : capacity_(capacity),
        mask_((capacity & (capacity - 1)) == 0 ? capacity - 1 : 0),
        reciprocal_(mask_ != 0 || capacity == 1 ? 0 : ~static_cast<Wide>(0) / capacity + 1) {}

  std::uint64_t operator()(std::uint64_t pos) const noexcept {
    if (mask_ != 0 || capacity_ == 1) return pos & mask_;
    Wide low_bits = reciprocal_ * pos;  // the fractional part of pos / capacity
    return high_product(low_bits, capacity_);
  }

 private:
  using Wide = unsigned __int128;

  // The high 64 bits of the 192-bit product of a 128-bit and a 64-bit value.
  static std::uint64_t high_product(Wide low_bits, std::uint64_t d) noexcept {
    Wide bottom = (low_bits & ~static_cast<std::uint64_t>(0)) * d;
    Wide top = (low_bits >> 64) * d;
    return static_cast<std::uint64_t>((top + (bottom >> 64)) >> 64);
  }

  std::uint64_t capacity_;
  std::uint64_t mask_;  // capacity - 1 for a power of two, else 0
  Wide reciprocal_;     // ceil(2^128 / capacity) for any other
};

}  // namespace brask::engine
