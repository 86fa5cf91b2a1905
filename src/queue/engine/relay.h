// Relay: hands one outer lock (in practice the interpreter lock) between the
// threads of one queue without sleeping in the lock's own wait.
//
// The problem
//   The outer lock is fair in the worst way for a queue: a thread that asks
//   for it while another holds it sleeps, and waking a sleeping thread costs
//   tens of microseconds, more than a hundred small items' worth of work. A
//   queue's threads take turns on that lock all the time: the worker takes
//   it for every item, and the threads that call the queue (a producer that
//   pushes, a consumer that takes results) hold it between their calls.
//
// The protocol
//   Each party says what it is doing with the lock in a few shared words,
//   and a party that is about to ask for the lock while another of this
//   queue's parties holds it polls those words instead, for a bounded time,
//   and asks only once the lock is free:
//     * A caller (a thread that calls the queue's methods) that returns from
//       a method with the lock held announces a run: it holds the lock and
//       will be back. It ends the run when it gives the lock up inside one
//       of the queue's own waits.
//     * A caller about to take the lock back after such a wait says that it
//       wants the lock: workers stop taking it after their current item, and
//       the caller waits until no worker holds it and no other caller's run
//       does.
//     * A worker counts itself in while it holds the lock for an item. It
//       polls while a caller's run is announced or a caller wants the lock.
//   A worker counting itself in and a caller saying it wants the lock form a
//   Dekker pair (each writes its own word, then reads the other's, both
//   sequentially consistent): at most one of them goes ahead, and the worker
//   is the one that backs off.
//
// Bounds
//   Every poll is bounded, and then the party asks for the lock the ordinary
//   way (and may sleep in it): a run that the relay cannot see end (the
//   caller went on to other work, or the lock's owner took it from the
//   caller to give it to a thread waiting too long) costs one bounded poll,
//   never a hang. A poll that runs out halves the next poll's bound, one
//   that ends in time lets it grow again, so a queue whose runs cannot be
//   seen end soon stops polling for them. A poll that ran out but whose lock
//   came soon after (within the largest bound) lets it grow too, by how long
//   the whole wait took: without that, a few long waits in a row (a busy
//   machine taking a core away) left the bound shorter than the queue's
//   ordinary runs, every later poll ran out and halved it again, and the
//   queue stayed for good in a mode where every such hand-over was a sleep
//   in the lock and a wake-up (a pipeline of small items at a third of its
//   speed). But only if the lock was held when the party asked for it, that
//   is, if it did not come at once (Bounds::at_once): the words say only
//   that a worker is in its call, not that it holds the lock, and a callable
//   that gives the lock up for long work (hashing, compressing) stays in
//   its call throughout. A caller's poll for such a worker waits for
//   nothing; were it to grow, every later one would poll for the largest
//   bound, burning a core the work needs while the next worker that wanted
//   the lock polled behind it. Polls give the core up between looks, for
//   machines with fewer cores than runnable threads.
//
// Scope
//   One relay per queue: a caller's run makes only that queue's workers
//   poll, never those of another queue. In the child of a fork, a relay of a
//   queue made by the parent may count workers that no longer exist; the
//   bounds keep that to a short poll.
//
// Without an outer lock
//   An interpreter built without its global lock has nothing to hand over:
//   a relay made for OuterLock::absent says so, and every member then
//   returns at once, so that the threads of one queue neither poll nor share
//   these words on every item.
//
// Thread safety: every member may be called from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "engine/event_count.h"
#include "engine/last_cpu.h"
#include "engine/wait_policy.h"

namespace brask::engine {

// Whether the threads of a queue take turns on an outer lock (the
// interpreter lock), decided when the queue is made. Only the machinery that
// hands that lock over depends on it: the relay, and the queue's lingers for
// a batch (linger.h).
enum class OuterLock : bool { absent = false, present = true };

class Relay {
 public:
  // A caller's identity: any nonzero value that no other live thread uses.
  using Party = std::uintptr_t;

  // When a party's poll began and when it ran out (the party then asks for
  // the lock the ordinary way); both the epoch if it ended in time. Handed
  // back once the lock is held, so that the bound learns how long the wait
  // took and whether the lock was held at all.
  struct Missed {
    Clock::time_point began;  // the epoch by default, as is gave_up
    Clock::time_point gave_up;
    friend bool operator==(const Missed&, const Missed&) = default;
  };

