// Guarded<T>: one value and the one mutex that protects it.
//
// Every field of the queue is a shared handle on one of these, so worker
// threads can keep the pieces they use alive after the queue object is gone.
// A lock that is released while an exception unwinds through its holder marks
// the value poisoned: the value may be half-updated, so every later lock
// fails with InternalError instead of handing it out.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/event_count.h"
#include "engine/small_mutex.h"
#include "engine/status.h"

namespace brask::engine {

template <class T, class Mutex = SmallMutex>
class Guarded {
 public:
  class Locked {
   public:
    Locked(Locked&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)),
          lock_(std::move(o.lock_)),
          uncaught_(o.uncaught_) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() {
      if (owner_ != nullptr && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
    }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class Guarded;
    Locked(Guarded* owner, std::unique_lock<Mutex> lock)
        : owner_(owner), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<Mutex> lock_;
    int uncaught_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() {
    std::unique_lock<Mutex> lk(mutex_);
    return admit(std::move(lk));
  }

  std::optional<Locked> try_lock() {
    std::unique_lock<Mutex> lk(mutex_, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    return admit(std::move(lk));
  }

  std::optional<Locked> try_lock_until(Deadline deadline) {
    if (deadline == kNoDeadline) return lock();
    std::unique_lock<Mutex> lk(mutex_, std::defer_lock);
    if (!lk.try_lock_until(deadline)) return std::nullopt;
    return admit(std::move(lk));
  }

  // Runs fn on the value under the lock and returns what fn returns. The
  // poisoning is done in a handler here, which costs nothing unless fn
  // throws (Locked's bookkeeping costs two thread-local lookups per lock).
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::unique_lock<Mutex> lk(mutex_);
    check_poison();
    try {
      return std::forward<Fn>(fn)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // As with(), if the lock is free at once; returns false (without running
  // fn) if it is not.
  template <class Fn>
  bool try_with(Fn&& fn) {
    std::unique_lock<Mutex> lk(mutex_, std::try_to_lock);
    if (!lk.owns_lock()) return false;
    check_poison();
    try {
      std::forward<Fn>(fn)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

 private:
  void check_poison() const {
    if (poisoned_) throw InternalError("a queue lock was poisoned by an earlier failure");
  }
  Locked admit(std::unique_lock<Mutex> lk) {
    check_poison();
    return Locked(this, std::move(lk));
  }

  // Protected by mutex_: value_, poisoned_.
  Mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

template <class T, class Mutex = SmallMutex>
using Shared = std::shared_ptr<Guarded<T, Mutex>>;

template <class T, class Mutex = SmallMutex, class... Args>
Shared<T, Mutex> make_shared_guarded(Args&&... args) {
  return std::make_shared<Guarded<T, Mutex>>(std::forward<Args>(args)...);
}

// A counter behind its own mutex. Changes are by one and wrap modulo 2^64.
// Nothing done under this lock can throw, so it cannot be left half-updated;
// it skips Guarded's unwinding bookkeeping, which is measurable at three
// changes per item.
// Each on a line of its own: the producer raises total_pushed while the
// workers change the others, and two counters on one line made each side's
// change cost the other a cache miss.
class alignas(detail::kCacheLine) Counter {
 public:
  using Value = unsigned long long;

  Counter() = default;
  Value get() {
    std::lock_guard<SmallMutex> lk(mutex_);
    return value_;
  }
  Value increment() {
    std::lock_guard<SmallMutex> lk(mutex_);
    return ++value_;
  }
  Value decrement() {
    std::lock_guard<SmallMutex> lk(mutex_);
    return --value_;
  }

 private:
  // Protected by mutex_: value_.
  SmallMutex mutex_;
  Value value_ = 0;
};

using SharedCounter = std::shared_ptr<Counter>;

}  // namespace brask::engine
