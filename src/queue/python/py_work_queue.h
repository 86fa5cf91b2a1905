// WorkQueue, ShutDown and BrokenQueue: a queue with a lifecycle (close, join, timed
// waits) in front of the same engine as PyAsyncQueue, and the exception of
// its end. Its results are py_work_result.h.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brask::py {

// The class objects, created on first demand and kept for the process's
// life. Borrowed; nullptr with the exception set if creation fails.
PyTypeObject* work_queue_type();
// brask_queue.ShutDown: a subclass of queue.ShutDown where the standard
// library has it (3.13 on), else of Exception.
PyObject* shut_down_type();
// brask_queue.BrokenQueue: a subclass of RuntimeError.
PyObject* broken_queue_type();

}  // namespace brask::py
