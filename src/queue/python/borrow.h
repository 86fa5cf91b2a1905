// The borrow state of one instance: which calls use it at the moment.
//
// A method that changes what the others rely on (a start) holds its
// instance exclusively; every other holds it shared, for as long as it runs
// (a wait included). A call that conflicts fails at once with RuntimeError
// instead of waiting: a wait there could be for the caller's own thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

namespace brask::py {

// The borrow state of one instance: 0 free, k > 0 shared by k calls, -1 held
// exclusively. Only atomics, so releasing is safe on any unwinding path.
class Borrow {
 public:
  Borrow() noexcept = default;
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() { release(); }

  // Each returns false with RuntimeError set on conflict.
  bool shared(std::atomic<std::int64_t>& state) noexcept;
  bool exclusive(std::atomic<std::int64_t>& state) noexcept;
  void release() noexcept;

 private:
  std::atomic<std::int64_t>* state_ = nullptr;
  bool exclusive_ = false;
};

}  // namespace brask::py
