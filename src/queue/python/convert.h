// Arguments converted to C++ values, with the interpreter's messages.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "engine/bytes.h"

namespace brask::py {

// Each returns false with the exception set; TypeErrors carry the
// "argument '{name}': " prefix.
bool convert_bytes(PyObject* obj, const char* name, engine::Bytes* out);
bool convert_u8(PyObject* obj, const char* name, std::uint8_t* out);
bool convert_u64(PyObject* obj, const char* name, std::uint64_t* out);
// Truth value, as `if obj:` would see it.
bool convert_bool(PyObject* obj, bool* out);

// TypeError "'{type}' object is not an instance of '{wanted}'" unless `obj`
// is an instance of `type`.
bool check_instance_slow(PyObject* obj, PyTypeObject* type, const char* wanted);
// Inline for the exact class, which is every call but a wrong one: it runs
// two or three times per item.
inline bool check_instance(PyObject* obj, PyTypeObject* type, const char* wanted) {
  return Py_TYPE(obj) == type || check_instance_slow(obj, type, wanted);
}

}  // namespace brask::py
