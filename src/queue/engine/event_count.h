// EventCount: the parking layer under the lock-free channel.
//
// The ring itself never blocks. A thread that finds no room (or no item)
// registers as a waiter, re-checks the condition, and only then parks on a
// futex. A thread that changes the condition calls notify_*, which costs one
// fence and one load when nobody waits, and wakes sleepers only when somebody
// does. This is the classic eventcount protocol:
//
//   waiter:   key = prepare_wait(); if (condition) cancel_wait(); else wait(key)
//   notifier: make condition true; notify_one() / notify_all()
//
// Either the waiter's re-check sees the change, or the notifier sees the
// registered waiter and bumps the epoch, which makes the futex wait return.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#else
#include <condition_variable>
#include <mutex>
#endif

namespace brask::engine {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline constexpr Deadline kNoDeadline = Deadline::max();

class EventCount {
 public:
  struct Key {
    std::uint32_t epoch;
  };

  EventCount() = default;
  EventCount(const EventCount&) = delete;
  EventCount& operator=(const EventCount&) = delete;

  // Registers the caller as a waiter. The caller must re-check its condition
  // afterwards and then call exactly one of cancel_wait() or wait().
  Key prepare_wait() noexcept {
    waiters_.fetch_add(1, std::memory_order_seq_cst);
#if !defined(__SANITIZE_THREAD__)
    // Orders the registration before the caller's re-check of the condition;
    // pairs with the fence in notify_*.
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    return Key{epoch_.load(std::memory_order_acquire)};
  }

  void cancel_wait() noexcept { waiters_.fetch_sub(1, std::memory_order_relaxed); }

  // Parks until notified or until the deadline. Returns false on timeout.
  // Spurious returns are possible; callers loop on their condition.
  bool wait(Key key, Deadline deadline) noexcept {
    bool in_time = park(key.epoch, deadline);
    waiters_.fetch_sub(1, std::memory_order_relaxed);
    return in_time;
  }

  void notify_one() noexcept { notify(1); }
  void notify_all() noexcept { notify(INT_MAX); }

  // When a notify last found somebody waiting (the epoch if none has), to
  // tell a waiter woken by it when its wait was answered, apart from how
  // long its own wake-up took after that. A hint: with several waiters, it
  // may be another's notify.
  Deadline last_wake() const noexcept {
    return Deadline(Clock::duration(woke_at_.load(std::memory_order_relaxed)));
  }

  std::uint32_t waiters_for_testing() const noexcept { return waiters_.load(); }

 private:
  void notify(int count) noexcept {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not model fences; a read-modify-write on the
    // waiter count gives the same ordering in terms it understands.
    if (waiters_.fetch_add(0, std::memory_order_seq_cst) == 0) return;
#else
    // Orders the caller's change of the condition before the waiter check;
    // pairs with the fence in prepare_wait. A fence and a plain load keep the
    // count's cache line shared while nobody waits.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_relaxed) == 0) return;
#endif
    // One clock read, on the path that makes a system call anyway.
    woke_at_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    epoch_.fetch_add(1, std::memory_order_release);
    wake(count);
  }

#if defined(__linux__)
  bool park(std::uint32_t expected, Deadline deadline) noexcept {
    timespec ts{};
    timespec* tsp = nullptr;
    if (deadline != kNoDeadline) {
      auto since_epoch = deadline.time_since_epoch();
      if (since_epoch.count() < 0) since_epoch = Clock::duration::zero();
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
      ts.tv_sec = static_cast<time_t>(secs.count());
      ts.tv_nsec = static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count());
      tsp = &ts;
    }
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline, which is
    // what steady_clock is on Linux; a relative timeout would drift over
    // spurious wake-ups.
    long rc = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&epoch_),
                      FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected, tsp, nullptr,
                      FUTEX_BITSET_MATCH_ANY);
    if (rc == -1 && errno == ETIMEDOUT) return false;
    return deadline == kNoDeadline || Clock::now() < deadline;
  }

  void wake(int count) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&epoch_), FUTEX_WAKE | FUTEX_PRIVATE_FLAG,
            count, nullptr, nullptr, 0);
  }
#else
  bool park(std::uint32_t expected, Deadline deadline) noexcept {
    std::unique_lock<std::mutex> lk(mutex_);
    while (epoch_.load(std::memory_order_acquire) == expected) {
      if (deadline == kNoDeadline) {
        cv_.wait(lk);
      } else if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
        return epoch_.load(std::memory_order_acquire) != expected;
      }
    }
    return true;
  }

  void wake(int) noexcept {
    std::lock_guard<std::mutex> lk(mutex_);
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
#endif

  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  std::atomic<std::uint32_t> epoch_{0};
  std::atomic<std::uint32_t> waiters_{0};
  std::atomic<Clock::rep> woke_at_{0};
};

}  // namespace brask::engine
