#include "python/module_setup.h"

#include <string>

#include "python/entry.h"
#include "python/py_ref.h"

namespace brask::py {

int check_module(PyObject* obj) {
  if (PyModule_Check(obj)) return 0;
  std::string msg = "'" + type_qualname(obj) + "' object is not an instance of 'module'";
  PyErr_SetString(PyExc_TypeError, msg.c_str());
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
    std::string msg = "'" + type_qualname(all.get()) + "' object is not an instance of 'list'";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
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
