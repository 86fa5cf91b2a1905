// AsyncQueue: the native work queue behind every Python queue object.
//
// Contract
//   * push() assigns ids 1, 2, 3, ... (one per call that reaches id
//     assignment) and moves the item into a bounded item channel. A push in
//     order (begin_push_in_order) takes its id as its item enters the
//     channel instead: ids then follow channel order, and a push that fails
//     uses none.
//   * start() / start_with_results() take the item channel's receiving end
//     out of the queue, once, and run detached worker threads on it.
//   * Result-producing workers send one ProcessedResult per item into the
//     result channel, from which get() / get_blocking() take them.
//   * close() ends the queue's intake for good: pushes fail, workers finish
//     what is buffered and end, and a receive that finds nothing left reports
//     `drained`. join() waits for the worker threads to end. Waits can have a
//     deadline; every outcome is a Status code (see status.h).
//   * A worker thread that cannot be made ready (WorkerThreadHooks::
//     thread_start) breaks the queue: it closes, drops what is queued, and
//     every push and receive from then on reports `broken`.
//
// Ownership
//   Every field is a shared handle on a holder with a mutex of its own. Worker
//   threads copy the handles they need and never refer to the queue, so they
//   may outlive it: destroying the queue drops the item channel's only
//   sending end, the workers drain what is buffered and end by themselves.
//
// Locks
//   No thread holds two of these mutexes at once, but a push in order, which
//   reads and raises total_pushed inside the sender lock (a counter's mutex
//   is held for one read or increment and never around another lock), and
//   none is held across a call into a worker function or across a wait hook, so a caller that owns
//   some outer lock (the interpreter lock) and only ever try-locks here, or
//   releases that lock before waiting, cannot deadlock with the workers.
//
// Thread safety
//   Every operation may be called from any thread concurrently; none needs
//   exclusive access to the queue object.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/bytes.h"
#include "engine/channel.h"
#include "engine/guarded.h"
#include "engine/linger.h"
#include "engine/relay.h"
#include "engine/status.h"

