/*
 * Drops a reference after entering through the exit gate; if the gate is closed or entry throws,
 * the reference stays undropped.
 */
#include "python/held_ref.h"

#include "engine/status.h"
#include "python/exit_gate.h"

namespace brask::py {

void release_anywhere(PyObject* obj) {
  if (obj == nullptr || interpreter_closing()) return;
  PyGILState_STATE st;
  try {
    if (!gate_ensure(&st)) return;
  } catch (...) {
    if (engine::caught_forced_unwind()) throw;
    return;
  }
  Py_DECREF(obj);
  PyGILState_Release(st);
}

}  // namespace brask::py
