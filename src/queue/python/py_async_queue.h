// PyAsyncQueue: the Python class in front of one AsyncQueue.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brask::py {

// The class object, created on first demand and kept for the process's
// life. Borrowed; nullptr with the exception set if creation fails.
PyTypeObject* async_queue_type();

}  // namespace brask::py
