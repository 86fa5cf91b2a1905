// Owning references to Python objects, and the one rule that governs their
// release.
//
// Ref owns one strong reference: construct it with Ref::steal() from a call
// that returns a new reference, or Ref::borrow() to take a new one, so that
// ownership is visible at every construction site. Borrowed references are
// plain PyObject*.
//
// Once the interpreter has begun to exit (see exit_gate.h), a Ref that goes
// out of scope leaves its object to the dying process instead of touching
// the interpreter: the frame may be unwinding on a thread that the
// interpreter is ending (pthread_exit), without the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <utility>

namespace brask::py {

namespace detail {
// Set once the interpreter has started to exit (exit_gate.cpp). Trivially
// destructible on purpose: detached threads read it while the process runs
// its static destructors.
extern std::atomic<bool> g_interpreter_closing;
}  // namespace detail

// True once the interpreter has started to exit. One relaxed load, inline:
// every Ref that goes asks, several times per item.
inline bool interpreter_closing() noexcept {
  return detail::g_interpreter_closing.load(std::memory_order_relaxed);
}

class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  void reset() noexcept {
    PyObject* p = std::exchange(p_, nullptr);
    if (p != nullptr && !interpreter_closing()) Py_DECREF(p);
  }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// A new reference to None, for a call's return.
inline PyObject* new_none() noexcept {
  Py_INCREF(Py_None);
  return Py_None;
}

}  // namespace brask::py
