/*
 * Crosses between str and UTF-8 by way of a bytes object, whose buffer the views point into. The
 * functions that return std::string copy the text before that object is released and clear the
 * errors they meet; the others leave them set.
 */
#include "python/py_text.h"

#include <cstddef>

namespace brask::py {

bool bytes_view(PyObject* bytes, std::string_view* out) {
  char* p = nullptr;
  Py_ssize_t n = 0;
  // Asking for the length lets embedded null bytes through; without it they raise ValueError.
  if (PyBytes_AsStringAndSize(bytes, &p, &n) < 0) return false;
  *out = std::string_view(p, static_cast<std::size_t>(n));
  return true;
}

bool utf8_view(PyObject* str, Ref* holder, std::string_view* out) {
  *holder = Ref::steal(PyUnicode_AsUTF8String(str));
  return *holder && bytes_view(holder->get(), out);
}

std::string lossy_utf8(PyObject* str) {
  Ref holder;
  std::string_view text;
  if (utf8_view(str, &holder, &text)) return std::string(text);
  PyErr_Clear();
  Ref raw = Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
  std::string_view with_surrogates;
  Ref fixed;
  // A lone U+D800 arrives here as ED A0 80 and leaves as three U+FFFD, which the strict encoder
  // then accepts.
  if (raw && bytes_view(raw.get(), &with_surrogates)) fixed = Ref::steal(new_str(with_surrogates));
  if (fixed && utf8_view(fixed.get(), &holder, &text)) return std::string(text);
  PyErr_Clear();
  return kStrFailedText;
}

PyObject* new_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* raise_text(PyObject* type, std::string_view text) {
  Ref value = Ref::steal(new_str(text));
  // If the text could not be made, new_str's own exception stays set instead.
  if (value) PyErr_SetObject(type, value.get());
  return nullptr;
}

std::string type_qualname(PyObject* obj) {
  Ref name =
      Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  if (name && PyUnicode_Check(name.get())) {
    Ref holder;
    std::string_view text;
    if (utf8_view(name.get(), &holder, &text)) return std::string(text);
  }
  // Also reached with no error set, when __qualname__ is not a str.
  PyErr_Clear();
  return "<failed to extract type name>";
}

}  // namespace brask::py