  // How long a party polls before it asks for the lock the ordinary way.
  // Each side's bound starts at `initial` and moves between `min` and `max`.
  // A lock that came within `at_once` of the party asking for it was free.
  // Measured on a shared virtual machine, from the poll's end to the lock
  // held: under 1 us for most takes, 1-3 us for some, and then nothing much
  // until the wakes from the lock's own wait at 30 us and more.
  struct Bounds {
    std::chrono::nanoseconds initial = std::chrono::microseconds(50);
    std::chrono::nanoseconds min = std::chrono::microseconds(4);
    std::chrono::nanoseconds max = std::chrono::microseconds(200);
    std::chrono::nanoseconds at_once = std::chrono::microseconds(3);
  };

  Relay() noexcept : Relay(Bounds{}) {}
  explicit Relay(OuterLock lock) noexcept : Relay(Bounds{}, lock) {}
  explicit Relay(Bounds b, OuterLock lock = OuterLock::present) noexcept
      : caller_poll_ns_(b.initial.count()),
        worker_poll_ns_(b.initial.count()),
        min_ns_(b.min.count()),
        max_ns_(b.max.count()),
        at_once_ns_(b.at_once.count()),
        active_(lock == OuterLock::present) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // ---- callers -----------------------------------------------------------------

  // The caller holds the outer lock and returns to its own code, to be back
  // soon. Cheap when the run is already announced.
  void caller_holds(Party me) noexcept {
    if (!active_) return;
    if (runner_.load(std::memory_order_relaxed) != me) {
      // Where the caller is matters to a worker polling for the run's end;
      // noted as the run starts, not on every call of a run.
      caller_cpu_.note();
      runner_.store(me, std::memory_order_release);
    }
  }

  // The caller has given the outer lock up for a wait in the queue.
  void caller_released(Party me) noexcept {
    if (!active_) return;
    caller_cpu_.note();
    Party expected = me;
    runner_.compare_exchange_strong(expected, 0, std::memory_order_release,
                                    std::memory_order_relaxed);
  }

  // The caller is about to ask for the outer lock again. Returns when no
  // worker of this queue holds it and no other caller's run does, or when
  // the bound runs out. Follow with caller_took() once the lock is held.
  Missed caller_wants(Party me) noexcept {
    if (!active_) return {};
    wanted_.fetch_add(1, std::memory_order_seq_cst);
    return poll(caller_poll_ns_, worker_cpu_, [&] {
      if (in_call_.load(std::memory_order_seq_cst) != 0) return false;
      Party expected = 0;
      return runner_.compare_exchange_strong(expected, me, std::memory_order_acq_rel,
                                             std::memory_order_relaxed) ||
             expected == me;
    });
  }

  void caller_took(Party me, Missed missed = {}) noexcept {
    if (!active_) return;
    runner_.store(me, std::memory_order_release);
    wanted_.fetch_sub(1, std::memory_order_release);
    learn(caller_poll_ns_, missed);
  }

  // ---- workers -----------------------------------------------------------------

  // The worker is about to ask for the outer lock for one item. Returns when
  // no caller of this queue holds it or wants it (or the bound ran out), with
  // the worker counted in. Follow with worker_took() once the lock is held
  // and worker_released() after the item. `note_cpu`: whether to note where
  // the worker runs for callers that poll for it (LastCpu); a worker that
  // asks for every item notes on one in LastCpu::kNoteEvery.
  Missed worker_wants(bool note_cpu = true) noexcept {
    if (!active_) return {};
    Party seen = 0;
    if (note_cpu) worker_cpu_.note();
    Missed missed = poll(worker_poll_ns_, caller_cpu_, [&] {
      if (free_for_worker(&seen)) {
        in_call_.fetch_add(1, std::memory_order_seq_cst);
        if (free_for_worker(&seen)) return true;
        in_call_.fetch_sub(1, std::memory_order_relaxed);
      }
      return false;
    });
    if (missed == Missed{}) return missed;
    // The run did not end in time: nobody may be holding the lock under it
    // any more. Whoever announced it announces again on its next call.
    if (seen != 0) {
      runner_.compare_exchange_strong(seen, 0, std::memory_order_relaxed,
                                      std::memory_order_relaxed);
    }
    in_call_.fetch_add(1, std::memory_order_seq_cst);
    return missed;
  }

  // The worker holds the outer lock: whatever run is announced has ended.
  void worker_took(Missed missed = {}) noexcept {
    if (!active_) return;
    if (runner_.load(std::memory_order_relaxed) != 0) {
      runner_.store(0, std::memory_order_relaxed);
    }
    learn(worker_poll_ns_, missed);
  }

  void worker_released() noexcept {
    if (!active_) return;
    in_call_.fetch_sub(1, std::memory_order_release);
  }

  // ---- observers ---------------------------------------------------------------

  // False for a relay made for OuterLock::absent, which does nothing.
  bool active() const noexcept { return active_; }

