// AsyncQueue: the native work queue behind every Python queue object.
//
// Contract
//   * push() assigns ids 1, 2, 3, ... (one per call that reaches id
//     assignment) and moves the item into a bounded item channel.
//   * start() / start_with_results() take the item channel's receiving end
//     out of the queue, once, and run detached worker threads on it.
//   * Result-producing workers send one ProcessedResult per item into the
//     result channel, from which get() / get_blocking() take them.
//
// Ownership
//   Every field is a shared handle on a holder with a mutex of its own. Worker
//   threads copy the handles they need and never refer to the queue, so they
//   may outlive it: destroying the queue drops the item channel's only
//   sending end, the workers drain what is buffered and end by themselves.
//
// Locks
//   No thread holds two of these mutexes at once, and none is held across a
//   call into a worker function or across a wait hook, so a caller that owns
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

struct QueueItem {
  std::uint64_t id = 0;
  Bytes data;
};

struct ProcessedResult {
  std::uint64_t id = 0;
  Bytes result;                      // empty when error is present
  std::optional<std::string> error;  // present exactly when processing failed
};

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
//                pushes neither fail nor wait.
enum class Verdict : std::uint8_t { processed, stop_thread, drain };

// Fire-and-forget worker function. Called concurrently from every worker
// thread of one start. May throw InternalError, which ends the calling
// thread with the item uncounted.
class WorkerFn {
 public:
  virtual ~WorkerFn() = default;
  virtual Verdict call(std::uint64_t id, Bytes data) = 0;
  // Called on a worker thread when it is about to wait: for an item, or for
  // room in the result channel.
  virtual void idle() noexcept {}
  // Called once on each worker thread just before it ends, unless it ends by
  // an exception the engine cannot catch.
  virtual void thread_exit() noexcept {}
};

struct WorkOutcome {
  // stop_thread and drain: as for Verdict.
  enum class Kind : std::uint8_t { bytes, error, stop_thread, drain };
  Kind kind = Kind::bytes;
  Bytes bytes;          // Kind::bytes
  std::string message;  // Kind::error

  static WorkOutcome ok(Bytes b) { return {Kind::bytes, std::move(b), {}}; }
  static WorkOutcome failed(std::string m) { return {Kind::error, {}, std::move(m)}; }
  static WorkOutcome stop() { return {Kind::stop_thread, {}, {}}; }
  static WorkOutcome drain_rest() { return {Kind::drain, {}, {}}; }
};

// Result-producing worker function: as WorkerFn, but each call yields bytes
// or an error message.
class ResultWorkerFn {
 public:
  virtual ~ResultWorkerFn() = default;
  virtual WorkOutcome call(std::uint64_t id, Bytes data) = 0;
  virtual void idle() noexcept {}
  virtual void thread_exit() noexcept {}
};

// Outcome of a push attempt that must not wait.
enum class PushAttempt : std::uint8_t { sent, must_wait, failed };

class AsyncQueue {
 public:
  using ItemSender = Sender<QueueItem>;
  using ItemReceiver = Receiver<QueueItem>;
  using ResultSender = Sender<ProcessedResult>;
  using ResultReceiver = Receiver<ProcessedResult>;

  // Builds both channels with capacity `buffer_size`. Throws std::bad_alloc
  // when the rings cannot be allocated and InternalError when their size does
  // not fit the address range.
  AsyncQueue(std::uint8_t mode, std::uint64_t buffer_size);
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
  };

  PushTicket begin_push(Bytes data);
  // On `failed`, *error holds the message.
  PushAttempt try_push(PushTicket& ticket, Status* error);
  Status finish_push(PushTicket& ticket, WaitHook& hook);
  // All three in a row.
  Status push(Bytes data, WaitHook& hook);
  Status push(Bytes data);

  // ---- mode and counters ---------------------------------------------------

  std::uint8_t get_mode();
  Status set_mode(std::uint8_t mode);
  std::uint64_t active_workers();
  std::uint64_t total_pushed();
  std::uint64_t total_processed();
  std::uint64_t total_errors();
  QueueStats stats();

  // ---- processing ----------------------------------------------------------

  Status start(std::shared_ptr<WorkerFn> worker, std::uint64_t num_workers);
  Status start_with_results(std::shared_ptr<ResultWorkerFn> worker, std::uint64_t num_workers);
  bool is_started();

  // The hand-over of the outer lock among this queue's threads (relay.h).
  const std::shared_ptr<Relay>& relay() const noexcept { return relay_; }

  // ---- results -------------------------------------------------------------

  std::optional<ProcessedResult> get();
  Result<ProcessedResult> get_blocking(WaitHook& hook);
  Result<ProcessedResult> get_blocking();

  static constexpr std::size_t kResultCapacity = 128;
  // get_blocking() lingers for a batch of buffered results before handing
  // over the first one, and a push that had to wait lingers for a batch of
  // free slots: as long as the count keeps growing (linger.h).
  static constexpr Linger::Limits kLingerForBatch{64, std::chrono::microseconds(10),
                                                  std::chrono::microseconds(100)};

 private:
  // The item receiver, taken out for good; nullptr if the queue is started.
  std::shared_ptr<ItemReceiver> take_item_receiver();
  void linger_for_batch(ResultReceiver& rx);
  static void linger_for_room(ItemSender& sender);

  // Field order is destruction order (see ~AsyncQueue).
  Shared<ItemSender, std::timed_mutex> item_sender_;
  Shared<std::optional<ItemReceiver>> item_receiver_;
  // Weak, so that once the last worker that sends results is gone the result
  // channel reports it, and a waiting get_blocking() can end instead of
  // waiting for results that nothing can produce.
  Shared<std::optional<WeakSender<ProcessedResult>>> result_sender_;
  Shared<std::optional<ResultReceiver>> result_receiver_;
  Shared<ExecutionMode> mode_;
  SharedCounter total_pushed_;
  SharedCounter active_workers_;
  SharedCounter total_processed_;
  SharedCounter total_errors_;

  // Not a field of the queue proper: a non-counting view of the item channel,
  // constant after construction, that lets get_blocking() see whether more
  // results are on their way.
  std::optional<WeakSender<QueueItem>> item_backlog_;
  // Not a field either: shared with the worker functions, which may outlive
  // the queue.
  std::shared_ptr<Relay> relay_ = std::make_shared<Relay>();
};

}  // namespace brask::engine
