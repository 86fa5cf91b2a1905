// brask_queue._workqueue: the queue with a lifecycle, built from the same
// engine and binding as _brask_queue.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module/abi3_guard.h"
#include "python/module_setup.h"
#include "python/py_work_queue.h"
#include "python/py_work_result.h"

namespace {

using brask::py::as_object;

int module_exec(PyObject* module) {
  return brask::py::exec_module(
      module, {
                  {"WorkQueue", [] { return as_object(brask::py::work_queue_type()); }},
                  {"Result", [] { return as_object(brask::py::work_result_type()); }},
                  {"ShutDown", brask::py::shut_down_type},
                  {"BrokenQueue", brask::py::broken_queue_type},
              });
}

PyModuleDef g_module =
    brask::py::module_definition("_workqueue", "Native work queue with close, join and timed waits",
                                 brask::py::exec_slots<module_exec>);

}  // namespace

// Spelled out rather than PyMODINIT_FUNC, as for _brask_queue.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__workqueue(void) {
  if (brask::module::refuse_free_threaded("brask_queue._workqueue")) return nullptr;
  return PyModuleDef_Init(&g_module);
}
