// The method layer of both queue classes, PyAsyncQueue and WorkQueue.
//
// Both classes put one engine::AsyncQueue in front of Python and differ in
// their names, parameters, texts and error rules. How a method reaches its
// queue, and the decisions that every call of either class makes, are taken
// here, once, so that a fix lands in both:
//
//   admission  admit(), noargs_method(), args_method(): the C++ boundary,
//              then the arguments matched to the parameters, the instance
//              checked and borrowed, in that order, before a method converts
//              anything.
//   relay      hands_over_through_relay(): whether a queue's threads hand
//              the interpreter lock over through the queue's relay
//              (engine/relay.h): only where there is such a lock. Its users are lock_relay() and
//              what is built on it: the adapter's options (adapter_options()), a caller that
//              returns with the lock held (caller_keeps_lock()), and every wait (wait_unlocked()).
//   waits      wait_refusal(): whether a wait that only the queue's workers
//              can end may begin on this thread: not on the thread that runs
//              the exit handlers, and not in the child of a fork for a queue
//              whose workers were started before the fork (they are in the
//              parent). Each class raises a refusal by its own error rule.
//
// The instance struct of either class holds its `engine::AsyncQueue queue`
// and its `WorkerOrigin origin`; it names its class with `static inline
// ClassSlot type` (py_class.h) and `static constexpr const char* kName`, and
// has an `std::atomic<std::int64_t> borrow` member exactly when its methods
// take borrows (borrow.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <utility>

#include "engine/async_queue.h"
#include "engine/relay.h"
#include "engine/status.h"
#include "python/adapter.h"
#include "python/after_fork.h"
#include "python/arguments.h"
#include "python/borrow.h"
#include "python/boundary.h"
#include "python/convert.h"
#include "python/exit_gate.h"
#include "python/py_class.h"
#include "python/unlocked_wait.h"

namespace brask::py {

// ---- where the workers run ---------------------------------------------------------

// Whether a queue's workers were started in this process or before a fork
// of it, in the parent. Both instance structs hold one as `origin`.
class WorkerOrigin {
 public:
  // `started`: this process started the queue's workers already (WorkQueue
  // starts them before its instance exists).
  explicit WorkerOrigin(bool started) noexcept
      : generation_(started ? fork_generation() : kNever) {}
  WorkerOrigin(const WorkerOrigin&) = delete;
  WorkerOrigin& operator=(const WorkerOrigin&) = delete;

  void note_started() noexcept { generation_.store(fork_generation(), std::memory_order_relaxed); }

  // True in the child of a fork for a queue whose workers were started
  // before the fork: none of them is in this process.
  bool elsewhere() const noexcept {
    std::uint64_t g = generation_.load(std::memory_order_relaxed);
    return g != kNever && g != fork_generation();
  }

