// What the child of os.fork() inherits, made sound in one place.
//
// Only the thread that forked exists in the child. Whatever the parent's
// other threads held at that moment stays held for good unless it is reset:
// the exit gate's count of entering threads, the entry token, the
// standard-error line lock, and the forking thread's own attachment to the
// interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brask::py {

// Registers the reset, run in the child of every fork, once per process.
// Returns false with a Python exception set on failure.
bool install_after_fork_reset();

}  // namespace brask::py
