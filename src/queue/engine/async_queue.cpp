#include "engine/async_queue.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/linger.h"
#include "engine/stderr_line.h"

namespace brask::engine {
namespace {

class NoInterrupt final : public WaitHook {};

// Takes the next item, telling the worker function first when there is none
// yet and the thread is about to wait.
template <class Fn>
bool next_item(AsyncQueue::ItemReceiver& items, Fn& fn, QueueItem& item) {
  RecvStatus s = items.try_recv(item);
  if (s == RecvStatus::empty) {
    fn.idle();
    s = items.recv(item);
  }
  return s == RecvStatus::ok;
}

Deadline slice_deadline(const WaitHook& hook) {
  auto slice = hook.slice();
  auto now = Clock::now();
  if (slice >= kNoDeadline - now) return kNoDeadline;
  return now + slice;
}

void report_thread_failure(const char* what) noexcept {
  std::string line = "brask_queue: a worker thread ended after an internal failure: ";
  try {
    line += what;
  } catch (...) {
  }
  (void)write_stderr_line(line);
}

// Runs a worker loop's body, then lets the worker function say goodbye on
// this thread -- also when an internal failure ends the thread early, so the
// function can give back what it holds for the thread (the item that failed
// stays counted as in progress).
template <class Fn, class Loop>
void run_loop_then_exit(Fn& fn, Loop&& loop) {
  try {
    loop();
  } catch (const std::exception&) {
    fn.idle();
    fn.thread_exit();
    throw;
  }
  fn.idle();
  fn.thread_exit();
}

// Runs `body` as the whole life of a detached worker thread. An internal
// failure ends the thread with a report; a forced unwind (pthread_exit from
// an interpreter that is finalising) must pass through untouched.
template <class Body>
void run_worker_thread(Body& body) {
  try {
    body();
  } catch (...) {
    if (caught_forced_unwind()) throw;
    try {
      throw;
    } catch (const std::exception& e) {
      report_thread_failure(e.what());
    } catch (...) {
      report_thread_failure("unknown exception");
    }
  }
}

// Starts `count` detached threads, each running a copy of `make_body()`.
// Throws InternalError("failed to spawn thread: ...") on the first refusal;
// threads started before it keep running.
template <class MakeBody>
void spawn_threads(std::uint64_t count, MakeBody&& make_body) {
  for (std::uint64_t i = 0; i < count; ++i) {
    auto body = make_body();
    try {
      std::thread([body = std::move(body)]() mutable { run_worker_thread(body); }).detach();
    } catch (const std::system_error& e) {
      throw InternalError(std::string(kSpawnFailedPrefix) + e.what());
    }
  }
}

// Receives and drops items until the item channel closes.
void drop_remaining(AsyncQueue::ItemReceiver& items) {
  QueueItem sink;
  while (items.recv(sink) == RecvStatus::ok) sink = QueueItem{};
}

// The worker function asked its thread to stop taking items: the current
// one is dropped uncounted. A draining thread keeps receiving (and dropping),
// so that pushes neither fail nor wait.
template <class Fn>
void end_early(bool drain, Counter& active, Fn& fn, AsyncQueue::ItemReceiver& items) {
  active.decrement();
  if (!drain) return;
  fn.idle();
  drop_remaining(items);
}

struct FireAndForgetLoop {
  std::shared_ptr<AsyncQueue::ItemReceiver> items;
  std::shared_ptr<WorkerFn> fn;
  SharedCounter active;
  SharedCounter processed;

  void operator()() {
    run_loop_then_exit(*fn, [this] {
      QueueItem item;
      while (next_item(*items, *fn, item)) {
        active->increment();
        Verdict v = fn->call(item.id, std::move(item.data));
        if (v != Verdict::processed) {
          end_early(v == Verdict::drain, *active, *fn, *items);
          break;
        }
        processed->increment();
        active->decrement();
      }
    });
  }
};

struct ResultLoop {
  std::shared_ptr<AsyncQueue::ItemReceiver> items;
  std::optional<AsyncQueue::ResultSender> results;
  std::shared_ptr<ResultWorkerFn> fn;
  SharedCounter active;
  SharedCounter processed;
  SharedCounter errors;

