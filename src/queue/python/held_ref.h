// A reference that may be dropped on any thread.
//
// What a worker thread holds (its callable, the exception riding on a result
// record) is let go wherever its last owner happens to be: a Python thread
// that holds the interpreter lock, or a worker thread that does not. Once
// the interpreter exits, the object is left to the dying process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "python/py_ref.h"

namespace brask::py {

// Drops one reference from a thread that may or may not hold the interpreter
// lock (Ensure nests).
void release_anywhere(PyObject* obj);

class HeldRef {
 public:
  explicit HeldRef(Ref obj) noexcept : obj_(obj.release()) {}
  HeldRef(const HeldRef&) = delete;
  HeldRef& operator=(const HeldRef&) = delete;
  ~HeldRef() { release_anywhere(obj_); }

  PyObject* get() const noexcept { return obj_; }
  // Hands the reference over; call with the interpreter lock held.
  Ref take() noexcept { return Ref::steal(std::exchange(obj_, nullptr)); }

 private:
  PyObject* obj_;
};

}  // namespace brask::py
