// The wait policy: how a thread of this library waits for another that is
// about to hand it something (an item, room, the outer lock), before it
// parks or asks for the lock the ordinary way.
//
// Every such wait polls first, because a hand-off usually lands within
// microseconds, and parking and being woken cost tens: a round of pauses and
// looks (poll_round), repeated for a window that each side of a ring learns
// (SpinWindow, spin_until), then a park on an EventCount (wait_for_ring). A poller gives its core
// up between rounds once kPureSpin has passed, and at once when the thread it waits for last
// ran on its own core (last_cpu.h). The channel, the relay, the lingers and SmallMutex all wait
// this way; the cache-line size that keeps their shared words apart is here too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>

#include "engine/event_count.h"
#include "engine/last_cpu.h"

namespace brask::engine {

// How long a poller spins before it starts giving its core up between
// rounds: a hand-off that lands while the poller is inside sched_yield is
// seen only after it, and on a virtual machine a sched_yield costs about 1.5
// us even when nothing else wants the core. Measured on a one-item round
// trip on a shared virtual machine: while it was busy with other work,
// yielding from the first round gave 6-10 us and eight pure rounds 2.2-2.7
// us; once it was quiet, both gave 5-6.5 us. It is a time, not a count of
// rounds: a round of 16 pauses took about a microsecond on the machine the
// eight rounds were measured on and 0.2 us on the next, where eight rounds
// ended before the other side of a round trip (2-4 us) was back, and more
// than one yield a round trip added up to a microsecond and more.
inline constexpr std::chrono::nanoseconds kPureSpin = std::chrono::microseconds(8);

// Steps of the polls that count their steps rather than time them (a linger,
// linger.h; a contended TimedSmallMutex, small_mutex.h) before they give
// their core up or park.
inline constexpr unsigned kPureSpinRounds = 8;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// One round of polling for the side that `awaited` follows; true once
// `ready` holds. Sixteen looks between pauses, then the core is given up,
// unless the poll is still `pure` (within kPureSpin of its start): a
// hand-off usually lands within a few microseconds, and one that lands while
// the poller is inside sched_yield is seen only after it. A side that last
// ran on this CPU cannot make `ready` true before this thread gives the core
// up, so then every round starts with that (last_cpu.h).
template <class Ready>
bool poll_round(bool pure, const LastCpu& awaited, Ready&& ready) noexcept {
  if (awaited.is_mine()) {
    std::this_thread::yield();
    return ready();
  }
  for (int i = 0; i < 16; ++i) {
    cpu_relax();
    if (ready()) return true;
  }
  if (!pure) std::this_thread::yield();
  return false;
}

// How long a waiting send or receive polls before it parks, for one side of
// one ring. Parking and being woken costs a futex call on each side plus the
// wake-up latency of a sleeping core, tens of microseconds in all; a hand-off
// that arrives within the window is caught without any of that. A parked
// thread costs nothing, so the window starts short (kFloor).
//
// But the queue's threads take turns at the interpreter lock in runs: a
// producer's run of pushes, a consumer's run of gets, each some tens of
// microseconds, during which the other side's hand-off cannot come. With a
// fixed 30 us window a pipeline of small items parked on a good share of its
// waits and ran at a third of its speed in some runs. So a wait that parked
// and was answered soon after (within kCeiling) widens the window to see
// such waits through, and one answered later (slow work: the core is better
// left to it) narrows it back towards the floor.
//
// The floor of that narrowing is what a park costs here, though: the time
// from the answer to the parked thread running again. On a busy machine
// that took 100-300 us, and every park then put it on the path of the
// other side's next wait, which ran late, narrowed the other window and
// parked in turn: runs of a pipeline of small items were seen with hundreds
// of parks at a third of its speed. A poll as long as the wake-up costs the
// core no more than the park would, and a hand-off that lands within it
// costs no wake-up at all.
class SpinWindow {
 public:
  static constexpr std::chrono::nanoseconds kFloor = std::chrono::microseconds(30);
  static constexpr std::chrono::nanoseconds kCeiling = std::chrono::microseconds(200);

  Clock::duration get() const noexcept {
    return std::chrono::nanoseconds(ns_.load(std::memory_order_relaxed));
  }

