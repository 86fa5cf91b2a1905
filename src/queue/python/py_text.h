// Text between Python's str and C++'s UTF-8 strings, for messages.
//
// Every message this binding builds is UTF-8; every str it reads for one
// (an exception's str(), a type's __qualname__) may hold lone surrogates,
// which have no UTF-8 form. These are the only places that cross between
// the two.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

#include "python/py_ref.h"

namespace brask::py {

// What stands for an exception's str() that could not be had.
inline constexpr const char* kStrFailedText = "<exception str() failed>";

// The contents of a bytes object, not a copy. False with the exception set.
bool bytes_view(PyObject* bytes, std::string_view* out);

// The UTF-8 form of a str, held in *holder for as long as the view is read.
// False with the exception set (a lone surrogate has no UTF-8 form).
bool utf8_view(PyObject* str, Ref* holder, std::string_view* out);

// UTF-8 of a str with lone surrogates written as their three-byte forms and
// then read back, so that each byte of such a form becomes U+FFFD. Never
// fails: kStrFailedText when even that cannot be had (the error is
// discarded).
std::string lossy_utf8(PyObject* str);

// A new str from UTF-8 text, bytes that are not UTF-8 becoming U+FFFD;
// nullptr with the exception set.
PyObject* new_str(std::string_view text);

// Sets an exception of `type` whose one argument is `text` (as new_str reads
// it). Returns nullptr, for the callers' return statements.
PyObject* raise_text(PyObject* type, std::string_view text);

// '{qualname}' of the object's type, for messages; "<failed to extract type
// name>" when it cannot be read (the lookup's error is discarded).
std::string type_qualname(PyObject* obj);

}  // namespace brask::py
