// EntryToken: which worker thread asks for the outer lock (the interpreter
// lock) next, when several want it for short calls.
//
// The problem
//   Several worker threads that all queue up for the interpreter lock on
//   tiny items hand it around once per item, each hand-over a wake-up on
//   another core: four workers then run far slower than one. So worker
//   threads take the token before they ask for the lock, and keep it across
//   items while they have work; the others park on the token and cost
//   nothing.
//
// Long calls
//   A holder may stay inside one call for a long time while the call has
//   released the lock (I/O, hashing, compression): then the lock is free and
//   running the other workers' calls at the same time is the point of having
//   several. So
//     * a waiter that sees the holder inside one call for kPatience goes
//       ahead without the token. It looks exactly when the holder's current
//       call passes kPatience if the holder's calls are often that long
//       (from the holder's running estimate), and every kRecheck otherwise,
//       so that waiting behind short calls costs few wake-ups;
//     * a thread whose own queue's calls are long (CallLengths) does not take
//       the token at all: queueing behind it would only delay a call that
//       runs in parallel anyway.
//   A holder also gives the token up after kHoldBudget, so that the workers
//   of other queues get their turn.
//
// Scope
//   The token is process-wide on purpose: every queue's workers compete for
//   the one interpreter lock of the process, and the convoy the token
//   prevents forms among all of them. The estimate of call lengths is per
//   queue (one CallLengths per worker function): one queue's long calls say
//   nothing about another's, and must not make its workers skip the token.
//
// State
//   Constant-initialised and trivially destructible: no thread ever runs an
//   initialiser for it (a fork during a lazy initialisation would leave the
//   child's copy half made), and detached threads may use it until the
//   process ends. reset() is for the child of a fork, where no holder exists.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "engine/event_count.h"

namespace brask::engine {

inline std::int64_t steady_now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A running estimate of how long one queue's calls take.
class CallLengths {
 public:
  void record(std::int64_t ns) noexcept {
    // An exponential average over about the last eight calls: one odd call
    // moves it little, a change of workload within a few calls.
    std::int64_t old = typical_ns_.load(std::memory_order_relaxed);
    typical_ns_.store(old + (ns - old) / 8, std::memory_order_relaxed);
  }
  std::int64_t typical_ns() const noexcept { return typical_ns_.load(std::memory_order_relaxed); }

 private:
  // Updated by every worker thread of the queue without a lock: a lost
  // update only delays the estimate by a call.
  std::atomic<std::int64_t> typical_ns_{0};
};

class EntryToken {
 public:
  static constexpr std::chrono::nanoseconds kPatience = std::chrono::microseconds(100);
  static constexpr std::chrono::nanoseconds kHoldBudget = std::chrono::milliseconds(2);
  static constexpr std::chrono::nanoseconds kRecheck = std::chrono::microseconds(500);

  constexpr EntryToken() noexcept = default;
  EntryToken(const EntryToken&) = delete;
  EntryToken& operator=(const EntryToken&) = delete;

  // The process's token.
  static EntryToken& process() noexcept;

  // True when the caller now holds the token; false when it should go ahead
  // without it (the holder is inside a long call).
  bool acquire() noexcept;
  void release() noexcept;

  // A call start that the holder did not time (nobody was waiting: see
  // TokenTurn). A waiter counts such a call from the moment it first sees it.
  static constexpr std::int64_t kStartUntimed = -1;

  // The holder's call starts (with the outer lock held) at `at_ns`, or at an
  // untimed moment, or ends. `typical_ns` is the holder's estimate of its
  // calls, for the waiters' timing.
  void call_started(std::int64_t at_ns, std::int64_t typical_ns) noexcept {
    holder_typical_ns_.store(typical_ns, std::memory_order_relaxed);
    call_started_ns_.store(at_ns, std::memory_order_relaxed);
  }
  void call_ended() noexcept { call_started_ns_.store(0, std::memory_order_relaxed); }

  bool held_past_budget(std::int64_t now_ns) const noexcept {
    return now_ns - taken_at_ns_.load(std::memory_order_relaxed) >= kHoldBudget.count();
  }

  // Threads waiting for the token now (the holder times its calls while
  // there are any).
  std::uint32_t waiters() const noexcept { return waiters_.load(std::memory_order_relaxed); }
  // Observer, for tests.
  bool held() const noexcept { return held_.load(std::memory_order_acquire); }

  void reset() noexcept {
    held_.store(false, std::memory_order_relaxed);
    call_started_ns_.store(0, std::memory_order_relaxed);
    waiters_.store(0, std::memory_order_relaxed);
  }

 private:
  bool try_take() noexcept;
  // When a waiter should look at the holder next, given what it sees now.
  std::int64_t next_look_ns(std::int64_t now_ns, std::int64_t started_ns) const noexcept;

  std::atomic<bool> held_{false};
  std::atomic<std::int64_t> call_started_ns_{0};  // 0: the holder is not inside a call
  std::atomic<std::int64_t> holder_typical_ns_{0};
  std::atomic<std::int64_t> taken_at_ns_{0};
  std::atomic<std::uint32_t> waiters_{0};
  EventCount changed_;
};

// One worker thread's use of the token, kept in thread-local storage
// (trivially destructible, like the token).
//
// The clock is read around a call only when somebody needs the reading: on
// one call in kTimeEvery, for the queue's estimate of its call lengths, and on
// every call while other threads wait for the token, for their patience and
// for the hold budget, which only matters to them. A clock read costs about
// 30 ns here, and two per item were a good share of what a tiny item costs.
class TokenTurn {
 public:
  static constexpr unsigned kTimeEvery = 8;

  // Before asking for the outer lock: takes the token unless this queue's
  // calls are long.
  void before_entry(EntryToken& token, const CallLengths& lengths) noexcept {
    if (!holds_ && lengths.typical_ns() < EntryToken::kPatience.count()) {
      holds_ = token.acquire();
    }
  }
  // With the outer lock held, just before the call.
  void call_starts(EntryToken& token, const CallLengths& lengths) noexcept {
    timed_ = ++calls_ % kTimeEvery == 0 || (holds_ && token.waiters() != 0);
    started_ns_ = timed_ ? steady_now_ns() : EntryToken::kStartUntimed;
    if (holds_) token.call_started(started_ns_, lengths.typical_ns());
  }
  // After the call, with the outer lock given back.
  void call_ended(EntryToken& token, CallLengths& lengths) noexcept {
    std::int64_t now = timed_ ? steady_now_ns() : 0;
    if (timed_) lengths.record(now - started_ns_);
    if (!holds_) return;
    token.call_ended();
    if (timed_ && token.held_past_budget(now)) give_up(token);
  }
  // The thread is about to wait for work: others may go.
  void give_up(EntryToken& token) noexcept {
    if (!holds_) return;
    holds_ = false;
    token.release();
  }
  bool holds() const noexcept { return holds_; }

 private:
  bool holds_ = false;
  bool timed_ = false;
  unsigned calls_ = 0;
  std::int64_t started_ns_ = 0;
};

}  // namespace brask::engine
