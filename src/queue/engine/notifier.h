// Notifier: a file descriptor that becomes readable when a queue has news
// for a waiter that cannot block a thread on it (an event loop).
//
// Contract
//   * fd() creates the descriptor on first use (an eventfd on Linux, the
//     read end of a pipe elsewhere) and returns it, or -errno.
//   * A waiter arms, re-checks its condition without blocking, and only then
//     waits for the descriptor. The next notify() after arm() makes the
//     descriptor readable, once: it disarms with an exchange and writes.
//     clear() empties the descriptor before the waiter arms again.
//   * notify() on an unarmed notifier is one atomic load and nothing else,
//     so a producer can call it for every result.
//
// Ordering
//   Arming and the producer's change race like Dekker's flags: the waiter
//   stores `armed` then reads the condition; the producer changes the
//   condition then reads `armed`. Each side needs a full fence between its
//   store and its load, or both could miss the other. arm() has its own; a
//   producer calls notify() right after a channel send, whose wake-up check
//   (EventCount::notify) already fences, and notify_fenced() otherwise.
#pragma once

#include <atomic>
#include <mutex>

namespace brask::engine {

class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  int fd() noexcept;
  void arm() noexcept;
  void clear() noexcept;

  void notify() noexcept {
    // seq_cst: with the fence before it, the load cannot be hoisted above the
    // producer's change (see Ordering).
    if (armed_.load(std::memory_order_seq_cst)) fire();
  }
  void notify_fenced() noexcept {
#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not model fences (see EventCount); the seq_cst
    // load alone is what it can check.
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    notify();
  }

 private:
  void fire() noexcept;

  // Protected by mutex_: creation of the descriptors. They are read without
  // it once created: creation happens before arm(), and fire() runs only
  // after an arm() that it observed.
  std::mutex mutex_;
  std::atomic<int> read_fd_{-1};
  std::atomic<int> write_fd_{-1};
  std::atomic<bool> armed_{false};
};

}  // namespace brask::engine
