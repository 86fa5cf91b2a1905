#include "python/unlocked_wait.h"

#include <chrono>

namespace brask::py {

engine::Relay::Party relay_party() noexcept {
  static thread_local char me;
  return reinterpret_cast<engine::Relay::Party>(&me);
}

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
