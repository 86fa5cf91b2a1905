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
#include <cstdint>
#include <thread>

#include "engine/event_count.h"
#include "engine/wait_policy.h"

namespace brask::engine {

class SmallMutex {
 public:
  SmallMutex() noexcept = default;
  SmallMutex(const SmallMutex&) = delete;
  SmallMutex& operator=(const SmallMutex&) = delete;

  // Inline, with the contended path out of line: a small item takes four
  // or five of these locks on its way through the queue, and a call for
  // each was a good share of what the lock cost.
  [[gnu::always_inline]] void lock() noexcept {
    if (!try_lock()) [[unlikely]]
      lock_contended();
  }

  [[gnu::always_inline]] bool try_lock() noexcept {
    bool expected = false;
    return locked_.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                           std::memory_order_relaxed);
  }

  [[gnu::always_inline]] void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  [[gnu::noinline]] void lock_contended() noexcept {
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

// TimedSmallMutex: the mutex of a value that a holder may keep across a
// wait, so that a locker behind it must be able to sleep and to give up at
// a deadline (the item sender: a push that waits for room waits with it
// held). Uncontended, a lock and an unlock are one compare-and-swap each,
// inline; std::timed_mutex's were two calls into the C library, about 60
// instructions on every push.
//
// A locker that finds the lock held spins a little (holders that only send
// let go within a few hundred nanoseconds), then counts itself as a waiter
// in the lock word and parks on an EventCount; an unlock that sees a waiter
// wakes one. Meets the TimedLockable requirements for steady_clock, so
// std::unique_lock's try_lock_until works with it. Not recursive; not fair.
class TimedSmallMutex {
 public:
  TimedSmallMutex() noexcept = default;
  TimedSmallMutex(const TimedSmallMutex&) = delete;
  TimedSmallMutex& operator=(const TimedSmallMutex&) = delete;

  [[gnu::always_inline]] bool try_lock() noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    return (s & kLocked) == 0 &&
           state_.compare_exchange_strong(s, s | kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void lock() noexcept { (void)try_lock_until(kNoDeadline); }

  // True with the lock held; false once `deadline` has passed without it.
  [[gnu::always_inline]] bool try_lock_until(Deadline deadline) noexcept {
    return try_lock() || lock_contended(deadline);
  }

  [[gnu::always_inline]] void unlock() noexcept {
    std::uint32_t expected = kLocked;
    // release: the holder's writes go to the next holder.
    if (state_.compare_exchange_strong(expected, 0, std::memory_order_release,
                                       std::memory_order_relaxed)) {
      return;
    }
    unlock_waited();
  }

 private:
  static constexpr std::uint32_t kLocked = 1;
  static constexpr std::uint32_t kWaiter = 2;

  [[gnu::noinline]] bool lock_contended(Deadline deadline) noexcept {
    for (unsigned round = 0; round < kPureSpinRounds; ++round) {
      for (int i = 0; i < 16; ++i) cpu_relax();
      if (try_lock()) return true;
    }
    state_.fetch_add(kWaiter, std::memory_order_relaxed);
    bool got = false;
    for (;;) {
      // The eventcount protocol: registered, then the re-check, then the
      // park; an unlock between the two is seen by the re-check, one after
      // it wakes the park.
      EventCount::Key key = freed_.prepare_wait();
      if (try_lock()) {
        freed_.cancel_wait();
        got = true;
        break;
      }
      if (!freed_.wait(key, deadline)) {
        got = try_lock();
        break;
      }
    }
    state_.fetch_sub(kWaiter, std::memory_order_relaxed);
    return got;
  }

  [[gnu::noinline]] void unlock_waited() noexcept {
    state_.fetch_sub(kLocked, std::memory_order_release);
    freed_.notify_one();
  }

  // kLocked while held, plus kWaiter for each locker that parks or is about to.
  std::atomic<std::uint32_t> state_{0};
  EventCount freed_;
};

}  // namespace brask::engine
