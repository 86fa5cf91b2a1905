// One line to the process's own standard error stream (file descriptor 2).
//
// Lines from different threads never interleave: each is written while one
// process-wide lock is held.
//
// A line goes out whole or not at all. A stream that takes no byte of it (a
// reader that went away, a full non-blocking pipe, a full device, no stream
// at all) loses the line and nothing else: the writer reports it and the
// caller goes on. Once part of a line is out, the rest waits for room, as a
// full blocking pipe makes any writer wait. So the call may wait: never make
// it while holding a lock that other threads need to make progress (the
// interpreter lock included).
#pragma once

#include <string_view>

namespace brask::engine {

enum class LineWrite : unsigned char {
  written,    // the whole line and its line feed
  no_stream,  // the descriptor is not open; nothing was written
  lost,       // the stream took no byte of it; nothing was written
  cut,        // the stream failed after the line's beginning was out (the
              // reader went away, or a file ran out of space mid-line)
};

// Writes `text` and a line feed to file descriptor 2.
LineWrite write_stderr_line(std::string_view text) noexcept;

// The same to any descriptor, under the same lock.
LineWrite write_line(int fd, std::string_view text) noexcept;

// For the child of a fork: the parent's threads are gone, and one of them
// may have held the line lock at the moment of the fork.
void reset_stderr_lock_after_fork() noexcept;

}  // namespace brask::engine
