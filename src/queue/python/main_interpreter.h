// Only the main interpreter may use brask_queue.
//
// Worker threads enter the interpreter through PyGILState_Ensure, which
// always attaches them to the main interpreter, and the exit gate is one per
// process. In any other interpreter a callable would run against the main
// interpreter's state, and the gate would close when that interpreter ended.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brask::py {

// True when the calling thread runs in the main interpreter. Otherwise
// returns false with ImportError "brask_queue does not support
// sub-interpreters" set. Call with the interpreter lock held, first in a
// module's execution step.
bool require_main_interpreter();

}  // namespace brask::py