namespace brask::engine {

enum class ExecutionMode : std::uint8_t { sequential = 0, parallel = 1 };

inline ExecutionMode mode_from_byte(std::uint8_t m) noexcept {
  return m == 0 ? ExecutionMode::sequential : ExecutionMode::parallel;
}

// Something of the binding's that travels with one item or result record
// (a large item's data, the exception a worker raised). The engine only moves
// and drops it; the binding's destructor must be safe on any thread that
// drops an item or a record.
class Attachment {
 public:
  virtual ~Attachment() = default;
};

struct QueueItem {
  std::uint64_t id = 0;
  Bytes data;
  // Set by the binding in place of `data` for the items it keeps in a form of
  // its own (a large item, copied once into what its worker function hands
  // on); handed to the worker function, which may take what it holds.
  std::unique_ptr<Attachment> carried;
};

// The message of a record whose processing failed: an optional string one
// pointer wide, where std::optional<std::string> takes 40 bytes (see below).
class ErrorText {
 public:
  ErrorText() noexcept = default;
  ErrorText& operator=(std::string text) {
    text_ = std::make_unique<std::string>(std::move(text));
    return *this;
  }
  bool has_value() const noexcept { return text_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  // Only where has_value().
  const std::string& operator*() const noexcept { return *text_; }
  const std::string* operator->() const noexcept { return text_.get(); }
  friend bool operator==(const ErrorText& e, const std::string& s) noexcept {
    return e.has_value() && *e == s;
  }

 private:
  std::unique_ptr<std::string> text_;
};

struct ProcessedResult {
  std::uint64_t id = 0;
  Bytes result;                            // empty when error is present
  ErrorText error;                         // present exactly when processing failed
  std::unique_ptr<Attachment> attachment;  // null unless the worker function set one
};

// Items and result records move between threads through the slots of a
// ring, a cache line each with the slot's sequence number (channel.h): a
// record that grew past one line would cost a one-item round trip one more
// cross-core transfer on every hand-off.
static_assert(sizeof(QueueItem) + sizeof(std::uint64_t) <= detail::kCacheLine,
              "an item's slot fits one cache line");
static_assert(sizeof(ProcessedResult) + sizeof(std::uint64_t) <= detail::kCacheLine,
              "a result record's slot fits one cache line");

struct QueueStats {
  std::uint64_t total_pushed = 0;
  std::uint64_t total_processed = 0;
  std::uint64_t total_errors = 0;
  std::uint64_t active_workers = 0;
};

// Messages of the queue that a user can meet.
inline constexpr const char* kQueueAlreadyStarted = "Queue already started";
inline constexpr const char* kSendFailedPrefix = "Failed to send item: ";
inline constexpr const char* kNotStartedAndFull = "the queue is not started and its buffer is full";
inline constexpr const char* kResultReceiverMissing = "Result receiver not available";
inline constexpr const char* kRecvFailedPrefix = "Failed to receive result: ";
inline constexpr const char* kNoRunningWorker = "no running worker can produce a result";
inline constexpr const char* kSpawnFailedPrefix = "failed to spawn thread: ";

class Notifier;
struct QueueLife;

// Called between the slices of a long wait, with no queue lock held.
// Returning false abandons the wait; the operation then reports
// Status::interrupted() and has changed nothing but what it documents.
class WaitHook {
 public:
  virtual ~WaitHook() = default;
  virtual Clock::duration slice() const noexcept { return Clock::duration::max(); }
  virtual bool keep_waiting() { return true; }
};

// What a worker function tells its thread after an item:
//   processed    go on with the next item;
//   stop_thread  end this thread now (the item is dropped uncounted);
//   drain        the function can take no more items, ever (its host is
//                going away): drop this and every later item uncounted
//                without calling it again, but keep receiving so that
//                pushes neither fail nor wait;
//   failed       as processed, and the item failed: counted in total_errors.
enum class Verdict : std::uint8_t { processed, stop_thread, drain, failed };

// What both kinds of worker function hear from their threads.
class WorkerThreadHooks {
 public:
  virtual ~WorkerThreadHooks() = default;
  // Called on a worker thread when it is about to wait: for an item, or for
  // room in the result channel.
  virtual void idle() noexcept {}
  // Whether the thread still keeps something of its last item that it lets
  // go later (rest()). The thread asks before it waits for an item.
  virtual bool keeps_leftover() noexcept { return false; }
  // Called on a worker thread that keeps a leftover and has waited a while
  // (kRestAfter) for an item in vain: time to let it go.
  virtual void rest() noexcept {}
  // Called once on each worker thread just before it ends, unless it ends by
  // an exception the engine cannot catch.
  virtual void thread_exit() noexcept {}
  // Called once on each worker thread before it takes its first item. False
  // means the thread cannot serve: it breaks the queue (see the contract)
  // and ends. May throw InternalError, which ends the thread.
  virtual bool thread_start() { return true; }
};

// How long a worker thread that keeps a leftover of its last item waits for
// the next item before it lets the leftover go (WorkerThreadHooks::rest):
// long enough for whoever waits for that item's result to have taken it,
// since letting a large buffer go can hold the interpreter lock for
// milliseconds.
inline constexpr auto kRestAfter = std::chrono::milliseconds(1);

// Fire-and-forget worker function. Called concurrently from every worker
// thread of one start. May throw InternalError, which ends the calling
// thread with the item uncounted. The item's bytes stay the thread's: it
// lets them go only once the item is done with (counted, its result sent),
// since giving a large buffer back to the system can take long, and
// nobody should wait for that.
class WorkerFn : public WorkerThreadHooks {
 public:
  virtual Verdict call(std::uint64_t id, const Bytes& data, Attachment* carried) = 0;
};

struct WorkOutcome {
  // stop_thread and drain: as for Verdict.
  enum class Kind : std::uint8_t { bytes, error, stop_thread, drain };
  Kind kind = Kind::bytes;
  Bytes bytes;                             // Kind::bytes
  ErrorText message;                       // Kind::error
  std::unique_ptr<Attachment> attachment;  // moved into the result record

