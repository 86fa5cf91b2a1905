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
//
// A thread that polls for the condition before it parks may say so
// (begin_poll / end_poll). While one does, notify_one() wakes nobody: the
// poller will see the change, and a woken sleeper would only find it gone.
// That moves the wake-up off the notifier's path, whose futex call (and, on
// a thread woken but not yet running, one more call per change until it
// runs) was what many idle receivers of one ring cost their single sender.
// In exchange the poller owes the wake-up it stood in for: once it stops
// polling (end_poll, whose fence pairs with the notifier's), it looks at the
// condition again, and if the condition still holds when its operation is
// over, it calls notify_one() itself (wait_policy.h). Either the notifier
// saw no poller and woke a sleeper, or the poller's look sees the change.
//
// A notify_one that wakes somebody also counts a credit, which the next
// waiter to leave (its wait over, or cancelled) takes back. While there are
// as many credits as waiters, every waiter is already bound to return and
// look at the condition again, and notify_one() wakes nobody: a woken
// thread that has not run yet used to turn every later notify into a futex
// call for nobody (several per park, on the single sender of a ring with
// four idle receivers). This holds because a waiter's registration and the
// epoch it waits on are one read-modify-write of one word, which holds the
// credits too: a waiter counted when a notify bumps the epoch waits on the
// epoch before, so its futex wait returns, or it was already asleep and one
// such sleeper is woken. Credits that outlive their waiter could leave a
// later sleeper unwoken, so a leaving waiter takes one back even if it was
// not the one woken, and there are never more credits than waiters.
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
    // One read-modify-write registers the waiter and reads its epoch (see
    // above).
    std::uint64_t s = state_.fetch_add(kWaiter, std::memory_order_seq_cst);
