#include "python/borrow.h"

namespace brask::py {

#if defined(Py_GIL_DISABLED)
namespace {

// The innermost turn this thread holds: calls nest only through Python code
// that a call runs, so the chain is as short as that nesting. Constant-
// initialised and trivially destructible, as thread-local state here must be.
constinit thread_local InstanceTurn* t_innermost = nullptr;

}  // namespace

void InstanceTurn::begin(PyObject* owner) noexcept {
  // The interpreter's critical sections do not nest on one object: the
  // inner one would wait for the outer one of its own thread.
  for (InstanceTurn* t = t_innermost; t != nullptr; t = t->outer_) {
    if (t->owner_ == owner) return;
  }
  PyCriticalSection_Begin(&section_, owner);
  owner_ = owner;
  outer_ = t_innermost;
  t_innermost = this;
  begun_ = true;
}

void InstanceTurn::end() noexcept {
  if (!begun_) return;
  begun_ = false;
  t_innermost = outer_;
  // A thread that the interpreter ends as it tries to come back from a wait
  // during its exit unwinds without a thread state: its section was let go
  // when it left, and the interpreter has no state left to end it with.
  if (PyThreadState_GetUnchecked() == nullptr) return;
  PyCriticalSection_End(&section_);
}
#endif

bool Borrow::shared(std::atomic<std::int64_t>& state, PyObject* owner) noexcept {
  if (owner != nullptr) turn_.begin(owner);
  std::int64_t v = state.load(std::memory_order_relaxed);
  for (;;) {
    if (v == -1) {
      turn_.end();
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return false;
    }
    // acquire: pairs with the release that ended an exclusive borrow.
    if (state.compare_exchange_weak(v, v + 1, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      state_ = &state;
      exclusive_ = false;
      return true;
    }
  }
}

bool Borrow::exclusive(std::atomic<std::int64_t>& state, PyObject* owner) noexcept {
  if (owner != nullptr) turn_.begin(owner);
  std::int64_t expected = 0;
  if (!state.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
    turn_.end();
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  state_ = &state;
  exclusive_ = true;
  return true;
}

void Borrow::release() noexcept {
  if (state_ != nullptr) {
    if (exclusive_) {
      state_->store(0, std::memory_order_release);
    } else {
      state_->fetch_sub(1, std::memory_order_release);
    }
    state_ = nullptr;
  }
  turn_.end();
}

}  // namespace brask::py
