// The execution step that every module of the package takes, and its
// definition.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>

namespace brask::py {

inline PyObject* as_object(PyTypeObject* type) { return reinterpret_cast<PyObject*>(type); }

// One public name of a module, and how to make its value (a new or borrowed
// reference, as add_public takes it; nullptr with the exception set).
struct PublicName {
  const char* name;
  PyObject* (*make)();
};

// The execution step: refuses any interpreter but the main one, checks that
// `module` is a module, adds each public name in order, and installs the
// process's exit gate and after-fork reset. Returns 0, or -1 with the
// exception set.
int exec_module(PyObject* module, std::initializer_list<PublicName> names);

// The slots of a module whose creation is the interpreter's and whose
// execution is `Exec` (one exec_module call). Where the headers know of
// Py_mod_gil (3.13 on, outside the limited API), the module says that it
// needs no interpreter lock; without the slot, a free-threaded CPython turns
// the lock back on for the whole process when it imports the module.
template <int (*Exec)(PyObject*)>
inline PyModuleDef_Slot exec_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(Exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The definition of such a module.
PyModuleDef module_definition(const char* name, const char* doc, PyModuleDef_Slot* slots);

// TypeError "'{type}' object is not an instance of 'module'" unless `obj` is
// a module. Returns 0, or -1 with the exception set.
int check_module(PyObject* obj);

// Sets the module attribute `name` to `value` and appends `name` to the
// module's __all__ (created if missing; TypeError if it is not a list).
// Returns 0, or -1 with the exception set. `value` nullptr means that
// creating it failed with the exception set.
int add_public(PyObject* module, const char* name, PyObject* value);

}  // namespace brask::py
