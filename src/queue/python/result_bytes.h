// What a worker returned, converted into a result's bytes.
//
// In this order: bytes and bytearray give their bytes; any other sequence
// but a str gives its items when each is an integer 0..255 (an int or an
// object with __index__); a str gives its UTF-8. Anything else is an error
// record, whose text reads as if a str had been asked for.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "engine/bytes.h"

namespace brask::py {

// Converts a worker's return value into bytes. On failure returns false and
// sets *error_text to the exception text of the conversion error; no Python
// exception is left set either way.
bool extract_result_bytes(PyObject* obj, engine::Bytes* out, std::string* error_text);

}  // namespace brask::py
