// What the child of os.fork() inherits, made sound in one place.
//
// Only the thread that forked exists in the child. Whatever the parent's
// other threads held at that moment stays held for good unless it is reset:
// the exit gate's count of entering threads, the entry token, the
// standard-error line lock, and the forking thread's own attachment to the
// interpreter. The queues made before the fork stay, with workers that are
// not there: fork_generation() lets a queue tell that it is in such a child.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace brask::py {

// Registers the reset, run in the child of every fork, once per process.
// Returns false with a Python exception set on failure.
bool install_after_fork_reset();

// 0 in the process that installed the reset, one more in each fork's child
// (and in a child's child). Cheap enough for every wait: one relaxed load.
std::uint64_t fork_generation() noexcept;

}  // namespace brask::py
