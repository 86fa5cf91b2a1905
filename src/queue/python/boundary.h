// The boundary where the interpreter enters this extension.
//
// Every method, getter, repr and module step runs inside guarded_call():
// the one place where C++ exceptions become Python exceptions. Nothing
// thrown inside gets past it, except the forced unwind with which the
// interpreter ends a thread during its own exit (that one must reach the
// thread's start to be sound).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "engine/status.h"

namespace brask::py {

// Inside a catch handler for a C++ exception: sets the Python exception that
// stands for it (MemoryError for std::bad_alloc, the internal-failure type
// for anything else).
void raise_current_exception() noexcept;

template <class Fn>
PyObject* guarded_call(Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    if (engine::caught_forced_unwind()) throw;
    raise_current_exception();
  }
  return nullptr;
}

// Same boundary for slots that return an int (-1 on failure).
template <class Fn>
int guarded_call_int(Fn&& fn) {
  PyObject* r = guarded_call([&]() -> PyObject* {
    if (std::forward<Fn>(fn)() < 0) return nullptr;
    Py_INCREF(Py_None);
    return Py_None;
  });
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

}  // namespace brask::py
