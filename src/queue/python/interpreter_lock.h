// Whether the interpreter runs with its global lock, for the machinery that
// exists only to hand that lock over (engine/relay.h, engine/linger.h,
// engine/entry_token.h).
//
// An interpreter built with the lock always has it. One built without it
// (free-threaded) may still run with it: PYTHON_GIL=1, or an extension that
// does not declare that it can do without turned it back on at its import.
// So the answer is asked of the interpreter when a queue or a worker
// function is made, not fixed when the module is built. Either answer is
// safe: every piece of the binding's shared state holds without the lock;
// the answer only decides whether hand-overs are worth arranging.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "engine/relay.h"

namespace brask::py {

#if defined(Py_GIL_DISABLED)
// Call with a thread state attached. Never fails: when the interpreter
// cannot tell, the lock is taken to be there.
engine::OuterLock interpreter_lock() noexcept;
#else
constexpr engine::OuterLock interpreter_lock() noexcept { return engine::OuterLock::present; }
#endif

}  // namespace brask::py
