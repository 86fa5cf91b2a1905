// How native worker threads enter the interpreter, and how they stop
// entering it when the interpreter exits.
//
// The hazard: worker threads are detached and may be anywhere when the
// program ends -- idle, waiting for the interpreter lock, inside the Python
// callable. Once finalisation has begun, a thread that takes the lock is
// ended by the interpreter (pthread_exit on 3.8-3.13, a hang from 3.14), and
// once finalisation is over, the thread-state machinery is gone altogether.
//
// The gate: an atexit callback -- which runs while the interpreter is still
// whole, before finalisation proper -- closes the gate. A thread that wants
// the interpreter lock registers as `entering`, checks the gate, and only
// then asks for the lock; the closing callback waits (with the lock
// released, for a bounded time) until no thread is entering. So every
// entry either sees the gate closed and stays out, or completes while the
// interpreter is still whole. From then on native frames leave their Python
// references to the dying process (py_ref.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brask::py {

// Registers the atexit callback, once per process. Returns false with a
// Python exception set on failure.
bool install_exit_gate();

// Takes the interpreter lock through PyGILState_Ensure, unless the
// interpreter is exiting. Returns false (without the lock) in that case.
bool gate_ensure(PyGILState_STATE* state);

// Retakes the interpreter lock with an existing thread state, unless the
// interpreter is exiting. Returns false (without the lock) in that case.
bool gate_restore(PyThreadState* ts);

// True on the thread that closed the gate, from then on: the thread that
// runs the exit handlers. No worker calls a callable any more, so a wait of
// that thread for a result or for room might never end, and would hold the
// exit for good. (Other threads may wait: the process ends under them.)
bool exiting_on_this_thread() noexcept;

// For the child of a fork (after_fork.h): the parent's threads that were
// between the gate and the interpreter lock do not exist there.
void reset_gate_after_fork() noexcept;

}  // namespace brask::py
