// Bounded multi-producer multi-consumer channel.
//
// Contract
//   * Capacity N > 0: a ring of N slots, allocated when the channel is made.
//     A send waits while N items are buffered; items leave in the order in
//     which their sends completed (FIFO per producer, linearizable overall).
//   * Capacity 0: direct hand-over. A send completes only when a receiver
//     takes the item at that moment; nothing is ever buffered.
//   * Every end can have many holders (copy a Sender or Receiver). Once the
//     last Sender is gone, receivers still get every buffered item, then
//     every receive reports `disconnected`. Once the last Receiver is gone,
//     buffered items are dropped and every send fails at once.
//   * try_* never wait. *_until wait up to a deadline. Sends that fail hand
//     the value back: the caller's object is moved from only on success.
//
// Algorithm (N > 0)
//   Dmitry Vyukov's bounded MPMC ring: each slot carries a sequence number
//   that says whose turn it is. A producer at position p may fill slot p % N
//   when its sequence equals 2p and publishes by storing 2p + 1; a consumer
//   at p may empty it when the sequence is 2p + 1 and frees it by storing
//   2(p + N). Counting in steps of two keeps "full, item of position p" and
//   "free for position p + N" apart even when N == 1; with steps of one
//   (p, p + 1, p + N) both read p + 1 in a one-slot ring, and a producer
//   would overwrite the item still in it.
//   Positions are 64-bit and never wrap in practice. Sequence numbers are
//   stored relative to the slot index, so a zero-filled ring is a valid empty
//   ring: the slot array comes from calloc and costs no resident memory until
//   it is used, however large `buffer_size` is.
//   Sends and receives that need not wait take no lock and allocate nothing.
//   Waiting is done by the EventCount layer (futex parking), woken only when
//   the ring changes in the direction the sleeper needs.
//
// Algorithm (N == 0)
//   A mutex-protected rendezvous: waiting receivers and waiting senders form
//   two intrusive FIFO lists of stack-allocated nodes; a thread arriving on
//   the other side pairs with the oldest node and completes both operations
//   under the mutex. Every operation of such a channel synchronises two
//   threads anyway, so a lock costs nothing that the hand-over would not.
//
// Shutdown
//   Disconnection is tracked by counts of live Sender and Receiver handles.
//   A WeakSender keeps the channel's memory alive without counting as a
//   sender, so a holder can keep an end around without keeping receivers
//   from learning that nobody will ever send again.
//   A channel can also be closed on purpose, whatever handles exist:
//   close_sending() is a Go channel's close (every send, waiting or new,
//   fails with `closed`; receivers still get every buffered item, then see
//   `disconnected`), close_receiving() is the last receiver leaving at once
//   (buffered items are dropped, sends fail with `disconnected`, waiting
//   receivers wake with `disconnected`). Both are final and idempotent.
//   The send side's close is a bit in the enqueue position: a producer claims
//   a slot by a CAS on that position, so once the bit is set no claim can
//   succeed, and every position below the closed one belongs to a send that
//   has claimed its slot and will publish it. "Closed and every claimed item
//   taken" is therefore final, and costs the send path nothing: the bit is
//   tested on the position it loads anyway.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "engine/event_count.h"
#include "engine/last_cpu.h"
#include "engine/ring_index.h"
#include "engine/status.h"
#include "engine/wait_policy.h"

namespace brask::engine {

inline constexpr const char* kSendDisconnectedText = "sending on a disconnected channel";

// `closed`: the channel was closed for sending (close_sending()).
enum class SendStatus : unsigned char { ok, full, disconnected, timeout, closed };
enum class RecvStatus : unsigned char { ok, empty, disconnected, timeout };

namespace detail {

template <class T>
class ChannelCore {
  static_assert(std::is_nothrow_move_constructible_v<T>,
                "channel items move through the ring without a way to fail");
  static_assert(std::is_nothrow_move_assignable_v<T>);

