#include "python/interpreter_lock.h"

#if defined(Py_GIL_DISABLED)

#include "python/py_ref.h"

namespace brask::py {

engine::OuterLock interpreter_lock() noexcept {
  // sys._is_gil_enabled() is the interpreter's own answer (from 3.13); the C
  // API has none. A new reference, not PySys_GetObject's borrowed one:
  // another thread may rebind the attribute meanwhile.
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  Ref ask = sys ? Ref::steal(PyObject_GetAttrString(sys.get(), "_is_gil_enabled")) : Ref();
  Ref answer = ask ? Ref::steal(PyObject_CallNoArgs(ask.get())) : Ref();
  int enabled = answer ? PyObject_IsTrue(answer.get()) : -1;
  if (enabled < 0) {
    PyErr_Clear();
    return engine::OuterLock::present;
  }
  return enabled != 0 ? engine::OuterLock::present : engine::OuterLock::absent;
}

}  // namespace brask::py

#endif
