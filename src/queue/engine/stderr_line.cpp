#include "engine/stderr_line.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <new>

namespace brask::engine {
namespace {

// Constant-initialised and trivially destructible: detached worker threads
// may still write while the process runs its static destructors.
constinit std::mutex g_stderr_mutex;

// Waits until `fd` can take more bytes (or has failed, which the next write
// reports). False if even that cannot be known.
bool wait_writable(int fd) noexcept {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    int r = ::poll(&p, 1, -1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Drops the first `n` written bytes from the pieces still to write.
void advance(iovec*& iov, int& count, std::size_t n) noexcept {
  while (count > 0 && n >= iov->iov_len) {
    n -= iov->iov_len;
    ++iov;
    --count;
  }
  if (count > 0) {
    iov->iov_base = static_cast<char*>(iov->iov_base) + n;
    iov->iov_len -= n;
  }
}

// A reader that went away gives EPIPE here, not death by SIGPIPE: CPython
// ignores that signal, and nothing here changes how a signal is handled (a
// program that restores its default has asked to be ended by it).
LineWrite write_pieces(int fd, iovec* iov, int count) noexcept {
  bool started = false;
  while (count > 0) {
    ssize_t w = ::writev(fd, iov, count);
    if (w > 0) {
      started = true;
      advance(iov, count, static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // No room for the first byte: the line is lost whole. Half a line
      // would garble the stream for whoever reads it, so once part of it is
      // out the rest waits for room.
      if (!started) return LineWrite::lost;
      if (wait_writable(fd)) continue;
    }
    if (!started) return (w < 0 && errno == EBADF) ? LineWrite::no_stream : LineWrite::lost;
    return LineWrite::cut;
  }
  return LineWrite::written;
}

}  // namespace

void reset_stderr_lock_after_fork() noexcept {
  // The lock may be held by a thread that no longer exists: start it anew
  // in place (it owns no resources, so nothing is lost by not destroying it).
  ::new (static_cast<void*>(&g_stderr_mutex)) std::mutex();
}

LineWrite write_line(int fd, std::string_view text) noexcept {
  std::lock_guard<std::mutex> lk(g_stderr_mutex);
  // Text and line feed in one call, so that a line that fits the pipe's
  // atomic size reaches even writers outside this lock (another process on
  // the same pipe) whole, and a non-blocking pipe takes it all or nothing.
  char lf = '\n';
  iovec iov[2] = {{const_cast<char*>(text.data()), text.size()}, {&lf, 1}};
  return write_pieces(fd, iov, 2);
}

LineWrite write_stderr_line(std::string_view text) noexcept {
  return write_line(STDERR_FILENO, text);
}

}  // namespace brask::engine