 private:
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
  // fork_generation() when the workers were started, kNever before. Atomic
  // so that a start and a wait on other threads need no interpreter lock to
  // agree on it; the value itself orders nothing.
  std::atomic<std::uint64_t> generation_;
};

// Whether a queue object whose workers' origin is `origin` may end its
// engine queue as it goes away. Not in the child of a fork for a queue whose
// workers were started before the fork: the state is also theirs, and a
// lock of it that one of the parent's threads held at the moment of the
// fork (a hand-over channel's, which its workers and pushers take for every
// item) stays held here for good, so that ending the state (the last
// sender's goodbye to the waiting receivers takes that lock) would wait for
// ever, at the latest when the interpreter exits. The state, and the
// object's memory that holds it, then stay as the fork left them: a copy of
// the parent's memory, which the process's end takes back.
inline bool may_end_queue(const WorkerOrigin& origin) noexcept { return !origin.elsewhere(); }

// Starts `queue`'s workers with start(queue) and notes that they run in
// this process. Returns what start returned.
template <class Start>
engine::Status start_workers(engine::AsyncQueue& queue, WorkerOrigin& origin, Start&& start) {
  const bool was_started = queue.is_started();
  engine::Status s = std::forward<Start>(start)(queue);
  // Even a start that failed part way may have left threads running here.
  if (!was_started && queue.is_started()) origin.note_started();
  return s;
}

// ---- relay ------------------------------------------------------------------------

// The one decision on the relay: whether the threads of `queue` hand the
// interpreter lock over through the queue's relay (engine/relay.h). The
// relay exists to spare the lock's own sleeping wait, so it is worth its
// polls only where there is such a lock: each class makes its queue with
// interpreter_lock() (interpreter_lock.h), asked of the interpreter then,
// and a queue made without one has a relay that stands aside.
inline bool hands_over_through_relay(const engine::AsyncQueue& queue) noexcept {
  return queue.relay()->active();
}

// The relay that the threads of `queue` hand the lock over through, or
// nullptr when they do not.
inline engine::Relay* lock_relay(engine::AsyncQueue& queue) noexcept {
  return hands_over_through_relay(queue) ? queue.relay().get() : nullptr;
}

// The options of `queue`'s adapters, with the relay they take the lock
// through (without one, an adapter that finds no interpreter lock takes no
// entry token either: adapter.h).
inline AdapterOptions adapter_options(engine::AsyncQueue& queue) {
  AdapterOptions options;
  if (hands_over_through_relay(queue)) options.relay = queue.relay();
  return options;
}

// After a call that did not wait: the caller keeps the interpreter lock and
// is likely to call again soon, so the queue's workers poll for the end of
// its run instead of sleeping in the lock.
inline void caller_keeps_lock(engine::AsyncQueue& queue) noexcept {
  if (engine::Relay* relay = lock_relay(queue)) relay->caller_holds(relay_party());
}

// Runs fn(hook) with the interpreter lock released (unlocked_wait.h),
// giving it up and taking it back through the queue's relay.
template <class Fn>
auto wait_unlocked(engine::AsyncQueue& queue, Fn&& fn)
    -> decltype(fn(std::declval<engine::WaitHook&>())) {
  return run_unlocked(lock_relay(queue), std::forward<Fn>(fn));
}

// ---- waits ------------------------------------------------------------------------

// What a wait waits for.
enum class Awaits : unsigned char {
  // Room for an item or a result: only a worker that calls the callable
  // makes either.
  progress,
  // The workers' end, or a notice of it: they end even once the exit
  // handlers run, since by then they drop what is left.
  workers_end,
};

enum class Refusal : unsigned char { none, exiting, forked };

// Whether a wait for `what` of the queue whose workers' origin is `origin`
// may begin on this thread (none), or why not. Cheap: a thread-local flag
// and a relaxed load or two.
inline Refusal wait_refusal(const WorkerOrigin& origin, Awaits what) noexcept {
  if (what == Awaits::progress && exiting_on_this_thread()) return Refusal::exiting;
  if (origin.elsewhere()) return Refusal::forked;
  return Refusal::none;
}

// ---- admission --------------------------------------------------------------------

enum class Access { shared, exclusive };

template <class Object>
concept Borrowed = requires(Object& o) {
  { o.borrow } -> std::same_as<std::atomic<std::int64_t>&>;
};

// What every method does once its arguments are matched, before it converts
// them: checks that `self` is an instance of the class and, where the class
// takes borrows, borrows it. Returns the instance, or nullptr with the
// exception set.
template <class Object>
Object* admit(PyObject* self, Borrow& borrow, Access access) {
  if (!check_instance(self, Object::type, Object::kName)) return nullptr;
  auto* q = reinterpret_cast<Object*>(self);
  if constexpr (Borrowed<Object>) {
    // The instance itself goes with its state: where there is no interpreter
    // lock the borrow holds the instance's own for as long as the call runs
    // (borrow.h).
    bool ok = access == Access::shared ? borrow.shared(q->borrow, self)
                                       : borrow.exclusive(q->borrow, self);
    if (!ok) return nullptr;
  } else {
    (void)borrow;
    (void)access;
  }
  return q;
}

// A method without parameters, or one whose parameters the caller has
// matched: admit (shared), then fn(instance) under the C++ boundary.
template <class Object, class Fn>
PyObject* noargs_method(PyObject* self, Fn&& fn) {
  return guarded_call([&]() -> PyObject* {
    Borrow borrow;
    Object* q = admit<Object>(self, borrow, Access::shared);
    if (q == nullptr) return nullptr;
    return fn(*q);
  });
}

// A method with parameters: match, admit, then fn(instance, parsed), where
// fn converts its arguments in parameter order.
template <class Object, class Fn>
PyObject* args_method(PyObject* self, PyObject* args, PyObject* kwargs, const Signature& sig,
                      Access access, Fn&& fn) {
  return guarded_call([&]() -> PyObject* {
    Parsed parsed;
    if (!parse_arguments(sig, args, kwargs, parsed)) return nullptr;
    Borrow borrow;
    Object* q = admit<Object>(self, borrow, access);
    if (q == nullptr) return nullptr;
    return fn(*q, parsed);
  });
}

}  // namespace brask::py