  static WorkOutcome ok(Bytes b) { return {Kind::bytes, std::move(b), {}, nullptr}; }
  // Allocates here, where the caller can still answer a shortage, so that
  // handing the text on to the record cannot fail.
  static WorkOutcome failed(std::string m) {
    WorkOutcome out{Kind::error, {}, {}, nullptr};
    out.message = std::move(m);
    return out;
  }
  static WorkOutcome stop() { return {Kind::stop_thread, {}, {}, nullptr}; }
  static WorkOutcome drain_rest() { return {Kind::drain, {}, {}, nullptr}; }
};

// Result-producing worker function: as WorkerFn, but each call yields bytes
// or an error message.
class ResultWorkerFn : public WorkerThreadHooks {
 public:
  virtual WorkOutcome call(std::uint64_t id, const Bytes& data, Attachment* carried) = 0;
};

// Outcome of a push attempt that must not wait.
enum class PushAttempt : std::uint8_t { sent, must_wait, failed };

// How much room a start_with_results gives its result channel:
//   fixed      kResultCapacity, whether the queue is open or closed;
//   for_close  kResultCapacity while the queue is open, and once it is
//              closed room for every result still to come (the items
//              buffered or in hand at the close), so that a close followed
//              by a join cannot wait for a reader that is the joiner itself.
enum class ResultRoom : std::uint8_t { fixed, for_close };

class AsyncQueue {
 public:
  using ItemSender = Sender<QueueItem>;
  using ItemReceiver = Receiver<QueueItem>;
  using ResultSender = Sender<ProcessedResult>;
  using ResultReceiver = Receiver<ProcessedResult>;
  using SharedReceiver = std::shared_ptr<ResultReceiver>;

  // Builds both channels with capacity `buffer_size`. Throws std::bad_alloc
  // when the rings cannot be allocated and InternalError when their size does
  // not fit the address range. `outer_lock` says whether the queue's threads
  // take turns on an outer lock, which its relay and lingers then hand over.
  AsyncQueue(std::uint8_t mode, std::uint64_t buffer_size,
             OuterLock outer_lock = OuterLock::present);
  AsyncQueue(AsyncQueue&&) noexcept = default;
  AsyncQueue& operator=(AsyncQueue&&) = delete;
  AsyncQueue(const AsyncQueue&) = delete;
  ~AsyncQueue();

  // ---- push ----------------------------------------------------------------

  // A push split so that the first two steps never wait for anything but a
  // counter's mutex: begin_push() assigns the id, try_push() attempts the
  // send with a try-lock. Only finish_push() waits (for the sender lock and
  // for room), slicing its wait through the hook.
  struct PushTicket {
    QueueItem item;
    std::uint64_t id = 0;  // item.id, kept here: item is moved from once sent
    // The id is given inside the sender lock, by the send that queues the
    // item; until then id is 0.
    bool in_order = false;
  };

  PushTicket begin_push(Bytes data, std::unique_ptr<Attachment> carried = nullptr);
  PushTicket begin_push_in_order(Bytes data, std::unique_ptr<Attachment> carried = nullptr);
  // On `failed`, *error holds the failure (Status::closed() after close()).
  PushAttempt try_push(PushTicket& ticket, Status* error);
  Status finish_push(PushTicket& ticket, WaitHook& hook);
  // As above, giving up at `deadline` with Status::timeout(); the ticket
  // then still holds its item, which was not queued. A deadline that has
  // passed makes one attempt (which may wait a moment for another thread's
  // send that holds the sender lock).
  Status finish_push(PushTicket& ticket, WaitHook& hook, Deadline deadline);
  // All three in a row.
  Status push(Bytes data, WaitHook& hook);
  Status push(Bytes data);

  // ---- mode and counters ---------------------------------------------------

  std::uint8_t get_mode();
  // Any byte: 0 is sequential, every other value parallel (mode_from_byte).
  // The start reads it; after the start it changes only what get_mode()
  // says.
  void set_mode(std::uint8_t mode);
  std::uint64_t active_workers();
  std::uint64_t total_pushed();
  std::uint64_t total_processed();
  std::uint64_t total_errors();
  QueueStats stats();

  // ---- processing ----------------------------------------------------------

  Status start(std::shared_ptr<WorkerFn> worker, std::uint64_t num_workers);
  Status start_with_results(std::shared_ptr<ResultWorkerFn> worker, std::uint64_t num_workers,
                            ResultRoom room = ResultRoom::fixed);
  bool is_started();

  // The hand-over of the outer lock among this queue's threads (relay.h).
  const std::shared_ptr<Relay>& relay() const noexcept { return relay_; }

  // ---- results -------------------------------------------------------------