  void operator()() {
    run_loop_then_exit(*fn, [this] {
      QueueItem item;
      while (next_item(*items, *fn, item)) {
        active->increment();
        WorkOutcome out = fn->call(item.id, std::move(item.data));
        if (out.kind == WorkOutcome::Kind::stop_thread || out.kind == WorkOutcome::Kind::drain) {
          // A draining result thread keeps its result sender: callers still
          // waiting for results (daemon threads of an exiting program) wait
          // on quietly rather than fail, like pushes, which keep being taken.
          end_early(out.kind == WorkOutcome::Kind::drain, *active, *fn, *items);
          break;
        }
        bool failed = out.kind == WorkOutcome::Kind::error;
        ProcessedResult record;
        record.id = item.id;
        if (failed) {
          record.error = std::move(out.message);
        } else {
          record.result = std::move(out.bytes);
        }
        // Fails only once the queue (the only receiver) is gone: then the
        // record has nobody to go to.
        if (results->try_send(record) == SendStatus::full) {
          fn->idle();
          (void)results->send(record);
        }
        if (failed) errors->increment();
        processed->increment();
        active->decrement();
      }
    });
  }
};

std::uint64_t thread_count(ExecutionMode mode, std::uint64_t num_workers) {
  return mode == ExecutionMode::sequential ? 1 : num_workers;
}

}  // namespace

AsyncQueue::AsyncQueue(std::uint8_t mode, std::uint64_t buffer_size) {
  if (buffer_size > SIZE_MAX) throw InternalError("buffer size too large for the address range");
  auto [item_tx, item_rx] = make_channel<QueueItem>(static_cast<std::size_t>(buffer_size));
  auto [result_tx, result_rx] =
      make_channel<ProcessedResult>(static_cast<std::size_t>(buffer_size));
  item_backlog_.emplace(item_tx);
  item_sender_ = make_shared_guarded<ItemSender, std::timed_mutex>(std::move(item_tx));
  item_receiver_ = make_shared_guarded<std::optional<ItemReceiver>>(std::move(item_rx));
  // Only the weak end is kept: nothing sends into the construction-time
  // result channel, and its receivers should know it.
  result_sender_ =
      make_shared_guarded<std::optional<WeakSender<ProcessedResult>>>(WeakSender(result_tx));
  result_receiver_ = make_shared_guarded<std::optional<ResultReceiver>>(std::move(result_rx));
  mode_ = make_shared_guarded<ExecutionMode>(mode_from_byte(mode));
  total_pushed_ = std::make_shared<Counter>();
  active_workers_ = std::make_shared<Counter>();
  total_processed_ = std::make_shared<Counter>();
  total_errors_ = std::make_shared<Counter>();
}

AsyncQueue::~AsyncQueue() {
  // Field order: the item channel's sending end goes first, so workers learn
  // at once that nothing more will come.
  item_sender_.reset();
  item_receiver_.reset();
  result_sender_.reset();
  result_receiver_.reset();
  mode_.reset();
  total_pushed_.reset();
  active_workers_.reset();
  total_processed_.reset();
  total_errors_.reset();
}

// ---- push --------------------------------------------------------------------

// The ticket needs no handle of its own on the sender: the queue outlives
// every call of its methods.
AsyncQueue::PushTicket AsyncQueue::begin_push(Bytes data) {
  PushTicket t{QueueItem{0, std::move(data)}};
  t.item.id = total_pushed_->increment();
  return t;
}

PushAttempt AsyncQueue::try_push(PushTicket& t, Status* error) {
  SendStatus s = SendStatus::full;
  if (!item_sender_->try_with([&](ItemSender& sender) { s = sender.try_send(t.item); })) {
    return PushAttempt::must_wait;
  }
  switch (s) {
    case SendStatus::ok: return PushAttempt::sent;
    case SendStatus::disconnected:
      *error = Status::error(std::string(kSendFailedPrefix) + kSendDisconnectedText);
      return PushAttempt::failed;
    case SendStatus::full:
    case SendStatus::timeout: break;
  }
  // No room. Before start, only a start could make room, and the caller's
  // own push is what stands in the way of one, so waiting would be forever.
  if (!is_started()) {
    *error = Status::error(std::string(kSendFailedPrefix) + kNotStartedAndFull);
    return PushAttempt::failed;
  }
  return PushAttempt::must_wait;
}

Status AsyncQueue::finish_push(PushTicket& t, WaitHook& hook) {
  bool checked_started = false;
  for (;;) {
    {
      auto lk = item_sender_->try_lock_until(slice_deadline(hook));
      if (lk) {
        SendStatus s = (*lk)->try_send(t.item);
        if (s == SendStatus::full && !checked_started) {
          // Checked with the sender lock released: no two queue locks at once.
          lk.reset();
          if (!is_started()) {
            return Status::error(std::string(kSendFailedPrefix) + kNotStartedAndFull);
          }
          checked_started = true;
          continue;
        }
        if (s == SendStatus::full) s = (*lk)->send_until(t.item, slice_deadline(hook));
        if (s == SendStatus::ok) {
          ItemSender& sender = **lk;
          lk.reset();
          linger_for_room(sender);
          return Status::ok();
        }
        if (s == SendStatus::disconnected) {
          return Status::error(std::string(kSendFailedPrefix) + kSendDisconnectedText);
        }
      }
    }
    // A slice ran out; the sender lock is released here.
    if (!hook.keep_waiting()) return Status::interrupted();
  }
}

Status AsyncQueue::push(Bytes data, WaitHook& hook) {
  PushTicket t = begin_push(std::move(data));
  Status error = Status::ok();
  switch (try_push(t, &error)) {
    case PushAttempt::sent: return Status::ok();
    case PushAttempt::failed: return error;
    case PushAttempt::must_wait: break;
  }
  return finish_push(t, hook);
}

Status AsyncQueue::push(Bytes data) {
  NoInterrupt hook;
  return push(std::move(data), hook);
}

// ---- mode and counters ---------------------------------------------------------

std::uint8_t AsyncQueue::get_mode() {
  return mode_->with([](ExecutionMode& m) { return static_cast<std::uint8_t>(m); });
}

Status AsyncQueue::set_mode(std::uint8_t mode) {
  mode_->with([mode](ExecutionMode& m) { m = mode_from_byte(mode); });
  return Status::ok();
}

std::uint64_t AsyncQueue::active_workers() { return active_workers_->get(); }
std::uint64_t AsyncQueue::total_pushed() { return total_pushed_->get(); }
std::uint64_t AsyncQueue::total_processed() { return total_processed_->get(); }
std::uint64_t AsyncQueue::total_errors() { return total_errors_->get(); }

QueueStats AsyncQueue::stats() {
  QueueStats s;
  s.total_pushed = total_pushed_->get();
  s.total_processed = total_processed_->get();
  s.total_errors = total_errors_->get();
  s.active_workers = active_workers_->get();
  return s;
}

bool AsyncQueue::is_started() {
  return item_receiver_->with([](std::optional<ItemReceiver>& rx) { return !rx.has_value(); });
}

// ---- processing ----------------------------------------------------------------

std::shared_ptr<AsyncQueue::ItemReceiver> AsyncQueue::take_item_receiver() {
  std::optional<ItemReceiver> taken =
      item_receiver_->with([](std::optional<ItemReceiver>& rx) { return std::exchange(rx, {}); });
  if (!taken) return nullptr;
  return std::make_shared<ItemReceiver>(std::move(*taken));
}

Status AsyncQueue::start(std::shared_ptr<WorkerFn> worker, std::uint64_t num_workers) {
  std::shared_ptr<WorkerFn> fn = std::move(worker);
  ExecutionMode mode = mode_->with([](ExecutionMode& m) { return m; });
  std::shared_ptr<ItemReceiver> items = take_item_receiver();
  if (!items) return Status::error(kQueueAlreadyStarted);

  spawn_threads(thread_count(mode, num_workers), [&] {
    return FireAndForgetLoop{items, fn, active_workers_, total_processed_};
  });
  return Status::ok();
}

Status AsyncQueue::start_with_results(std::shared_ptr<ResultWorkerFn> worker,
                                      std::uint64_t num_workers) {
  std::shared_ptr<ResultWorkerFn> fn = std::move(worker);
  ExecutionMode mode = mode_->with([](ExecutionMode& m) { return m; });
  std::shared_ptr<ItemReceiver> items = take_item_receiver();
  if (!items) return Status::error(kQueueAlreadyStarted);

  auto [tx, rx] = make_channel<ProcessedResult>(kResultCapacity);
  result_sender_->with(
      [&](std::optional<WeakSender<ProcessedResult>>& slot) { slot.emplace(WeakSender(tx)); });
  result_receiver_->with([&](std::optional<ResultReceiver>& slot) { slot = std::move(rx); });

  spawn_threads(thread_count(mode, num_workers), [&] {
    return ResultLoop{items, tx, fn, active_workers_, total_processed_, total_errors_};
  });
  return Status::ok();
}

// ---- results -------------------------------------------------------------------

std::optional<ProcessedResult> AsyncQueue::get() {
  return result_receiver_->with([](std::optional<ResultReceiver>& rx) {
    std::optional<ProcessedResult> out;
    if (rx && rx->try_recv(out.emplace()) != RecvStatus::ok) out.reset();
    return out;
  });
}

void AsyncQueue::linger_for_batch(ResultReceiver& rx) {
  // The caller is about to retake the interpreter lock to hand this result
  // over. While workers still have items, they need that lock for every
  // item, so retaking it now means one lock hand-over per result. Lingering
  // briefly for a few more lets one hand-over serve a batch; the next calls
  // take them without waiting. Once no item is left, none is coming soon.
  auto backlog_gone = [&] { return item_backlog_->size_approx() == 0; };
  if (backlog_gone()) return;
  linger(
      kLingerForBatch, [&] { return rx.size_approx(); }, backlog_gone);
}

void AsyncQueue::linger_for_room(ItemSender& sender) {
  // The item is in. The caller is about to retake the interpreter lock and,
  // typically, push again into a channel that is full again at once: one
  // lock hand-over with the workers per item. While the workers drain, a
  // short wait for a batch of free slots lets the next pushes go through
  // without waiting.
  std::size_t cap = sender.capacity();
  if (cap < 4) return;
  Linger::Limits limits = kLingerForBatch;
  limits.want = std::min(limits.want, cap / 2);
  linger(
      limits, [&] { return cap - std::min(cap, sender.size_approx()); }, [] { return false; });
}

Result<ProcessedResult> AsyncQueue::get_blocking(WaitHook& hook) {
  std::optional<ResultReceiver> rx =
      result_receiver_->with([](std::optional<ResultReceiver>& slot) { return slot; });
  if (!rx) return Result<ProcessedResult>::failure(Status::error(kResultReceiverMissing));
  ProcessedResult out;
  for (;;) {
    switch (rx->recv_until(out, slice_deadline(hook))) {
      case RecvStatus::ok:
        linger_for_batch(*rx);
        return Result<ProcessedResult>::success(std::move(out));
      case RecvStatus::disconnected:
        return Result<ProcessedResult>::failure(
            Status::error(std::string(kRecvFailedPrefix) + kNoRunningWorker));
      case RecvStatus::empty:
      case RecvStatus::timeout: break;
    }
    if (!hook.keep_waiting()) return Result<ProcessedResult>::failure(Status::interrupted());
  }
}

Result<ProcessedResult> AsyncQueue::get_blocking() {
  NoInterrupt hook;
  return get_blocking(hook);
}

}  // namespace brask::engine
