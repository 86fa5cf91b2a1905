#include "python/result_bytes.h"

#include <exception>
#include <string_view>
#include <utility>

#include "engine/status.h"
#include "python/exception_text.h"
#include "python/py_ref.h"
#include "python/py_text.h"

namespace brask::py {
namespace {

// A sequence that is not a str, whose items are all integers 0..255. False
// with the exception set when an item is not an integer; false without one
// when an item is out of range.
bool sequence_of_byte_values(PyObject* obj, engine::Bytes* out) {
  Ref it = Ref::steal(PyObject_GetIter(obj));
  if (!it) return false;
  engine::Bytes buf;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) return false;
      break;
    }
    Ref idx = PyLong_Check(item.get()) ? std::move(item) : Ref::steal(PyNumber_Index(item.get()));
    if (!idx) return false;
    long v = PyLong_AsLong(idx.get());
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < 0 || v > 255) return false;
    buf.push_back(static_cast<char>(static_cast<unsigned char>(v)));
  }
  *out = std::move(buf);
  return true;
}

// The bytes of a bytearray. Without an interpreter lock another thread may
// resize it during the copy (the worker may return one that it shares): the
// copy holds the object's own lock then, as the bytearray's methods do.
void copy_bytearray(PyObject* obj, engine::Bytes* out) {
#if defined(Py_GIL_DISABLED)
  std::exception_ptr error;
  Py_BEGIN_CRITICAL_SECTION(obj);
  try {
    out->assign(PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
  } catch (...) {
    if (engine::caught_forced_unwind()) throw;
    error = std::current_exception();  // rethrown once the object's lock is let go
  }
  Py_END_CRITICAL_SECTION();
  if (error) std::rethrow_exception(error);
#else
  out->assign(PyByteArray_AsString(obj), static_cast<std::size_t>(PyByteArray_Size(obj)));
#endif
}

}  // namespace

bool extract_result_bytes(PyObject* obj, engine::Bytes* out, std::string* error_text) {
  std::string_view data;
  if (PyBytes_Check(obj)) {
    if (bytes_view(obj, &data)) {
      out->assign(data.data(), data.size());
      return true;
    }
    *error_text = take_exception_text();
    return false;
  }
  if (PyByteArray_Check(obj)) {
    copy_bytearray(obj, out);
    return true;
  }
  bool is_str = PyUnicode_Check(obj);
  if (!is_str && PySequence_Check(obj)) {
    if (sequence_of_byte_values(obj, out)) return true;
    PyErr_Clear();  // this rule does not apply; its error is discarded
  }
  if (is_str) {
    Ref holder;
    if (utf8_view(obj, &holder, &data)) {
      out->assign(data.data(), data.size());
      return true;
    }
    *error_text = take_exception_text();
    return false;
  }
  if (obj == Py_None) {
    *error_text = "TypeError: 'None' is not an instance of 'str'";
  } else {
    *error_text = "TypeError: '" + type_qualname(obj) + "' object is not an instance of 'str'";
  }
  return false;
}

}  // namespace brask::py
