#include "python/py_class.h"

#include "python/py_ref.h"

namespace brask::py {

PyTypeObject* class_once(ClassSlot* slot, const ClassSpec& spec) {
  if (PyTypeObject* made = *slot) return made;
  PyType_Slot slots[7];
  int n = 0;
  auto add = [&](int id, void* value) {
    if (value != nullptr) slots[n++] = {id, value};
  };
  add(Py_tp_doc, const_cast<char*>(spec.doc));
  add(Py_tp_new, reinterpret_cast<void*>(spec.construct));
  add(Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc));
  add(Py_tp_repr, reinterpret_cast<void*>(spec.repr));
  add(Py_tp_getset, spec.getset);
  add(Py_tp_methods, spec.methods);
  slots[n] = {0, nullptr};
  // The interpreter copies what it keeps of the spec but the name, which is
  // a literal.
  PyType_Spec type_spec = {spec.name, spec.basicsize, 0, spec.flags, slots};
  Ref made = Ref::steal(PyType_FromSpec(&type_spec));
  if (!made) return nullptr;
  PyTypeObject* expected = nullptr;
  // release: a thread that reads the slot sees the class whole; acquire on
  // failure: the class that another thread kept first, which this one uses.
  if (!slot->type_.compare_exchange_strong(expected, reinterpret_cast<PyTypeObject*>(made.get()),
                                           std::memory_order_acq_rel, std::memory_order_acquire)) {
    return expected;  // `made` goes with this frame: no instance of it exists
  }
  return reinterpret_cast<PyTypeObject*>(made.release());
}

PyObject* alloc_instance(PyTypeObject* type) {
  auto tp_alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return tp_alloc(type, 0);
}

void free_instance(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  tp_free(self);
  Py_DECREF(tp);
}

void abandon_instance(PyObject* self) { Py_DECREF(Py_TYPE(self)); }

PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  Ref qualname =
      Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__"));
  if (!module || !qualname) return nullptr;
  PyErr_Format(PyExc_TypeError, "cannot create '%U.%U' instances", module.get(), qualname.get());
  return nullptr;
}

}  // namespace brask::py