  // Parties polling right now.
  std::uint32_t pollers() const noexcept { return pollers_.load(std::memory_order_relaxed); }
  bool run_announced() const noexcept { return runner_.load(std::memory_order_acquire) != 0; }
  std::chrono::nanoseconds worker_poll_bound() const noexcept {
    return std::chrono::nanoseconds(worker_poll_ns_.load(std::memory_order_relaxed));
  }
  std::chrono::nanoseconds caller_poll_bound() const noexcept {
    return std::chrono::nanoseconds(caller_poll_ns_.load(std::memory_order_relaxed));
  }

 private:
  bool free_for_worker(Party* seen) const noexcept {
    *seen = runner_.load(std::memory_order_seq_cst);
    return *seen == 0 && wanted_.load(std::memory_order_seq_cst) == 0;
  }

  // Polls `ready`, which the side that `awaited` follows makes true, until
  // it holds (returns the epoch) or the adaptive bound in `budget_ns` runs
  // out (returns when the poll began and ran out), and adjusts the bound.
  template <class Ready>
  Missed poll(std::atomic<std::int64_t>& budget_ns, const LastCpu& awaited,
              Ready&& ready) noexcept {
    if (ready()) return Missed{};
    Polling polling(pollers_);
    std::int64_t budget = budget_ns.load(std::memory_order_relaxed);
    auto start = Clock::now();
    auto until = start + std::chrono::nanoseconds(budget);
    for (bool pure = true;;) {
      if (poll_round(pure, awaited, ready)) {
        // In time: let the bound grow back towards what such waits need.
        grow(budget_ns, budget, Clock::now() - start);
        return Missed{};
      }
      auto now = Clock::now();
      if (now >= until) {
        std::int64_t halved = budget / 2;
        budget_ns.store(halved > min_ns_ ? halved : min_ns_, std::memory_order_relaxed);
        return Missed{start, now};
      }
      pure = now - start < kPureSpin;
    }
  }

  // A bound that would have seen a wait of `took` through, with room to spare.
  void grow(std::atomic<std::int64_t>& budget_ns, std::int64_t budget,
            Clock::duration took) const noexcept {
    std::int64_t want = 4 * std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    if (want > budget) budget_ns.store(want < max_ns_ ? want : max_ns_, std::memory_order_relaxed);
  }

  // The lock came after a poll that ran out: if it was held when the party
  // asked (it did not come at once) and the whole wait was within the
  // largest bound, a longer poll would have seen it through. One clock
  // read, on a path that has just asked for the lock the ordinary way.
  void learn(std::atomic<std::int64_t>& budget_ns, Missed missed) const noexcept {
    if (missed == Missed{}) return;
    auto now = Clock::now();
    if (now - missed.gave_up <= std::chrono::nanoseconds(at_once_ns_)) return;
    Clock::duration took = now - missed.began;
    if (took > std::chrono::nanoseconds(max_ns_)) return;
    grow(budget_ns, budget_ns.load(std::memory_order_relaxed), took);
  }

  class Polling {
   public:
    explicit Polling(std::atomic<std::uint32_t>& n) noexcept : n_(n) {
      n_.fetch_add(1, std::memory_order_relaxed);
    }
    ~Polling() { n_.fetch_sub(1, std::memory_order_relaxed); }
    Polling(const Polling&) = delete;
    Polling& operator=(const Polling&) = delete;

   private:
    std::atomic<std::uint32_t>& n_;
  };

  // Each side's bound lives on the line that side writes anyway, and the
  // constants that every call reads on a line nobody writes: with the
  // bounds and the count of pollers beside the constants, every poll of one
  // side (which counts itself in and out) and every bound it moved made the
  // other side's next call fetch that line back, one more cross-core
  // transfer a hand-over on a one-item round trip.
  //
  // Written by callers at the start and end of their runs.
  alignas(detail::kCacheLine) std::atomic<Party> runner_{0};
  std::atomic<std::uint32_t> wanted_{0};
  LastCpu caller_cpu_;  // where a caller last announced or ended a run
  std::atomic<std::int64_t> caller_poll_ns_;
  // Written by workers twice per item.
  alignas(detail::kCacheLine) std::atomic<std::uint32_t> in_call_{0};
  LastCpu worker_cpu_;  // where a worker last asked for the lock
  std::atomic<std::int64_t> worker_poll_ns_;
  alignas(detail::kCacheLine) const std::int64_t min_ns_;
  const std::int64_t max_ns_;
  const std::int64_t at_once_ns_;
  const bool active_;
  // Read by observers only.
  alignas(detail::kCacheLine) std::atomic<std::uint32_t> pollers_{0};
};

}  // namespace brask::engine
