// The abi3 build of a module refuses to load into a free-threaded CPython.
//
// Its objects have another layout there (a thread id and two reference
// counts before the type), so the limited API's inline reference counting
// of 3.8, which this build compiles in, would write into the wrong fields:
// the module would run with corrupted objects rather than fail. pip never
// installs the abi3 wheel on such an interpreter, but the interpreter still
// imports .abi3.so files, so a copied folder or a PYTHONPATH shared with
// another interpreter gets this far; it is told which build to install.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brask::module {

// True, with ImportError set, on a free-threaded CPython. Uses only calls
// into the interpreter, never a macro that reads an object's fields, since
// those fields are where this build cannot find them.
inline bool refuse_free_threaded(const char* name) {
#ifdef Py_LIMITED_API
  // "t" in sys.abiflags marks a free-threaded build, whatever PYTHON_GIL says.
  PyObject* flags = PySys_GetObject("abiflags");  // borrowed; nullptr if absent
  if (flags == nullptr) return false;
  Py_ssize_t at = PyUnicode_FindChar(flags, 't', 0, PY_SSIZE_T_MAX, 1);
  if (at == -2) {
    PyErr_Clear();
    return false;
  }
  if (at >= 0) {
    PyErr_Format(PyExc_ImportError,
                 "%s is the abi3 build, for CPython with the interpreter lock, and cannot run on "
                 "a free-threaded CPython: install brask_queue with this interpreter's pip, which "
                 "builds the free-threaded extension",
                 name);
    return true;
  }
#else
  (void)name;
#endif
  return false;
}

}  // namespace brask::module
