// The text of an exception, as records and error lines carry it:
// "{type.__qualname__}: {str(exc)}".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "python/py_ref.h"

namespace brask::py {

// The text of the pending exception, which is fetched and cleared. An
// exception whose str() fails gives "{qualname}: <exception str() failed>"
// (that second exception is discarded); a str() that is not UTF-8 is made
// so (lossy_utf8).
std::string take_exception_text();
// As take_exception_text, also handing over the exception object (with its
// traceback set as __traceback__) in *exception.
std::string take_exception(Ref* exception);

}  // namespace brask::py
