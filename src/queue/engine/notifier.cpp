#include "engine/notifier.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace brask::engine {

Notifier::~Notifier() {
  int r = read_fd_.load(std::memory_order_relaxed);
  int w = write_fd_.load(std::memory_order_relaxed);
  if (w >= 0 && w != r) ::close(w);
  if (r >= 0) ::close(r);
}

int Notifier::fd() noexcept {
  std::lock_guard<std::mutex> lk(mutex_);
  int r = read_fd_.load(std::memory_order_relaxed);
  if (r >= 0) return r;
#if defined(__linux__)
  int e = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (e < 0) return -errno;
  write_fd_.store(e, std::memory_order_relaxed);
  read_fd_.store(e, std::memory_order_release);
  return e;
#else
  int p[2];
  if (::pipe(p) != 0) return -errno;
  for (int d : p) {
    ::fcntl(d, F_SETFL, ::fcntl(d, F_GETFL) | O_NONBLOCK);
    ::fcntl(d, F_SETFD, FD_CLOEXEC);
  }
  write_fd_.store(p[1], std::memory_order_relaxed);
  read_fd_.store(p[0], std::memory_order_release);
  return p[0];
#endif
}

void Notifier::arm() noexcept {
#if defined(__SANITIZE_THREAD__)
  // A read-modify-write orders the store before the caller's re-check in
  // terms ThreadSanitizer understands.
  armed_.exchange(true, std::memory_order_seq_cst);
#else
  armed_.store(true, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

void Notifier::fire() noexcept {
  // acq_rel: pairs with arm(); only one producer writes per arming.
  if (!armed_.exchange(false, std::memory_order_acq_rel)) return;
  int w = write_fd_.load(std::memory_order_acquire);
  if (w < 0) return;  // armed before the descriptor existed: nobody can wait on it
#if defined(__linux__)
  std::uint64_t one = 1;
#else
  unsigned char one = 1;
#endif
  // EAGAIN means the descriptor is readable already, which is all we want.
  ssize_t n;
  do {
    n = ::write(w, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void Notifier::clear() noexcept {
  int r = read_fd_.load(std::memory_order_acquire);
  if (r < 0) return;
  unsigned char buf[64];
  for (;;) {
    ssize_t n = ::read(r, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace brask::engine
