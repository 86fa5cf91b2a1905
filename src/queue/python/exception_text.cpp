/*
 * Turns the pending Python exception into one line of text, clearing it from the interpreter and
 * handing over the exception object if asked.
 */
#include "python/exception_text.h"

#include <utility>

#include "python/py_text.h"

namespace brask::py {
namespace {

std::string text_of_exception(PyObject* type, PyObject* exc) {
  std::string text = type_qualname(exc != nullptr ? exc : type) + ": ";
  Ref s = exc != nullptr ? Ref::steal(PyObject_Str(exc)) : Ref();
  if (!s) {
    PyErr_Clear();  // the second exception is discarded
    return text + kStrFailedText;
  }
  return text + lossy_utf8(s.get());
}

}  // namespace

std::string take_exception_text() { return take_exception(nullptr); }

std::string take_exception(Ref* exception) {
  PyObject* t = nullptr;
  PyObject* v = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  if (t == nullptr) return "SystemError: attempted to fetch exception but none was set";
  // A fetched value may still be null or a bare argument; normalizing makes it an instance, which
  // str() and the traceback setter need.
  PyErr_NormalizeException(&t, &v, &tb);
  // Ownership is taken only now, because normalizing may replace any of the three pointers.
  Ref type = Ref::steal(t);
  Ref value = Ref::steal(v);
  Ref trace = Ref::steal(tb);
  std::string text = text_of_exception(type.get(), value.get());
  if (value && exception != nullptr) {
    // Before 3.12 a fetched exception does not carry its traceback yet.
    if (trace) PyException_SetTraceback(value.get(), trace.get());
    *exception = std::move(value);
  }
  return text;
}

}  // namespace brask::py
