// The module definition and its execution step.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "python/entry.h"
#include "python/exit_gate.h"
#include "python/main_interpreter.h"
#include "python/py_async_queue.h"
#include "python/py_ref.h"
#include "python/py_values.h"

namespace {

using brask::py::Ref;

// Adds one class to the module and to its __all__. Returns 0, or -1 with the
// exception set.
int add_class(PyObject* module, const char* name, PyTypeObject* type) {
  if (type == nullptr) return -1;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    std::string msg =
        "'" + brask::py::type_qualname(all.get()) + "' object is not an instance of 'list'";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return -1;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text) return -1;
  if (PyList_Append(all.get(), text.get()) < 0) {
    PyErr_Clear();
    brask::py::raise_internal_failure("could not append to the module's __all__");
    return -1;
  }
  return PyObject_SetAttrString(module, name, reinterpret_cast<PyObject*>(type));
}

int module_exec(PyObject* module) {
  return brask::py::guarded_call_int([&]() -> int {
    // Before anything exists that another interpreter could share.
    if (!brask::py::require_main_interpreter()) return -1;
    if (!PyModule_Check(module)) {
      std::string msg =
          "'" + brask::py::type_qualname(module) + "' object is not an instance of 'module'";
      PyErr_SetString(PyExc_TypeError, msg.c_str());
      return -1;
    }
    if (add_class(module, "PyAsyncQueue", brask::py::async_queue_type()) < 0) return -1;
    if (add_class(module, "PyQueueStats", brask::py::queue_stats_type()) < 0) return -1;
    if (add_class(module, "PyProcessedResult", brask::py::processed_result_type()) < 0) return -1;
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
