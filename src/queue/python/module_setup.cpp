#include "python/module_setup.h"

#include <string>

#include "python/after_fork.h"
#include "python/boundary.h"
#include "python/errors.h"
#include "python/exit_gate.h"
#include "python/main_interpreter.h"
#include "python/py_ref.h"
#include "python/py_text.h"

namespace brask::py {

int exec_module(PyObject* module, std::initializer_list<PublicName> names) {
  return guarded_call_int([&]() -> int {
    // Before anything exists that another interpreter could share.
    if (!require_main_interpreter()) return -1;
    // The interpreter passes the module it created, so this never refuses
    // today; a module definition that has a creation step of its own may
    // hand over any object, and the attributes below need a module.
    if (check_module(module) < 0) return -1;
    for (const PublicName& n : names) {
      if (add_public(module, n.name, n.make()) < 0) return -1;
    }
    // Worker threads must learn when the interpreter starts to exit, and a
    // forked child must not inherit what the parent's threads held. Each
    // module of the package has its own copy of both (the binding is
    // compiled into each).
    if (!install_exit_gate()) return -1;
    if (!install_after_fork_reset()) return -1;
    return 0;
  });
}

PyModuleDef module_definition(const char* name, const char* doc, PyModuleDef_Slot* slots) {
  return PyModuleDef{
      PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, slots, nullptr, nullptr, nullptr};
}

int check_module(PyObject* obj) {
  if (PyModule_Check(obj)) return 0;
  raise_text(PyExc_TypeError, "'" + type_qualname(obj) + "' object is not an instance of 'module'");
  return -1;
}

int add_public(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    raise_text(PyExc_TypeError,
               "'" + type_qualname(all.get()) + "' object is not an instance of 'list'");
    return -1;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text) return -1;
  if (PyList_Append(all.get(), text.get()) < 0) {
    PyErr_Clear();
    raise_internal_failure("could not append to the module's __all__");
    return -1;
  }
  return PyObject_SetAttrString(module, name, value);
}

}  // namespace brask::py
