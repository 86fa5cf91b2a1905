// The borrow state of one instance: which calls use it at the moment.
//
// A method that changes what the others rely on (a start) holds its
// instance exclusively; every other holds it shared, for as long as it runs
// (a wait included). A call that conflicts fails at once with RuntimeError
// instead of waiting: a wait there could be for the caller's own thread.
//
// Where conflicts can happen. With the interpreter lock, the calls of
// Python threads run one at a time, and one call meets another's borrow only
// where that one has given the lock up: inside a wait (a push for room, a
// get_blocking), or inside Python code that it runs (an __index__ of an
// argument). A free-threaded interpreter runs them at once, and a start
// would collide with every push that happens to run beside it. So there a
// borrow of an instance also holds the instance's own lock (a critical
// section) for as long as the call runs, which the interpreter itself lets
// go whenever the thread detaches from it (every wait does) and retakes
// after, as it does with the interpreter lock: the calls of one instance
// again run one at a time and meet each other's borrows exactly where they
// met them before.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

namespace brask::py {

// The instance's own lock, held by the calls of Python threads while they
// run (see above). Nothing where the interpreter has a global lock; it
// already keeps the calls apart.
class InstanceTurn {
 public:
  InstanceTurn() noexcept = default;
  InstanceTurn(const InstanceTurn&) = delete;
  InstanceTurn& operator=(const InstanceTurn&) = delete;
  ~InstanceTurn() { end(); }

#if defined(Py_GIL_DISABLED)
  // Takes the lock of `owner`, unless a call of this thread that is still
  // running already holds it (a call made by Python code that a call of the
  // same instance runs: its lock is not one to wait for). Call once.
  void begin(PyObject* owner) noexcept;
  void end() noexcept;

 private:
  PyCriticalSection section_;
  PyObject* owner_ = nullptr;      // set while this turn holds the lock
  InstanceTurn* outer_ = nullptr;  // the turn this thread held before
  bool begun_ = false;
#else
  void begin(PyObject*) noexcept {}
  void end() noexcept {}
#endif
};

// The borrow state of one instance: 0 free, k > 0 shared by k calls, -1 held
// exclusively. Only atomics, so releasing is safe on any unwinding path.
class Borrow {
 public:
  Borrow() noexcept = default;
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() { release(); }

  // Each returns false with RuntimeError set on conflict. `owner`, when
  // given, is the instance whose state it is: the borrow then also takes
  // the instance's turn (InstanceTurn) first, for as long as it lasts.
  bool shared(std::atomic<std::int64_t>& state, PyObject* owner = nullptr) noexcept;
  bool exclusive(std::atomic<std::int64_t>& state, PyObject* owner = nullptr) noexcept;
  void release() noexcept;

 private:
  InstanceTurn turn_;
  std::atomic<std::int64_t>* state_ = nullptr;
  bool exclusive_ = false;
};

// Inline: every method call takes a borrow and lets it go, and where the
// interpreter has a lock each of the two is one atomic operation, which a
// function call around it cost as much again.
inline bool Borrow::shared(std::atomic<std::int64_t>& state, PyObject* owner) noexcept {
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

inline bool Borrow::exclusive(std::atomic<std::int64_t>& state, PyObject* owner) noexcept {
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

inline void Borrow::release() noexcept {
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