  // A wait that parked was answered `took` after it began, and its thread
  // ran again `woke_after` after the answer. Relaxed: waiters of one side
  // may race, and a lost update costs one wait its best window.
  void parked_wait_took(Clock::duration took,
                        Clock::duration woke_after = Clock::duration::zero()) noexcept {
    std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    std::int64_t now = ns_.load(std::memory_order_relaxed);
    std::int64_t next = now;
    if (ns <= kCeiling.count()) {
      if (2 * ns > now) next = 2 * ns < kCeiling.count() ? 2 * ns : kCeiling.count();
    } else {
      std::int64_t wake = std::chrono::duration_cast<std::chrono::nanoseconds>(woke_after).count();
      std::int64_t least = wake < kFloor.count()     ? kFloor.count()
                           : wake < kCeiling.count() ? wake
                                                     : kCeiling.count();
      next = now / 2 > least ? now / 2 : least;
      // Never wider through narrowing: only a wait answered soon widens.
      if (next > now) next = now;
    }
    if (next != now) ns_.store(next, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::int64_t> ns_{kFloor.count()};
};

// Polls `ready`, which the side that `awaited` follows makes true, until it
// is true (returns true) or `window` (or `deadline`) passes (returns false).
template <class Ready>
bool spin_until(Ready&& ready, const LastCpu& awaited, Deadline deadline,
                Clock::duration window) noexcept {
  if (ready()) return true;
  // Parking instead of polling, now and then, may part two threads that
  // keep sharing a core (last_cpu.h); a longer poll gains them nothing, so
  // they poll for the floor only.
  bool mine = awaited.is_mine();
  if (mine && LastCpu::time_to_part()) return false;
  if (mine) window = SpinWindow::kFloor;
  auto start = Clock::now();
  auto until = start + window;
  if (deadline < until) until = deadline;
  for (bool pure = true;;) {
    // On a machine with more runnable threads than cores, the thread we
    // wait for may need this core; yielding costs little when it does not.
    if (poll_round(pure, awaited, ready)) return true;
    auto now = Clock::now();
    if (now >= until) return false;
    pure = now - start < kPureSpin;
  }
}

// When a wait that began at `began` and parked on `event` was answered: when
// the other side's notify came, not when this thread ran again. A wake-up
// may take longer than the whole window, and a window taught by it would
// narrow on every park (SpinWindow).
inline Deadline answered_at(const EventCount& event, Deadline began, Deadline now) noexcept {
  Deadline woke = event.last_wake();
  return woke > began && woke < now ? woke : now;
}

// What a waiter does whose poll saw the hand-off but lost it to another
// waiter of the same side. Where threads must take turns at an outer lock,
// it parks: the winner cannot go on before the lock comes round, and a
// loser that polls on only keeps a core from the lock's holder. Without
// one, it polls on: several idle receivers of one ring (the workers of a
// map whose single caller feeds them) lose most hand-offs to each other,
// and every loser that parked made the next item that came while the
// winner was busy with its own a futex call on the sender's path, the
// only thread such a map cannot spread.
enum class AfterLoss : bool { park, poll_on };

// The ring's wait on one side, for a send or a receive alike: `attempt`
// until it gives anything but `busy`, polling `ready` (which the other side,
// followed by `awaited`, makes true) for the side's spin window first, then
// parking on `event` until `deadline`. The attempt is made again after the
// wait is prepared, so that a hand-off between the poll and the park cannot
// be missed; a wait that runs out makes one last attempt, and `timed_out`
// stands for its `busy`. A wait answered after a park teaches `window`.
// A poll that loses the hand-off it saw does as `after_loss` says; one that
// polls on keeps polling for a whole window from each loss, counted as a
// poller all along, and parks only once no hand-off came for a window.
//
// While it polls, the thread is counted as the event's poller, so that the
// other side's notify_one() leaves the wake-up to it (event_count.h); a
// thread that has polled or parked therefore passes one wake-up on when it
// leaves while `ready` still holds: an item (or room) that came meanwhile
// may have had its wake-up skipped for this thread's sake, and a sleeper
// must take it.
template <class S, class Attempt, class Ready>
S wait_for_ring(EventCount& event, SpinWindow& window, const LastCpu& awaited, Deadline deadline,
                AfterLoss after_loss, S busy, S timed_out, Attempt&& attempt, Ready&& ready) {
  Deadline began{};
  bool parked = false;
  // A wait that polled or parked passes a wake-up on while `ready` still
  // holds (see above).
  auto pass_on = [&](S s) noexcept {
    if (began != Deadline{} && ready()) event.notify_one();
    return s;
  };
  // A wait answered after a park teaches the window.
  auto answered = [&](S s) noexcept {
    if (parked) {
      Deadline now = Clock::now();
      Deadline at = answered_at(event, began, now);
      window.parked_wait_took(at - began, now - at);
    }
    return pass_on(s);
  };
  for (;;) {
    S s = attempt();
    if (s != busy) return answered(s);
    Deadline now = Clock::now();
    if (began == Deadline{}) began = now;
    Clock::duration w = window.get();
    // Not deadline - now > w: a deadline long past (a try) would overflow.
    auto poll_end_from = [&](Deadline from) noexcept {
      return deadline > from && deadline - from > w ? from + w : deadline;
    };
    Deadline poll_end = poll_end_from(now);
    event.begin_poll();
    bool took = false;
    while (spin_until(ready, awaited, poll_end, w)) {
      // The poll saw the hand-off: take it without registering as a waiter.
      // Registering is a read-modify-write on the event's line, and a
      // notifier that finds the registration makes a futex call for nobody;
      // on a one-item round trip both happened on most hand-offs.
      s = attempt();
      if (s != busy) {
        took = true;
        break;
      }
      // Another waiter took it (see AfterLoss).
      if (after_loss == AfterLoss::park) break;
      poll_end = poll_end_from(Clock::now());
    }
    event.end_poll();
    if (took) return answered(s);
    auto key = event.prepare_wait();
    s = attempt();
    if (s != busy) {
      event.cancel_wait();
      return pass_on(s);
    }
    parked = true;
    if (!event.wait(key, deadline)) {
      s = attempt();
      return pass_on(s == busy ? timed_out : s);
    }
  }
}

namespace detail {

// The distance that keeps two atomics from sharing a cache line: the
// compiler's own figure where it has one (GCC warns that the figure may
// differ between compilers' ABIs; it is used for this library's own layout
// only, never across an interface), else the common 64 bytes.
#if defined(__cpp_lib_hardware_interference_size)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winterference-size"
#endif
inline constexpr std::size_t kCacheLine = std::hardware_destructive_interference_size;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#else
inline constexpr std::size_t kCacheLine = 64;
#endif

}  // namespace detail

}  // namespace brask::engine
