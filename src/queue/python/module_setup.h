// The steps that every module of the package takes in its execution step.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brask::py {

// TypeError "'{type}' object is not an instance of 'module'" unless `obj` is
// a module. Returns 0, or -1 with the exception set.
int check_module(PyObject* obj);

// Sets the module attribute `name` to `value` and appends `name` to the
// module's __all__ (created if missing; TypeError if it is not a list).
// Returns 0, or -1 with the exception set. `value` nullptr means that
// creating it failed with the exception set.
int add_public(PyObject* module, const char* name, PyObject* value);

}  // namespace brask::py
