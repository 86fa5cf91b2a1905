// SmallMutex: the mutex of a value that is held for a handful of
// instructions (a counter, a channel end taken out or put back).
//
// Why not std::mutex: a small item changes three counters and takes one or
// two channel ends on its way through the queue, and each std::mutex lock and
// unlock is a call into the C library that checks the mutex's kind before it
// gets to the one atomic instruction that matters. Measured with callgrind on
// a batch of 16-byte items, those calls were about 400 instructions per item.
// Here the uncontended lock is one compare-and-swap and the unlock one
// exchange, both inline.
//
// Contended, a locker spins briefly (the holder is about to let go), then
// sleeps on the word (a futex on Linux, a yielding poll elsewhere); an unlock
// wakes one sleeper only when somebody said it sleeps. The states are those
// of the classic three-state futex mutex: 0 free, 1 locked, 2 locked and
// maybe with sleepers.
//
// Meets the Lockable requirements, so std::lock_guard, std::unique_lock and
// std::try_to_lock work with it. Not recursive; not fair.
#pragma once

#include <atomic>
#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "engine/channel.h"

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
    int expected = kFree;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kSleepers) wake_one();
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kLocked = 1;
  static constexpr int kSleepers = 2;

  void lock_contended() noexcept {
    for (int i = 0; i < 64; ++i) {
      cpu_relax();
      if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) return;
    }
    // From here on this thread may sleep, so the state says so; whoever
    // gets the lock this way keeps it marked, since others may sleep too.
    while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree) sleep_while_held();
  }

  void sleep_while_held() noexcept {
#if defined(__linux__)
    // Returns at once if the word is no longer kSleepers; spurious returns
    // are harmless, the caller looks again.
    syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAIT_PRIVATE, kSleepers, nullptr,
            nullptr, 0);
#else
    std::this_thread::yield();
#endif
  }

  void wake_one() noexcept {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
#endif
  }

  std::atomic<int> state_{kFree};
  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
                "the futex word is the atomic's own storage");
};

}  // namespace brask::engine
