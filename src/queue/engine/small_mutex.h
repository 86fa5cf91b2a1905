// SmallMutex: the mutex of a value that is held for a handful of
// instructions (a counter, a channel end taken out or put back), never
// across a wait.
//
// Why not std::mutex: a small item changes three counters and takes one or
// two channel ends on its way through the queue, and each std::mutex lock and
// unlock is a call into the C library that checks the mutex's kind before it
// gets to its atomic instruction, with a second atomic instruction on the
// unlock to see whether anybody sleeps. Measured with callgrind on a batch
// of 16-byte items, those calls were about 400 instructions per item, and
// each locked instruction stalls the core for tens of cycles besides. Here
// the lock is one compare-and-swap and the unlock a plain store, both
// inline.
//
// The price is that a locker behind a holder does not sleep: it spins a
// little, then gives its core up between looks until the holder is done.
// That is right only because every holder lets go within a few instructions:
// a locker can wait long only if the holder's thread was preempted while it
// held the lock, and giving the core up is what lets that thread run again.
//
// Meets the Lockable requirements, so std::lock_guard, std::unique_lock and
// std::try_to_lock work with it. Not recursive; not fair.
#pragma once

#include <atomic>
#include <thread>

#include "engine/wait_policy.h"

namespace brask::engine {

class SmallMutex {
 public:
  SmallMutex() noexcept = default;
  SmallMutex(const SmallMutex&) = delete;
  SmallMutex& operator=(const SmallMutex&) = delete;

  void lock() noexcept {
    if (!try_lock()) lock_contended();
  }

  bool try_lock() noexcept {
    bool expected = false;
    return locked_.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                           std::memory_order_relaxed);
  }

  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  void lock_contended() noexcept {
    for (unsigned round = 0;; ++round) {
      // Looks without writing until the lock is free, so that lockers do not
      // take the line away from the holder.
      if (!locked_.load(std::memory_order_relaxed) && try_lock()) return;
      if (round < 64) {
        cpu_relax();
      } else {
        std::this_thread::yield();
      }
    }
  }

  std::atomic<bool> locked_{false};
};

}  // namespace brask::engine
