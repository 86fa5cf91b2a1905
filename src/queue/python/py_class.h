// How the binding's classes are made, and their instances allocated and
// freed.
//
// Every class is a heap type made from a spec on first demand and kept for
// the life of the process; its instances hold C++ objects constructed in
// place after allocation and destroyed before they are freed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

namespace brask::py {

struct ClassSpec;

// Where a class object is kept once made. Read by every method's type check,
// on any thread, and written once, by whichever thread makes the class first:
// without an interpreter lock two threads may make it at once, and both must
// go on with the same one (an instance of the other would fail every later
// type check).
class ClassSlot {
 public:
  constexpr ClassSlot() noexcept = default;
  ClassSlot(const ClassSlot&) = delete;
  ClassSlot& operator=(const ClassSlot&) = delete;

  // acquire: pairs with the release that published the class, whose object
  // another thread made.
  operator PyTypeObject*() const noexcept { return type_.load(std::memory_order_acquire); }

 private:
  friend PyTypeObject* class_once(ClassSlot* slot, const ClassSpec& spec);
  std::atomic<PyTypeObject*> type_{nullptr};
};

// The parts of a class that differ from one class to the next; a null part
// is left to the interpreter's default.
struct ClassSpec {
  const char* name;  // dotted, as the class's __module__ and __qualname__ read it
  int basicsize;
  unsigned int flags;
  const char* doc;
  newfunc construct;
  destructor dealloc;
  reprfunc repr;
  PyGetSetDef* getset;
  PyMethodDef* methods;
};

// The class of `spec`, made on the first call and kept in *slot. Borrowed;
// nullptr with the exception set if making it fails (a later call tries
// again). Threads that make it at once all return the first one kept.
PyTypeObject* class_once(ClassSlot* slot, const ClassSpec& spec);

// A new instance of `type`, zero-filled, before its C++ members are
// constructed in place; nullptr with the exception set.
PyObject* alloc_instance(PyTypeObject* type);
// Frees an instance whose C++ members are destroyed, and drops the
// reference to its class that each instance of a heap type holds.
void free_instance(PyObject* self);
// For an instance whose memory must stay as it is, its C++ members with it:
// drops the reference to its class, as free_instance does, and frees nothing.
void abandon_instance(PyObject* self);

// The constructor slot of a class whose instances come only from a queue:
// TypeError "cannot create '{module}.{qualname}' instances".
PyObject* refuse_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace brask::py