#if !defined(__SANITIZE_THREAD__)
    // Orders the registration before the caller's re-check of the condition;
    // pairs with the fence in notify_*.
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    return Key{epoch_of(s)};
  }

  void cancel_wait() noexcept { leave(); }

  // Counts the caller as a poller until end_poll(); see above for what the
  // poller then owes.
  void begin_poll() noexcept { pollers_.fetch_add(1, std::memory_order_relaxed); }
  void end_poll() noexcept {
    pollers_.fetch_sub(1, std::memory_order_seq_cst);
    // Orders the count's drop before the caller's next look at the
    // condition; pairs with the fence in notify_*.
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }

  // Parks until notified or until the deadline. Returns false on timeout.
  // Spurious returns are possible; callers loop on their condition.
  bool wait(Key key, Deadline deadline) noexcept {
    bool in_time = park(key.epoch, deadline);
    leave();
#if !defined(__SANITIZE_THREAD__)
    // Orders the leave before the caller's look at the condition: a notify
    // that counted this waiter as bound to look again may have skipped its
    // wake-up for that. Pairs with the fence in notify_*.
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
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

  std::uint32_t waiters_for_testing() const noexcept { return waiters_of(state_.load()); }
  std::uint32_t credits_for_testing() const noexcept { return credits_of(state_.load()); }

 private:
  // The word: waiters in the low 24 bits, credits in the next 8, the epoch
  // in the high 32 (the futex word), where its wrap-around falls off the top.
  static constexpr std::uint64_t kWaiter = 1;
  static constexpr std::uint64_t kWaiterMask = (std::uint64_t{1} << 24) - 1;
  static constexpr int kCreditShift = 24;
  static constexpr std::uint64_t kCredit = std::uint64_t{1} << kCreditShift;
  static constexpr std::uint32_t kMaxCredits = 0xff;
  static constexpr std::uint64_t kCreditMask = std::uint64_t{kMaxCredits} << kCreditShift;
  static constexpr int kEpochShift = 32;
  static constexpr std::uint64_t kEpoch = std::uint64_t{1} << kEpochShift;

  static std::uint32_t waiters_of(std::uint64_t s) noexcept {
    return static_cast<std::uint32_t>(s & kWaiterMask);
  }
  static std::uint32_t credits_of(std::uint64_t s) noexcept {
    return static_cast<std::uint32_t>((s & kCreditMask) >> kCreditShift);
  }
  static std::uint32_t epoch_of(std::uint64_t s) noexcept {
    return static_cast<std::uint32_t>(s >> kEpochShift);
  }

  // A waiter leaves: one fewer, and one credit fewer if there is any, so
  // that no credit outlives the waiters it was counted for.
  void leave() noexcept {
    std::uint64_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      std::uint32_t waiters = waiters_of(s) - 1;
      std::uint32_t credits = credits_of(s);
      if (credits != 0) --credits;
      if (credits > waiters) credits = waiters;
      std::uint64_t next =
          (s & ~(kWaiterMask | kCreditMask)) | waiters | (std::uint64_t{credits} << kCreditShift);
      if (state_.compare_exchange_weak(s, next, std::memory_order_seq_cst,
                                       std::memory_order_relaxed)) {
        return;
      }
    }
  }

  void notify(int count) noexcept {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not model fences; a read-modify-write on the
    // word gives the same ordering in terms it understands.
    std::uint64_t s = state_.fetch_add(0, std::memory_order_seq_cst);
    if (waiters_of(s) == 0) return;
    if (count == 1 && pollers_.fetch_add(0, std::memory_order_seq_cst) != 0) return;
#else
    // Orders the caller's change of the condition before the waiter check;
    // pairs with the fence in prepare_wait. A fence and a plain load keep the
    // word's cache line shared while nobody waits.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::uint64_t s = state_.load(std::memory_order_relaxed);
    if (waiters_of(s) == 0) return;
    if (count == 1 && pollers_.load(std::memory_order_relaxed) != 0) return;
#endif
    for (;;) {
      std::uint32_t waiters = waiters_of(s);
      std::uint32_t credits = credits_of(s);
      if (waiters == 0) return;
      std::uint64_t next = s + kEpoch;
      if (count == 1) {
        // Every waiter is bound to look again already.
        if (credits >= waiters) return;
        // Past the most the word holds, a wake-up goes uncounted: fewer
        // credits only cost wake-ups.
        if (credits < kMaxCredits) next += kCredit;
      } else {
        // Every waiter now returns.
        std::uint32_t all = waiters < kMaxCredits ? waiters : kMaxCredits;
        next = (next & ~kCreditMask) | (std::uint64_t{all} << kCreditShift);
      }
      // A waiter that reads the new epoch (prepare_wait's read-modify-write)
      // sees what the notifier changed.
      if (state_.compare_exchange_weak(s, next, std::memory_order_seq_cst,
                                       std::memory_order_relaxed)) {
        break;
      }
    }
    // One clock read, on the path that makes a system call anyway.
    woke_at_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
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
    long rc = syscall(SYS_futex, futex_word(), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
                      tsp, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (rc == -1 && errno == ETIMEDOUT) return false;
    return deadline == kNoDeadline || Clock::now() < deadline;
  }

  void wake(int count) noexcept {
    syscall(SYS_futex, futex_word(), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr, 0);
  }

  // The epoch's half of the word.
  std::uint32_t* futex_word() noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return reinterpret_cast<std::uint32_t*>(&state_);
#else
    return reinterpret_cast<std::uint32_t*>(&state_) + 1;
#endif
  }
#else
  bool park(std::uint32_t expected, Deadline deadline) noexcept {
    std::unique_lock<std::mutex> lk(mutex_);
    while (epoch_of(state_.load(std::memory_order_acquire)) == expected) {
      if (deadline == kNoDeadline) {
        cv_.wait(lk);
      } else if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
        return epoch_of(state_.load(std::memory_order_acquire)) != expected;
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

  static_assert(sizeof(std::atomic<std::uint64_t>) == sizeof(std::uint64_t));
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
  std::atomic<std::uint64_t> state_{0};
  std::atomic<Clock::rep> woke_at_{0};
  // On a line of its own (64 bytes, the common line; wait_policy.h, whose
  // kCacheLine is the compiler's figure, includes this header): pollers
  // count in and out on every wait, and a notifier that finds no waiter,
  // its every-item path, must not fetch the line they wrote. It reads
  // pollers_ only when somebody sleeps.
  alignas(64) std::atomic<std::uint32_t> pollers_{0};
};

}  // namespace brask::engine
