#include "python/unlocked_wait.h"

#include <pthread.h>

#include <chrono>
#include <type_traits>

namespace brask::py {
namespace {

template <class Thread>
engine::Relay::Party as_party(Thread t) noexcept {
  if constexpr (std::is_pointer_v<Thread>) {
    return reinterpret_cast<engine::Relay::Party>(t);
  } else {
    return static_cast<engine::Relay::Party>(t);
  }
}

}  // namespace

// The thread's own handle: unique among live threads and never zero, and
// read without the dynamic loader's thread-local look-up that a
// thread_local in a module loaded at run time costs on every call.
engine::Relay::Party relay_party() noexcept { return as_party(pthread_self()); }

engine::Clock::duration SignalCheckingHook::slice() const noexcept {
  // Signal handlers run at least this often during a wait.
  return std::chrono::milliseconds(50);
}

bool SignalCheckingHook::keep_waiting() {
  PyEval_RestoreThread(ts_);
  int rc = PyErr_CheckSignals();
  ts_ = PyEval_SaveThread();
  return rc == 0;
}

}  // namespace brask::py
