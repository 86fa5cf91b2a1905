// brask_queue._brask_queue: PyAsyncQueue and its two record classes.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module/abi3_guard.h"
#include "python/module_setup.h"
#include "python/py_async_queue.h"
#include "python/py_values.h"

namespace {

using brask::py::as_object;

int module_exec(PyObject* module) {
  return brask::py::exec_module(
      module,
      {
          {"PyAsyncQueue", [] { return as_object(brask::py::async_queue_type()); }},
          {"PyQueueStats", [] { return as_object(brask::py::queue_stats_type()); }},
          {"PyProcessedResult", [] { return as_object(brask::py::processed_result_type()); }},
      });
}

PyModuleDef g_module = brask::py::module_definition(
    "_brask_queue", "Python module exposing the high-performance queue",
    brask::py::exec_slots<module_exec>);

}  // namespace

// Spelled out rather than PyMODINIT_FUNC: before 3.9 that macro carries no
// visibility, and the extension is built with hidden visibility.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__brask_queue(void) {
  if (brask::module::refuse_free_threaded("brask_queue._brask_queue")) return nullptr;
  return PyModuleDef_Init(&g_module);
}