 public:
  ChannelCore(std::size_t capacity, AfterLoss after_loss)
      : capacity_(capacity), slot_of_(capacity == 0 ? 1 : capacity), after_loss_(after_loss) {
    if (capacity_ == 0) return;
    if (capacity_ > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(Slot) - 1) {
      throw InternalError("channel capacity too large for the address range");
    }
    // One slot more than the ring needs, so that the first can start a
    // cache line (calloc aligns less); zero-filled memory from calloc stays
    // unresident until it is used, which an aligned allocation would not be.
    ring_memory_ = std::calloc(capacity_ + 1, sizeof(Slot));
    if (ring_memory_ == nullptr) throw std::bad_alloc();
    auto at = reinterpret_cast<std::uintptr_t>(ring_memory_);
    at = (at + alignof(Slot) - 1) & ~static_cast<std::uintptr_t>(alignof(Slot) - 1);
    slots_ = reinterpret_cast<Slot*>(at);
  }

  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;

  ~ChannelCore() {
    if (slots_ == nullptr) return;
    drop_buffered();
    std::free(ring_memory_);
  }

  std::size_t capacity() const noexcept { return capacity_; }

  // ---- counts of live ends -------------------------------------------------

  void add_sender() noexcept { senders_.fetch_add(1, std::memory_order_relaxed); }
  void add_receiver() noexcept { receivers_.fetch_add(1, std::memory_order_relaxed); }

