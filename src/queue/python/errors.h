// The error rule of the binding: how an engine failure becomes a Python
// exception.
//
// A failure the program caused or can meet (a native error message) is a
// TypeError with that message; a failure of brask_queue itself is raised as
// the internal-failure type, which derives from BaseException so that an
// `except Exception` written for the program's own failures does not
// swallow a broken queue.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "engine/status.h"

namespace brask::py {

// Sets the internal-failure exception (created once per process on first
// use) with `message` as its only argument.
void raise_internal_failure(const char* message) noexcept;
// The internal-failure type if it exists yet, else nullptr. Borrowed.
PyObject* internal_failure_type_if_created() noexcept;
// True when the pending exception is of the internal-failure type.
bool pending_is_internal_failure() noexcept;

// Raises `status` by the error rule. Status::interrupted means the exception
// is already set (by a signal handler). Returns nullptr for convenience.
PyObject* raise_status(const engine::Status& status) noexcept;

}  // namespace brask::py
