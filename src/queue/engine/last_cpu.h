// LastCpu: where one side of a hand-off last ran, so that a thread polling
// for that side can tell when it would only be keeping it off its core.
//
// The problem
//   A poller's first rounds are pure spinning: a hand-off from another core
//   usually lands within a few microseconds, and giving the core up in that
//   time would make it land while the poller is inside sched_yield. But the
//   scheduler may put both threads of a hand-off on one core (two threads
//   that keep waking each other tend to end up there, and on a machine with
//   fewer cores than threads some must). The thread waited for then cannot
//   run until the poller gives its core up, and every hand-off costs the
//   poller's whole pure spin: measured on a one-item round trip, 14 us with
//   both threads on one core against 1.5-5 us on two.
//
// The remedy
//   Each side notes its CPU now and then as it completes operations (a
//   channel's side every kNoteEvery'th, a relay's caller as its run starts),
//   in a word that it rewrites only when it has moved; a poller that finds the other side
//   last ran on its own CPU yields at once, in every round. That makes a
//   hand-off on one core a switch of threads (6 us a round trip), but the
//   two threads stay on that core while others are idle: a thread that
//   always yields stays runnable, and the scheduler rarely moves a thread
//   that has just run. So now and then such a waiter parks instead, and the
//   wake-up, which the scheduler places on an idle core if there is one,
//   parts them. The note is a hint: a thread that moved since makes a poller
//   yield (or park) once for nothing, or spin one window as it always did.
//
// Cost: one sched_getcpu() per note (about 4 ns), and a store only when the
// CPU changed, so that the word's line stays shared. Noting on every item
// measurably slowed a queue that moves a million small items a second.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(__linux__)
#include <sched.h>
#endif

namespace brask::engine {

// The CPU the calling thread runs on now, or -1 where that is unknown.
inline int current_cpu() noexcept {
#if defined(__linux__)
  return sched_getcpu();
#else
  return -1;
#endif
}

class LastCpu {
 public:
  // For a side that counts its operations (a ring position): whether the
  // `n`th should note. A thread rarely moves, and a note costs a few
  // nanoseconds, which on every item of a busy queue adds up; a hint that is
  // a few operations late costs a poller one wait as it was before.
  static constexpr bool due(std::uint64_t n) noexcept { return n % kNoteEvery == 0; }
  static constexpr std::uint64_t kNoteEvery = 16;

  // The calling thread has just done its side's part.
  void note() noexcept {
    int cpu = current_cpu();
    // relaxed: a hint, ordered with nothing; read first so that an unchanged
    // CPU writes nothing.
    if (cpu_.load(std::memory_order_relaxed) != cpu) cpu_.store(cpu, std::memory_order_relaxed);
  }

  // For a thread that found the other side on its own CPU: whether to park
  // now rather than yield. A park's wake-up may place it on an idle core,
  // which parts the two threads for good; but with no idle core a park and
  // its wake-up cost more than a yield, so only every kPartEvery'th such
  // wait of the thread parks.
  static bool time_to_part() noexcept {
    static thread_local unsigned shared_waits = 0;
    return ++shared_waits % kPartEvery == 0;
  }
  static constexpr unsigned kPartEvery = 16;

  // True when the other side last ran on the calling thread's CPU.
  bool is_mine() const noexcept {
    int cpu = cpu_.load(std::memory_order_relaxed);
    return cpu >= 0 && cpu == current_cpu();
  }

 private:
  std::atomic<int> cpu_{-1};
};

}  // namespace brask::engine
