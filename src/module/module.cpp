// The module definition and its execution step.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/entry.h"
#include "python/exit_gate.h"
#include "python/main_interpreter.h"
#include "python/module_setup.h"
#include "python/py_async_queue.h"
#include "python/py_values.h"

namespace {

PyObject* as_object(PyTypeObject* type) { return reinterpret_cast<PyObject*>(type); }

int module_exec(PyObject* module) {
  return brask::py::guarded_call_int([&]() -> int {
    using brask::py::add_public;
    // Before anything exists that another interpreter could share.
    if (!brask::py::require_main_interpreter()) return -1;
    if (brask::py::check_module(module) < 0) return -1;
    if (add_public(module, "PyAsyncQueue", as_object(brask::py::async_queue_type())) < 0) {
      return -1;
    }
    if (add_public(module, "PyQueueStats", as_object(brask::py::queue_stats_type())) < 0) {
      return -1;
    }
    if (add_public(module, "PyProcessedResult", as_object(brask::py::processed_result_type())) <
        0) {
      return -1;
    }
    // Worker threads must learn when the interpreter starts to exit.
    if (!brask::py::install_exit_gate()) return -1;
    return 0;
  });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_brask_queue",
    "Python module exposing the high-performance queue",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Spelled out rather than PyMODINIT_FUNC: before 3.9 that macro carries no
// visibility, and the extension is built with hidden visibility.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__brask_queue(void) {
  return PyModuleDef_Init(&g_module);
}