  std::optional<ProcessedResult> get();
  Result<ProcessedResult> get_blocking(WaitHook& hook);
  Result<ProcessedResult> get_blocking();
  // A result, or why there is none: timeout (none waiting now; nothing was
  // taken), drained (closed and nothing left, ever), no_worker (open, but
  // nothing can ever produce one), error (no result channel).
  Result<ProcessedResult> try_get();
  // As try_get, waiting until `deadline` (kNoDeadline: no limit) in slices
  // of the hook; also interrupted.
  Result<ProcessedResult> get_until(Deadline deadline, WaitHook& hook);

  // ---- lifecycle -----------------------------------------------------------

  // Closes the item channel for sending: pushes, waiting or new, fail with
  // Status::closed(); workers still process every buffered item, then end.
  // `immediate` also drops the buffered items and closes the result channel
  // for receiving (buffered results are dropped, a worker's send fails at
  // once), so nothing can keep the workers from ending. Idempotent; an
  // immediate close after a plain one cancels what is left. Returns how many
  // items this call dropped.
  std::uint64_t close(bool immediate);
  bool is_closed();
  // Items dropped by close(immediate=true) or by a break, in all.
  std::uint64_t cancelled();
  // True once a worker thread broke the queue.
  bool is_broken();
  // Waits until every worker thread of this queue has ended and let go of
  // everything it held (ok), or until `deadline` (timeout), in slices of the
  // hook (interrupted). A queue that never started has no threads.
  Status join(Deadline deadline, WaitHook& hook);
  // Worker threads of this queue that have not ended yet.
  std::uint64_t live_threads();
  // True on one of this queue's own worker threads, whose join would wait
  // for itself.
  bool is_own_worker_thread() const noexcept;

  // The queue's notifier (notifier.h): notified after each result sent,
  // when the last worker thread ends, and on close.
  Notifier& notifier() noexcept;

  // get_blocking() lingers for a batch of buffered results before handing
  // over the first one, and a push that had to wait lingers for a batch of
  // free slots, as long as the count keeps growing (linger.h); neither does
  // without an outer lock to hand over.
  static constexpr std::size_t kResultCapacity = 128;

 private:
  // What a start runs its threads on: the item receiver, taken out for good
  // (nullptr if the queue is started), and how many threads the mode asks
  // for.
  struct StartPlan {
    std::shared_ptr<ItemReceiver> items;
    std::uint64_t threads = 0;
  };
  StartPlan plan_start(std::uint64_t num_workers);
  // What a waiter of the queue's channels does that lost a hand-off.
  AfterLoss after_loss() const noexcept;
  // The failure of a send into the item channel.
  Status send_failure(SendStatus s);
  // The send of a push under the sender lock, giving an in-order ticket its id.
  SendStatus send_locked(ItemSender& sender, PushTicket& t, std::optional<Deadline> wait_until);
  void linger_for_batch(ResultReceiver& rx);
  // Before a wait for a result, and for room: see kNextBatchAwait.
  void await_next_result(ResultReceiver& rx, Deadline deadline);
  void await_room(ItemSender& sender, Deadline deadline);
  void linger_for_room(ItemSender& sender);

  // Field order is destruction order (see ~AsyncQueue).
  Shared<ItemSender, TimedSmallMutex> item_sender_;
  Shared<std::optional<ItemReceiver>> item_receiver_;
  // Weak, so that once the last worker that sends results is gone the result
  // channel reports it, and a waiting get_blocking() can end instead of
  // waiting for results that nothing can produce.
  Shared<std::optional<WeakSender<ProcessedResult>>> result_sender_;
  Shared<SharedReceiver> result_receiver_;
  Shared<ExecutionMode> mode_;
  SharedCounter total_pushed_;
  SharedCounter active_workers_;
  SharedCounter total_processed_;
  SharedCounter total_errors_;

  // Not a field of the queue proper: a non-counting view of the item channel,
  // constant after construction, that lets get_blocking() see whether more
  // results are on their way, and close() close the channel without the
  // sender lock.
  std::optional<WeakSender<QueueItem>> item_backlog_;
  // Shared with the worker threads: closed state, the live-thread count and
  // the notifier.
  std::shared_ptr<QueueLife> life_;
  // Not a field either: shared with the worker functions, which may outlive
  // the queue. Constant after construction, as is its activity.
  std::shared_ptr<Relay> relay_;
};

}  // namespace brask::engine
