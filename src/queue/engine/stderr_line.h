// One line to the process's own standard error stream (file descriptor 2).
//
// Lines from different threads never interleave: each is written whole while
// one process-wide lock is held.
#pragma once

#include <string_view>

namespace brask::engine {

enum class LineWrite : unsigned char { written, no_stream, failed };

// Writes `text` and a line feed. Returns no_stream when the process has no
// standard error handle, failed on any other write error.
LineWrite write_stderr_line(std::string_view text) noexcept;

// For the child of a fork: the parent's threads are gone, and one of them
// may have held the line lock at the moment of the fork.
void reset_stderr_lock_after_fork() noexcept;

}  // namespace brask::engine
