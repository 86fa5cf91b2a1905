/*
 * Converts Python arguments to C++ values and writes the output once every check has passed. The
 * integer converters share a path: as_index() obtains an int, the C API reads its value, and
 * prefix_type_error() adds the argument's name to a TypeError raised on the way.
 */
#include "python/convert.h"

#include <string>
#include <string_view>

#include "python/py_ref.h"
#include "python/py_text.h"

namespace brask::py {

namespace {

// Replaces a pending exception whose type is exactly TypeError by
// TypeError("argument '{name}': {str(old)}") that keeps old.__cause__.
// Other exceptions stay as they are.
void prefix_type_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* t = nullptr;
  PyObject* v = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  if (t != PyExc_TypeError) {  // a subclass: not ours to rename
    PyErr_Restore(t, v, tb);
    return;
  }
  // A fetched value may not be an exception instance yet; reading its text and cause needs one.
  PyErr_NormalizeException(&t, &v, &tb);
  Ref type = Ref::steal(t);
  Ref old = Ref::steal(v);
  Ref trace = Ref::steal(tb);
  Ref text = Ref::steal(PyObject_Str(old.get()));
  // The fetch took the old error out, so an early return here leaves the newer failure pending
  // instead.
  if (!text) return;
  Ref msg = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!msg) return;
  Ref fresh = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, msg.get(), nullptr));
  if (!fresh) return;
  if (PyObject* cause = PyException_GetCause(old.get())) {
    PyException_SetCause(fresh.get(), cause);  // steals
  }
  PyErr_SetObject(PyExc_TypeError, fresh.get());
}

// An int, or the result of __index__; nullptr with the exception set.
Ref as_index(PyObject* obj, const char* name) {
  // A bool passes here too, as a subclass of int: True converts to 1.
  if (PyLong_Check(obj)) return Ref::borrow(obj);
  Ref idx = Ref::steal(PyNumber_Index(obj));
  if (!idx) prefix_type_error(name);
  return idx;
}

}  // namespace

bool convert_bytes(PyObject* obj, const char* name, engine::Bytes* out) {
  if (!PyBytes_Check(obj)) {
    std::string msg = std::string("argument '") + name + "': ";
    if (obj == Py_None) {
      msg += "'None' is not an instance of 'bytes'";
    } else {
      msg += "'" + type_qualname(obj) + "' object is not an instance of 'bytes'";
    }
    raise_text(PyExc_TypeError, msg);
    return false;
  }
  std::string_view data;
  if (!bytes_view(obj, &data)) return false;
  out->assign(data.data(), data.size());
  return true;
}

bool convert_u8(PyObject* obj, const char* name, std::uint8_t* out) {
  Ref idx = as_index(obj, name);
  if (!idx) return false;
  long v = PyLong_AsLong(idx.get());
  // -1 is also a value the caller may have passed, so the pending error tells the two apart; a
  // real -1 goes on to the range check.
  if (v == -1 && PyErr_Occurred()) {
    prefix_type_error(name);
    return false;
  }
  // 255 passes and 256 raises OverflowError, which carries no argument name.
  if (v < 0 || v > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  *out = static_cast<std::uint8_t>(v);
  return true;
}

bool convert_u64(PyObject* obj, const char* name, std::uint64_t* out) {
  Ref idx = as_index(obj, name);
  if (!idx) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  // All ones is both the error mark and the valid value 2**64 - 1. Negative or larger ints raise
  // OverflowError, which the prefixing leaves alone.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_type_error(name);
    return false;
  }
  *out = static_cast<std::uint64_t>(v);
  return true;
}

bool convert_bool(PyObject* obj, bool* out) {
  int v = PyObject_IsTrue(obj);
  if (v < 0) return false;
  *out = v != 0;
  return true;
}

// Takes over when the exact class did not match, so an instance of a subclass still passes here.
bool check_instance_slow(PyObject* obj, PyTypeObject* type, const char* wanted) {
  if (PyObject_TypeCheck(obj, type)) return true;
  raise_text(PyExc_TypeError,
             "'" + type_qualname(obj) + "' object is not an instance of '" + wanted + "'");
  return false;
}

}  // namespace brask::py
