// PyQueueStats and PyProcessedResult: read-only views of two engine records.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "engine/async_queue.h"

namespace brask::py {

// The class objects, created on first demand and kept for the process's
// life. Borrowed; nullptr with the exception set if creation fails.
PyTypeObject* queue_stats_type();
PyTypeObject* processed_result_type();

// New instances that own the record. On failure nullptr is returned with
// the interpreter's error set, and the record stays with the caller, whose
// frame drops it.
PyObject* wrap_stats(const engine::QueueStats& stats);
PyObject* wrap_result(engine::ProcessedResult&& record);

// "{name}(id=4, result=11 bytes)" or "{name}(id=4, error={error})".
std::string describe_result(const char* name, const engine::ProcessedResult& record);

}  // namespace brask::py
