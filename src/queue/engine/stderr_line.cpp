#include "engine/stderr_line.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <string>

namespace brask::engine {
namespace {

// Never destroyed: detached worker threads may still write while the process
// runs its static destructors.
// Constant-initialised and trivially destructible: detached worker threads
// may still write while the process runs its static destructors.
constinit std::mutex g_stderr_mutex;

std::mutex& stderr_mutex() { return g_stderr_mutex; }

LineWrite write_all(const char* p, std::size_t n) noexcept {
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno == EBADF ? LineWrite::no_stream : LineWrite::failed;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return LineWrite::written;
}

}  // namespace

void reset_stderr_lock_after_fork() noexcept {
  // The lock may be held by a thread that no longer exists: start it anew
  // in place (it owns no resources, so nothing is lost by not destroying it).
  ::new (static_cast<void*>(&g_stderr_mutex)) std::mutex();
}

LineWrite write_stderr_line(std::string_view text) noexcept {
  std::lock_guard<std::mutex> lk(stderr_mutex());
  // One write call when the line fits a small buffer, so that even writers
  // outside this process's lock (another process on the same pipe) see the
  // line whole.
  char buf[4096];
  if (text.size() < sizeof(buf)) {
    text.copy(buf, text.size());
    buf[text.size()] = '\n';
    return write_all(buf, text.size() + 1);
  }
  LineWrite r = write_all(text.data(), text.size());
  if (r != LineWrite::written) return r;
  return write_all("\n", 1);
}

}  // namespace brask::engine
