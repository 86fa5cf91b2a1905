// Linger: how long a thread that got what it waited for waits for a little
// more, before it retakes the outer lock (the interpreter lock).
//
// A consumer that takes one result and retakes the lock to hand it over,
// while the workers still have items, makes the workers wait for that lock
// once per result; a producer that got one free slot does the same per item.
// Waiting a little for a batch lets one hand-over of the lock serve many
// results (or items), which the next calls then take without waiting. But a
// linger is a poll that keeps a core busy, and when the workers are slow
// (long calls) the batch never comes and the core was theirs.
//
// So a linger goes on only while the count it watches keeps growing: it ends
// when the count reaches `want`, when the count has not grown for `stall`
// (the other side is busy with something longer than a small item), or after
// `limit` in all.
//
// The policy is separate from the polling (linger_pause) so that it can be
// tested with any clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>

#include "engine/event_count.h"
#include "engine/wait_policy.h"

namespace brask::engine {

class Linger {
 public:
  struct Limits {
    std::size_t want;
    Clock::duration stall;
    Clock::duration limit;
  };

  Linger(const Limits& limits, std::size_t have, Deadline now) noexcept
      : limits_(limits), start_(now), last_growth_(now), last_count_(have) {}

  // Whether to wait on, given the count now.
  bool keep_waiting(std::size_t have, Deadline now) noexcept {
    if (have >= limits_.want) return false;
    if (have > last_count_) {
      last_count_ = have;
      last_growth_ = now;
    }
    return now - last_growth_ < limits_.stall && now - start_ < limits_.limit;
  }

 private:
  Limits limits_;
  Deadline start_;
  Deadline last_growth_;
  std::size_t last_count_;
};

// The queue's two lingers.
//   * A consumer that took one result waits for a batch of results: half the
//     result channel of start_with_results (128), which leaves the workers
//     room to go on while the batch is handed over.
//   * A producer whose push had to wait for room waits for a batch of free
//     slots: half the item channel, at most the consumer's batch. A ring of
//     fewer than four slots refills at once; there is no batch to wait for.
inline constexpr Linger::Limits kResultBatchLinger{64, std::chrono::microseconds(10),
                                                   std::chrono::microseconds(100)};

inline std::optional<Linger::Limits> room_linger(std::size_t capacity) noexcept {
  if (capacity < 4) return std::nullopt;
  Linger::Limits limits = kResultBatchLinger;
  if (limits.want > capacity / 2) limits.want = capacity / 2;
  return limits;
}

// One step of a linger: long enough not to keep pulling the channel's
// position lines away from the workers, and giving the core up now and
// then, since on a machine with few cores the thread we wait for may need
// this one. Each look takes the line that the other side's next send or
// receive must then win back, a cache miss on its every few items while
// the looks came every half microsecond (sampled on a batch of small items,
// the worker's compare-and-swap on the result channel's position was its
// hottest instruction); a batch takes tens of microseconds to fill, so a
// look every microsecond or two loses nothing.
inline void linger_pause(unsigned step) noexcept {
  for (int i = 0; i < 64; ++i) cpu_relax();
  if (step >= kPureSpinRounds && step % 4 == 3) std::this_thread::yield();
}

// Lingers while the policy says so and `pointless()` is false. True when
// the batch came in full.
template <class Count, class Pointless>
bool linger(const Linger::Limits& limits, Count&& count, Pointless&& pointless) noexcept {
  Linger l(limits, count(), Clock::now());
  for (unsigned step = 0;; ++step) {
    linger_pause(step);
    if (pointless()) return false;
    std::size_t have = count();
    if (!l.keep_waiting(have, Clock::now())) return have >= limits.want;
  }
}

// How long a consumer whose last linger got its batch in full polls for the
// first result of the next batch, before it parks; and, likewise, a producer
// whose last linger got its batch of free slots in full, for the next free
// slot.
//
// Results of small items come in runs: the workers fill a batch while the
// consumer lingers, the consumer hands it over with the interpreter lock
// held, and then waits, lock given up, for the next run to start, which takes
// a worker a microsecond or two. A park there costs a wake-up, and on a busy
// machine a wake-up took 100-500 us, longer than any spin window: the
// workers meanwhile filled the result channel and parked in turn, whereupon
// the consumer's next get woke them and ran dry before they ran, and parked
// again. Each batch then cost two wake-ups, and a batch of tiny items ran at
// a third of its speed for whole runs. A result is sure to come soon while
// the batches come in full, so the consumer outwaits a worker that lost its
// core for a while; one wait that runs out, or a linger that stalls (slow
// work), ends that until a batch comes in full again. A producer that pushes
// into a full buffer meets the same cycle with the roles turned: it parks
// for room while a worker parks for items.
inline constexpr auto kNextBatchAwait = std::chrono::milliseconds(2);

}  // namespace brask::engine
