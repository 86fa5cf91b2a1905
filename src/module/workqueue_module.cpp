// brask_queue._workqueue: the queue with a lifecycle, built from the same
// engine and binding as _brask_queue.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/entry.h"
#include "python/exit_gate.h"
#include "python/main_interpreter.h"
#include "python/module_setup.h"
#include "python/py_work_queue.h"

namespace {

PyObject* as_object(PyTypeObject* type) { return reinterpret_cast<PyObject*>(type); }

int module_exec(PyObject* module) {
  return brask::py::guarded_call_int([&]() -> int {
    using brask::py::add_public;
    // Before anything exists that another interpreter could share.
    if (!brask::py::require_main_interpreter()) return -1;
    if (brask::py::check_module(module) < 0) return -1;
    if (add_public(module, "WorkQueue", as_object(brask::py::work_queue_type())) < 0) return -1;
    if (add_public(module, "Result", as_object(brask::py::work_result_type())) < 0) return -1;
    if (add_public(module, "ShutDown", brask::py::shut_down_type()) < 0) return -1;
    // This module's worker threads have an exit gate of their own.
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
    "_workqueue",
    "Native work queue with close, join and timed waits",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Spelled out rather than PyMODINIT_FUNC, as for _brask_queue.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__workqueue(void) {
  return PyModuleDef_Init(&g_module);
}