  bool try_add_sender() noexcept {
    std::size_t n = senders_.load(std::memory_order_relaxed);
    while (n != 0) {
      if (senders_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  void release_sender() noexcept {
    // acq_rel: every publish by this sender happens-before a receiver that
    // observes the count at zero, so "empty and zero senders" is final.
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    wake_other_side(rv_receivers_, not_empty_);
  }

  void release_receiver() noexcept {
    if (receivers_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // No receiver can race with us any more; items still in the ring will
    // never be delivered, so free them now rather than with the last handle.
    if (capacity_ != 0) drop_buffered();
    wake_other_side(rv_senders_, not_full_);
  }

  bool senders_gone() const noexcept { return senders_.load(std::memory_order_acquire) == 0; }
  bool receivers_gone() const noexcept {
    std::size_t n = receivers_.load(std::memory_order_acquire);
    return n == 0 || (n & kReceiversClosed) != 0;
  }

  // ---- closing on purpose --------------------------------------------------

  void close_sending() noexcept {
    if (capacity_ == 0) {
      std::lock_guard<std::mutex> lk(rv_mutex_);
      if (rv_send_closed_) return;
      rv_send_closed_ = true;
      while (RvNode* n = rv_senders_.pop_front()) finish_node(n, NodeState::closed);
      wake_all_locked(rv_receivers_);
      return;
    }
    // acq_rel: a receiver that sees the bit (acquire) also sees every claim
    // made before it, which is what makes its "drained" verdict final.
    std::uint64_t claimed = enq_.fetch_or(kSendClosed, std::memory_order_acq_rel);
    if (claimed & kSendClosed) return;
    // release: a receive that finds the hint (acquire) also finds the bit.
    send_closed_hint_.store(true, std::memory_order_release);
    // Sends that claimed a slot before the bit are between their claim and
    // their publish, a few instructions that never wait. Receivers that find
    // such a slot wait for it; once every claimed slot is published, one
    // wake-up of them all leaves none asleep on an item that another took.
    wait_for_publishes(claimed);
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool sending_closed() const noexcept {
    if (capacity_ == 0) {
      std::lock_guard<std::mutex> lk(rv_mutex_);
      return rv_send_closed_;
    }
    return (enq_.load(std::memory_order_acquire) & kSendClosed) != 0;
  }

  // Returns how many buffered items it dropped (0 when already closed).
  std::size_t close_receiving() noexcept {
    if (receivers_.fetch_or(kReceiversClosed, std::memory_order_acq_rel) & kReceiversClosed) {
      return 0;
    }
    if (capacity_ == 0) {
      std::lock_guard<std::mutex> lk(rv_mutex_);
      wake_all_locked(rv_senders_);
      wake_all_locked(rv_receivers_);
      return 0;
    }
    std::size_t dropped = drop_buffered();
    not_full_.notify_all();
    not_empty_.notify_all();
    return dropped;
  }

  // Receives and drops every item buffered now; returns how many. Items sent
  // while it runs may be dropped too.
  std::size_t drop_now() noexcept {
    if (capacity_ == 0) return 0;
    std::size_t dropped = drop_buffered();
    if (dropped != 0) not_full_.notify_all();
    return dropped;
  }

  // ---- sending -------------------------------------------------------------

  SendStatus try_send(T& value) {
    if (receivers_gone()) return SendStatus::disconnected;
    if (capacity_ == 0) return rv_send(value, std::nullopt);
    SendStatus s = ring_push(value);
    if (s == SendStatus::ok) not_empty_.notify_one();
    return s;
  }

  SendStatus send_until(T& value, Deadline deadline) {
    if (capacity_ == 0) {
      if (receivers_gone()) return SendStatus::disconnected;
      return rv_send(value, deadline);
    }
    return wait_for_ring(
        not_full_, send_window_, receiver_cpu_, deadline, after_loss_, SendStatus::full,
        SendStatus::timeout, [&] { return try_send(value); },
        [&] { return !ring_full() || receivers_gone() || ring_send_closed(); });
  }

  // Whether fewer than `limit` items are buffered, on a ring (capacity > 0),
  // for a sender that keeps in *deq_seen the dequeue position it saw last.
  // Positions only grow, so a count under the limit against that position
  // is under it now: only a count that is not reads the receivers' cache
  // line again.
  bool below(std::size_t limit, std::uint64_t* deq_seen) const noexcept {
    // relaxed: a bound to hold back by, not a claim; the send decides.
    std::uint64_t enq = enq_.load(std::memory_order_relaxed) & ~kSendClosed;
    if (enq - *deq_seen < limit) return true;
    *deq_seen = deq_.load(std::memory_order_acquire);
    return enq <= *deq_seen || enq - *deq_seen < limit;
  }

  // As send_until with no deadline, on a ring (capacity > 0) whose senders
  // also hold back while `limit()` or more items are buffered: a bound below
  // the capacity that may rise later (whoever raises it calls
  // wake_senders()). Senders that test the bound at the same moment may each
  // pass it, so it can be exceeded by one less than their number.
  // `deq_seen` is as for below().
  template <class Limit>
  SendStatus send_within(T& value, Limit&& limit, std::uint64_t* deq_seen) {
    auto below = [&] { return this->below(limit(), deq_seen); };
    return wait_for_ring(
        not_full_, send_window_, receiver_cpu_, kNoDeadline, after_loss_, SendStatus::full,
        SendStatus::timeout,
        [&] {
          if (!below() && !receivers_gone() && !ring_send_closed()) return SendStatus::full;
          return try_send(value);
        },
        [&] { return below() || receivers_gone() || ring_send_closed(); });
  }

  // Wakes every waiting sender to look again (a bound of send_within rose).
  void wake_senders() noexcept {
    if (capacity_ != 0) not_full_.notify_all();
  }

  // ---- receiving -----------------------------------------------------------

  RecvStatus try_recv(T& out) {
    if (capacity_ == 0) return rv_recv(out, std::nullopt);
    return ring_try_recv(out);
  }

  RecvStatus recv_until(T& out, Deadline deadline) {
    if (capacity_ == 0) return rv_recv(out, deadline);
    return wait_for_ring(
        not_empty_, recv_window_, sender_cpu_, deadline, after_loss_, RecvStatus::empty,
        RecvStatus::timeout, [&] { return ring_try_recv(out); },
        [&] { return item_published() || senders_gone() || send_closed_seen(); });
  }

  // How many items all sends (all receives) have put into (taken out of)
  // the ring so far; 0 for a channel of capacity 0. Relaxed: a count to
  // steer by; it may lag the other threads' latest operations, never the
  // caller's own.
  std::uint64_t sent_count() const noexcept {
    return enq_.load(std::memory_order_relaxed) & ~kSendClosed;
  }
  std::uint64_t received_count() const noexcept { return deq_.load(std::memory_order_relaxed); }
  // Whether the item of the next position is published, by the look that a
  // waiting receiver polls (item_published); false for capacity 0.
  bool next_published() noexcept { return capacity_ != 0 && item_published(); }

  // Approximate number of buffered items (exact when nothing runs at once).
  std::size_t size_approx() const noexcept {
    if (capacity_ == 0) return 0;
    auto tail = deq_.load(std::memory_order_acquire);
    auto head = enq_.load(std::memory_order_acquire) & ~kSendClosed;
    return head > tail ? static_cast<std::size_t>(head - tail) : 0;
  }

 private:
  // ---- ring (capacity > 0) -------------------------------------------------

  // Each slot starts a cache line and fills whole lines, so that a hand-off
  // moves the lines of its own slot between the two cores and no others.
  // Packed slots straddled lines: a result record's slot of 96 bytes touched
  // two or three lines, an item's of 56 one or two, and a ring that runs
  // nearly empty (a one-item round trip) paid a cross-core transfer for
  // every line a slot touched, as well as for the neighbouring slot that
  // shared one, which the other side was about to fill or empty. The queue's
  // items and result records are kept small enough (async_queue.h) that
  // their slots are a single line each; the ring is calloc'ed and costs
  // resident memory only as far as it fills.
  struct alignas(kCacheLine) Slot {
    std::uint64_t seq;  // relative to the slot index; accessed via atomic_ref
    alignas(T) unsigned char storage[sizeof(T)];
  };
  static_assert(offsetof(Slot, storage) ==
                    (sizeof(std::uint64_t) + alignof(T) - 1) / alignof(T) * alignof(T),
                "the item follows its sequence number directly");
  static_assert(sizeof(Slot) % kCacheLine == 0, "slots fill whole cache lines (see above)");

  static std::atomic_ref<std::uint64_t> seq_of(Slot& s) noexcept {
    return std::atomic_ref<std::uint64_t>(s.seq);
  }

  // Positions never come near 2^63; the top bit of the enqueue position is
  // the send side's close.
  static constexpr std::uint64_t kSendClosed = std::uint64_t{1} << 63;
  // The receive side's close, in the receiver count: receivers_gone() reads
  // both with one load.
  static constexpr std::size_t kReceiversClosed = ~(SIZE_MAX >> 1);

  bool ring_send_closed() const noexcept {
    return (enq_.load(std::memory_order_relaxed) & kSendClosed) != 0;
  }
  bool ring_full() const noexcept {
    return (enq_.load(std::memory_order_relaxed) & ~kSendClosed) -
               deq_.load(std::memory_order_relaxed) >=
           capacity_;
  }

  // What a waiting receiver polls. It looks at the slot of the next position
  // and never at the enqueue position: a look at enq_ would pull its line to
  // the receiver's core, and the next send's compare-and-swap would then have
  // to take it back, one more cross-core transfer on every hand-off of a
  // queue that runs nearly empty. The slot's line moves with the item anyway.
  bool item_published() noexcept {
    std::uint64_t pos = deq_.load(std::memory_order_relaxed);
    std::size_t idx = static_cast<std::size_t>(slot_of_(pos));
    std::uint64_t seq = seq_of(slots_[idx]).load(std::memory_order_relaxed) + 2 * idx;
    return static_cast<std::int64_t>(seq - (2 * pos + 1)) >= 0;
  }
  // For the same reason a poller learns of close_sending() from a flag of
  // its own, on a line that nothing writes on the way of an item. A hint
  // only: the attempt that follows reads the close from enq_.
  bool send_closed_seen() const noexcept {
    return send_closed_hint_.load(std::memory_order_relaxed);
  }

  // Waits until every position below `end` has been published (or already
  // consumed).
  void wait_for_publishes(std::uint64_t end) noexcept {
    std::uint64_t first = deq_.load(std::memory_order_acquire);
    for (std::uint64_t pos = first; pos < end; ++pos) {
      std::size_t idx = static_cast<std::size_t>(slot_of_(pos));
      Slot& slot = slots_[idx];
      for (int spins = 0;; ++spins) {
        std::uint64_t seq = seq_of(slot).load(std::memory_order_acquire) + 2 * idx;
        if (static_cast<std::int64_t>(seq - (2 * pos + 1)) >= 0) break;
        if (spins < 64) {
          cpu_relax();
        } else {
          std::this_thread::yield();  // the sender may have lost its core
        }
      }
    }
  }

  SendStatus ring_push(T& value) noexcept {
    std::uint64_t pos = enq_.load(std::memory_order_relaxed);
    for (;;) {
      // A failed CAS reloads pos, so a close that lands meanwhile is seen
      // here before any slot is claimed.
      if (pos & kSendClosed) return SendStatus::closed;
      std::size_t idx = static_cast<std::size_t>(slot_of_(pos));
      Slot& slot = slots_[idx];
      // acquire: the consumer that freed this slot has finished with it.
      std::uint64_t seq = seq_of(slot).load(std::memory_order_acquire) + 2 * idx;
      auto diff = static_cast<std::int64_t>(seq - 2 * pos);
      if (diff == 0) {
        // relaxed: the slot's sequence number, not the position, publishes.
        if (enq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          ::new (static_cast<void*>(slot.storage)) T(std::move(value));
          // release: publishes the item to the consumer at this position.
          seq_of(slot).store(2 * pos + 1 - 2 * idx, std::memory_order_release);
          if (LastCpu::due(pos)) sender_cpu_.note();
          return SendStatus::ok;
        }
      } else if (diff < 0) {
        return SendStatus::full;  // the slot still holds the item from one lap ago
      } else {
        pos = enq_.load(std::memory_order_relaxed);
      }
    }
  }

  bool ring_pop(T& out) noexcept {
    std::uint64_t pos = deq_.load(std::memory_order_relaxed);
    for (;;) {
      std::size_t idx = static_cast<std::size_t>(slot_of_(pos));
      Slot& slot = slots_[idx];
      // acquire: pairs with the producer's release; the item is complete.
      std::uint64_t seq = seq_of(slot).load(std::memory_order_acquire) + 2 * idx;
      auto diff = static_cast<std::int64_t>(seq - (2 * pos + 1));
      if (diff == 0) {
        if (deq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          T* item = std::launder(reinterpret_cast<T*>(slot.storage));
          out = std::move(*item);
          item->~T();
          // release: hands the empty slot to the producer one lap ahead.
          seq_of(slot).store(2 * (pos + capacity_) - 2 * idx, std::memory_order_release);
          if (LastCpu::due(pos)) receiver_cpu_.note();
          return true;
        }
      } else if (diff < 0) {
        return false;  // nothing published at this position yet
      } else {
        pos = deq_.load(std::memory_order_relaxed);
      }
    }
  }

  RecvStatus ring_try_recv(T& out) noexcept {
    if (ring_pop(out)) {
      not_full_.notify_one();
      return RecvStatus::ok;
    }
    if (receivers_gone()) return RecvStatus::disconnected;
    // The close is read from the hint first, not from enq_: a receive that
    // finds the ring empty is the common case of a queue that runs nearly
    // empty, and a look at enq_ there pulls the senders' line to this core,
    // so that the next send's compare-and-swap must take it back, on the
    // way of the very item this receiver waits for (one cross-core transfer
    // a hand-off, on both channels of a round trip). A close that has set
    // the bit but not yet the hint makes this receive report `empty`, as if
    // it had come just before the close; a waiting receiver then learns of
    // it from the close's wake-up, which follows the hint.
    if (send_closed_hint_.load(std::memory_order_acquire)) {
      // acquire: pairs with close_sending(); every position below the
      // closed one has been claimed by a send that is publishing it.
      std::uint64_t enq = enq_.load(std::memory_order_acquire);
      if (deq_.load(std::memory_order_acquire) >= (enq & ~kSendClosed)) {
        return RecvStatus::disconnected;
      }
      return RecvStatus::empty;  // a claimed item is on its way; its send wakes us
    }
    if (!senders_gone()) return RecvStatus::empty;
    // Every sender is gone and their publishes are visible (the acquire of
    // senders_gone()):
    // one more look decides between a late item and the final state.
    if (ring_pop(out)) {
      not_full_.notify_one();
      return RecvStatus::ok;
    }
    return RecvStatus::disconnected;
  }

  std::size_t drop_buffered() noexcept {
    std::size_t dropped = 0;
    T sink{};
    while (ring_pop(sink)) {
      sink = T{};
      ++dropped;
    }
    return dropped;
  }

  // ---- rendezvous (capacity == 0) -----------------------------------------

  enum class NodeState : std::uint32_t { waiting, done, disconnected, closed };

  struct RvNode {
    T* value;  // senders: the offered value; receivers: where to put it
    std::atomic<std::uint32_t> state{static_cast<std::uint32_t>(NodeState::waiting)};
    EventCount parked;
    RvNode* next = nullptr;
    RvNode* prev = nullptr;
  };

  struct RvList {
    RvNode* head = nullptr;
    RvNode* tail = nullptr;

    void push_back(RvNode* n) noexcept {
      n->prev = tail;
      n->next = nullptr;
      if (tail) tail->next = n;
      else head = n;
      tail = n;
    }
    RvNode* pop_front() noexcept {
      RvNode* n = head;
      if (n) unlink(n);
      return n;
    }
    void unlink(RvNode* n) noexcept {
      if (n->prev) n->prev->next = n->next;
      else head = n->next;
      if (n->next) n->next->prev = n->prev;
      else tail = n->prev;
      n->next = n->prev = nullptr;
    }
  };

  static void finish_node(RvNode* n, NodeState st) noexcept {
    n->state.store(static_cast<std::uint32_t>(st), std::memory_order_release);
    n->parked.notify_all();
  }

  static void wake_all_locked(RvList& list) noexcept {
    while (RvNode* n = list.pop_front()) finish_node(n, NodeState::disconnected);
  }

  // The last end of one kind is gone: every waiter of the other kind wakes
  // to find the channel disconnected.
  void wake_other_side(RvList& rv_waiters, EventCount& ring_waiters) noexcept {
    if (capacity_ == 0) {
      std::lock_guard<std::mutex> lk(rv_mutex_);
      wake_all_locked(rv_waiters);
    } else {
      ring_waiters.notify_all();
    }
  }

  // Waits on `node` until a partner completes it or the deadline passes.
  // Returns the node's final state; on timeout the node is unlinked here.
  NodeState rv_park(RvNode& node, RvList& list, Deadline deadline) {
    for (;;) {
      auto key = node.parked.prepare_wait();
      auto st = static_cast<NodeState>(node.state.load(std::memory_order_acquire));
      if (st != NodeState::waiting) {
        node.parked.cancel_wait();
        // The partner completes the node and notifies it under the mutex;
        // passing through the mutex once keeps this stack frame (and the
        // node in it) alive until the partner is done touching it.
        std::lock_guard<std::mutex> lk(rv_mutex_);
        return st;
      }
      if (!node.parked.wait(key, deadline)) {
        std::lock_guard<std::mutex> lk(rv_mutex_);
        st = static_cast<NodeState>(node.state.load(std::memory_order_acquire));
        if (st == NodeState::waiting) {
          list.unlink(&node);
          return NodeState::waiting;  // timed out, nothing exchanged
        }
        return st;
      }
    }
  }

  SendStatus rv_send(T& value, std::optional<Deadline> deadline) {
    RvNode node;
    {
      std::lock_guard<std::mutex> lk(rv_mutex_);
      if (receivers_gone()) return SendStatus::disconnected;
      if (rv_send_closed_) return SendStatus::closed;
      if (RvNode* r = rv_receivers_.pop_front()) {
        *r->value = std::move(value);
        finish_node(r, NodeState::done);
        return SendStatus::ok;
      }
      if (!deadline) return SendStatus::full;
      node.value = &value;
      rv_senders_.push_back(&node);
    }
    switch (rv_park(node, rv_senders_, *deadline)) {
      case NodeState::done: return SendStatus::ok;
      case NodeState::disconnected: return SendStatus::disconnected;
      case NodeState::closed: return SendStatus::closed;
      case NodeState::waiting: break;
    }
    return SendStatus::timeout;
  }

  RecvStatus rv_recv(T& out, std::optional<Deadline> deadline) {
    RvNode node;
    {
      std::lock_guard<std::mutex> lk(rv_mutex_);
      if (receivers_gone()) return RecvStatus::disconnected;
      if (RvNode* s = rv_senders_.pop_front()) {
        out = std::move(*s->value);
        finish_node(s, NodeState::done);
        return RecvStatus::ok;
      }
      if (senders_gone() || rv_send_closed_) return RecvStatus::disconnected;
      if (!deadline) return RecvStatus::empty;
      node.value = &out;
      rv_receivers_.push_back(&node);
    }
    switch (rv_park(node, rv_receivers_, *deadline)) {
      case NodeState::done: return RecvStatus::ok;
      case NodeState::disconnected:
      case NodeState::closed: return RecvStatus::disconnected;
      case NodeState::waiting: break;
    }
    return RecvStatus::timeout;
  }

  // ---- state ---------------------------------------------------------------
  //
  // Constant after construction: capacity_, slot_of_, after_loss_,
  // ring_memory_, slots_.
  // Lock-free: enq_, deq_ (ring positions; enq_ also the send side's close),
  // senders_, receivers_ (also the receive side's close), send_closed_hint_
  // (the close again, for pollers), sender_cpu_ and receiver_cpu_ (hints for
  // pollers, on a line that is written only when a side moves to another CPU).
  // Protected by rv_mutex_: rv_senders_, rv_receivers_, rv_send_closed_
  // (capacity 0 only).

  const std::size_t capacity_;
  const RingIndex slot_of_;      // pos % capacity_
  const AfterLoss after_loss_;   // what a ring's waiter does that lost a hand-off
  void* ring_memory_ = nullptr;  // as calloc gave it; slots_ is the first whole line in it
  Slot* slots_ = nullptr;

  alignas(kCacheLine) std::atomic<std::uint64_t> enq_{0};
  alignas(kCacheLine) std::atomic<std::uint64_t> deq_{0};
  // Read by every send (receivers_gone) and by every waiter's poll (the
  // hints), written only when an end is added or goes, on a close, and when
  // a side moves: a line that stays shared by both sides. Beside enq_ and
  // deq_, the hints cost a cross-core transfer on every hand-off of a ring
  // that runs nearly empty: a waiting receiver reads sender_cpu_ on each
  // round of its poll, which pulled enq_'s line to its core, and the next
  // send's compare-and-swap had to take it back on the way of the very item
  // the receiver waited for (and likewise deq_ for a sender waiting for
  // room).
  alignas(kCacheLine) std::atomic<std::size_t> senders_{1};
  std::atomic<std::size_t> receivers_{1};
  std::atomic<bool> send_closed_hint_{false};  // see send_closed_seen()
  LastCpu sender_cpu_;
  LastCpu receiver_cpu_;

  alignas(kCacheLine) EventCount not_empty_;  // receivers park here
  SpinWindow recv_window_;
  alignas(kCacheLine) EventCount not_full_;  // senders park here
  SpinWindow send_window_;

  mutable std::mutex rv_mutex_;
  RvList rv_senders_;
  RvList rv_receivers_;
  bool rv_send_closed_ = false;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class WeakSender;

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity,
                                               AfterLoss after_loss = AfterLoss::park);

namespace detail {

enum class EndKind : unsigned char { sender, receiver };

// What the two counted ends share: a copy is one more end of its kind, and
// the core learns when the last end of a kind goes.
template <class T, EndKind Kind>
class CountedEnd {
 public:
  CountedEnd(const CountedEnd& o) noexcept : core_(o.core_) {
    if constexpr (Kind == EndKind::sender) {
      core_->add_sender();
    } else {
      core_->add_receiver();
    }
  }
  CountedEnd(CountedEnd&& o) noexcept = default;
  CountedEnd& operator=(CountedEnd o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~CountedEnd() {
    if (!core_) return;
    if constexpr (Kind == EndKind::sender) {
      core_->release_sender();
    } else {
      core_->release_receiver();
    }
  }

  std::size_t capacity() const noexcept { return core_->capacity(); }
  std::size_t size_approx() const noexcept { return core_->size_approx(); }
  // True once every end of the other kind is gone.
  bool is_disconnected() const noexcept {
    if constexpr (Kind == EndKind::sender) {
      return core_->receivers_gone();
    } else {
      return core_->senders_gone();
    }
  }

 protected:
  explicit CountedEnd(std::shared_ptr<ChannelCore<T>> core) noexcept : core_(std::move(core)) {}
  std::shared_ptr<ChannelCore<T>> core_;
};

}  // namespace detail

// A counted sending end: while one exists, receivers wait for what it may
// send.
template <class T>
class Sender : public detail::CountedEnd<T, detail::EndKind::sender> {
 public:
  // A send that fails leaves `value` with the caller, unmoved.
  SendStatus try_send(T& value) { return this->core_->try_send(value); }
  SendStatus send(T& value) { return this->core_->send_until(value, kNoDeadline); }
  SendStatus send_until(T& value, Deadline deadline) {
    return this->core_->send_until(value, deadline);
  }
  // See ChannelCore::below and send_within; for a channel of capacity > 0.
  bool below(std::size_t limit, std::uint64_t* deq_seen) const noexcept {
    return this->core_->below(limit, deq_seen);
  }
  template <class Limit>
  SendStatus send_within(T& value, Limit&& limit, std::uint64_t* deq_seen) {
    return this->core_->send_within(value, std::forward<Limit>(limit), deq_seen);
  }

  void close_sending() noexcept { this->core_->close_sending(); }

 private:
  friend class WeakSender<T>;
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t, AfterLoss);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) noexcept
      : detail::CountedEnd<T, detail::EndKind::sender>(std::move(core)) {}
};

// A counted receiving end: once none is left, sends fail at once.
template <class T>
class Receiver : public detail::CountedEnd<T, detail::EndKind::receiver> {
 public:
  RecvStatus try_recv(T& out) { return this->core_->try_recv(out); }
  RecvStatus recv_until(T& out, Deadline deadline) {
    return this->core_->recv_until(out, deadline);
  }
  RecvStatus recv(T& out) { return this->core_->recv_until(out, kNoDeadline); }
  // See ChannelCore::received_count.
  std::uint64_t received_count() const noexcept { return this->core_->received_count(); }
  // A hint for a poller: an item is there to take (ChannelCore::next_published).
  bool next_published() noexcept { return this->core_->next_published(); }

  // See "Shutdown" above; returns how many buffered items were dropped.
  std::size_t close_receiving() noexcept { return this->core_->close_receiving(); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t, AfterLoss);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) noexcept
      : detail::CountedEnd<T, detail::EndKind::receiver>(std::move(core)) {}
};

// A sending end that does not keep the channel connected. It can still
// close the channel for sending, and drop what is buffered: the owner of a
// channel keeps one to end it without holding the lock of its counted end.
template <class T>
class WeakSender {
 public:
  explicit WeakSender(const Sender<T>& s) noexcept : core_(s.core_) {}

  std::size_t size_approx() const noexcept { return core_->size_approx(); }
  // See ChannelCore::sent_count.
  std::uint64_t sent_count() const noexcept { return core_->sent_count(); }
  std::size_t capacity() const noexcept { return core_->capacity(); }
  void close_sending() noexcept { core_->close_sending(); }
  void wake_senders() noexcept { core_->wake_senders(); }
  bool is_closed() const noexcept { return core_->sending_closed(); }
  // Receives and drops every buffered item; returns how many.
  std::size_t drop_buffered() noexcept { return core_->drop_now(); }

  // A counted Sender, unless every counted sender is already gone.
  std::optional<Sender<T>> upgrade() const {
    if (!core_->try_add_sender()) return std::nullopt;
    return Sender<T>(core_);
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// `after_loss`: what a waiter of the ring does whose poll lost the hand-off
// it saw to another waiter (wait_policy.h).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, AfterLoss after_loss) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity, after_loss);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace brask::engine
