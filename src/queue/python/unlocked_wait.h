// Native waits with the interpreter lock released.
//
// A wait gives the lock up for its whole length, so that the workers and the
// program's other threads go on, and comes back for it between slices to
// run the signal handlers, so that Ctrl-C ends it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <optional>
#include <utility>

#include "engine/async_queue.h"
#include "engine/relay.h"
#include "engine/status.h"

namespace brask::py {

// Between slices of a native wait: briefly retakes the interpreter lock and
// runs the signal handlers. A handler that raises ends the wait.
class SignalCheckingHook final : public engine::WaitHook {
 public:
  explicit SignalCheckingHook(PyThreadState* ts) noexcept : ts_(ts) {}
  engine::Clock::duration slice() const noexcept override;
  bool keep_waiting() override;
  PyThreadState* thread_state() const noexcept { return ts_; }

 private:
  PyThreadState* ts_;
};

// This thread's identity as a party of a relay.
engine::Relay::Party relay_party() noexcept;

// Runs fn(hook) with the interpreter lock released and retakes it after,
// whatever fn does (exceptions are carried across the retake). A queue's
// relay, when given, learns that this thread gives the lock up and takes it
// back (engine/relay.h).
template <class Fn>
auto run_unlocked(engine::Relay* relay, Fn&& fn)
    -> decltype(fn(std::declval<engine::WaitHook&>())) {
  using R = decltype(fn(std::declval<engine::WaitHook&>()));
  engine::Relay::Party me = relay_party();
  SignalCheckingHook hook(PyEval_SaveThread());
  if (relay != nullptr) relay->caller_released(me);
  std::optional<R> result;
  std::exception_ptr error;
  try {
    result.emplace(std::forward<Fn>(fn)(hook));
  } catch (...) {
    if (engine::caught_forced_unwind()) throw;
    error = std::current_exception();
  }
  engine::Relay::Missed missed =
      relay != nullptr ? relay->caller_wants(me) : engine::Relay::Missed{};
  PyEval_RestoreThread(hook.thread_state());
  if (relay != nullptr) relay->caller_took(me, missed);
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

template <class Fn>
auto run_unlocked(engine::Relay& relay, Fn&& fn)
    -> decltype(fn(std::declval<engine::WaitHook&>())) {
  return run_unlocked(&relay, std::forward<Fn>(fn));
}

template <class Fn>
auto run_unlocked(Fn&& fn) -> decltype(fn(std::declval<engine::WaitHook&>())) {
  return run_unlocked(static_cast<engine::Relay*>(nullptr), std::forward<Fn>(fn));
}

}  // namespace brask::py
