// Result: one submitted item's outcome, as a WorkQueue hands it out, with
// the exception the worker raised.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "engine/async_queue.h"

namespace brask::py {

// The class object, created on first demand and kept for the process's
// life. Borrowed; nullptr with the exception set if creation fails.
PyTypeObject* work_result_type();

// A new Result that owns the record and takes the exception attached to it
// (take_attached_exception). nullptr with the exception set on failure.
PyObject* wrap_work_result(engine::ProcessedResult&& record);

}  // namespace brask::py
