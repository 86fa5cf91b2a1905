#include "engine/async_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/linger.h"
#include "engine/notifier.h"
#include "engine/stderr_line.h"

namespace brask::engine {

// What the queue shares with its worker threads about its own life. Lives
// as long as the queue or any of its threads.
struct QueueLife {
  // Set by close(); never cleared.
  std::atomic<bool> closed{false};
  std::atomic<bool> results_closed{false};
  // Set by a worker thread that could not be made ready; never cleared.
  std::atomic<bool> broken{false};
  std::atomic<std::uint64_t> cancelled{0};
  // Whether the last linger for a batch of results, and for a batch of free
  // slots, got it in full (see kNextBatchAwait). Relaxed: hints; threads
  // that race lose one wait's best choice.
  std::atomic<bool> results_came_full{false};
  std::atomic<bool> room_came_full{false};
  // Threads started and not yet ended; join() waits on threads_changed for 0.
  std::atomic<std::uint64_t> live_threads{0};
  EventCount threads_changed;
  Notifier notifier;
};

namespace {

// Which queue's worker the current thread is, if any: join() refuses to
// wait for the thread that calls it.
thread_local const QueueLife* t_worker_of = nullptr;

// Counts one worker thread for as long as it lives. Destroyed last on the
// thread, after everything else it held.
class LiveThread {
 public:
  explicit LiveThread(std::shared_ptr<QueueLife> life) noexcept : life_(std::move(life)) {
    t_worker_of = life_.get();
  }
  LiveThread(const LiveThread&) = delete;
  LiveThread& operator=(const LiveThread&) = delete;
  ~LiveThread() {
    t_worker_of = nullptr;
    // acq_rel: everything this thread did happens-before a join that sees 0.
    if (life_->live_threads.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      life_->threads_changed.notify_all();
      life_->notifier.notify_fenced();
    }
  }

 private:
  std::shared_ptr<QueueLife> life_;
};

Deadline earlier(Deadline a, Deadline b) { return a < b ? a : b; }

// The queue's receiving end of its results, shared by the calls that wait on
// it. A wait holds it by this pointer rather than by a copy of the end: a
// copy counts one more receiver, and that count lives on the line the
// workers read on every send (to fail once no receiver is left), so counting
// up and down on every get_blocking cost the worker's next send a cache miss.
// The pointer's own count, on a line of its own, stays with the callers.
struct alignas(detail::kCacheLine) ReceiverBox {
  AsyncQueue::ResultReceiver rx;
};

AsyncQueue::SharedReceiver share_receiver(AsyncQueue::ResultReceiver rx) {
  auto box = std::make_shared<ReceiverBox>(ReceiverBox{std::move(rx)});
  return AsyncQueue::SharedReceiver(box, &box->rx);
}

class NoInterrupt final : public WaitHook {};

// Takes the next item, after a try_recv that gave `s`: telling the worker
// function first when there is none yet and the thread is about to wait.
template <class Fn>
bool next_item(AsyncQueue::ItemReceiver& items, Fn& fn, QueueItem& item, RecvStatus s) {
  if (s == RecvStatus::empty) {
    fn.idle();
    if (fn.keeps_leftover()) {
      s = items.recv_until(item, Clock::now() + kRestAfter);
      if (s != RecvStatus::timeout) return s == RecvStatus::ok;
      fn.rest();
    }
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
void spawn_threads(const std::shared_ptr<QueueLife>& life, std::uint64_t count,
                   MakeBody&& make_body) {
  for (std::uint64_t i = 0; i < count; ++i) {
    auto body = make_body();
    life->live_threads.fetch_add(1, std::memory_order_relaxed);
    try {
      std::thread([life, body = std::move(body)]() mutable {
        LiveThread live(life);
        // Moved into this frame so that it goes before `live` does, also
        // when an unwind passes through.
        auto own = std::move(body);
        run_worker_thread(own);
      }).detach();
    } catch (const std::system_error& e) {
      life->live_threads.fetch_sub(1, std::memory_order_relaxed);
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

// A thread that could not be made ready breaks its queue: it closes the
// queue, drops what is queued, and ends every wait on it, so that nobody
// waits for items that no thread of it will take. `results` is the thread's
// end of the result channel, if it has one.
void break_queue(QueueLife& life, AsyncQueue::ItemReceiver& items,
                 AsyncQueue::ResultSender* results) noexcept {
  // seq_cst, before the channels end: whoever finds a channel ended also
  // finds the queue broken.
  life.broken.store(true, std::memory_order_seq_cst);
  life.results_closed.store(true, std::memory_order_seq_cst);
  life.closed.store(true, std::memory_order_seq_cst);
  // Pushes, waiting or new, fail at once; the other threads end after the
  // item they have in hand, whose results go nowhere.
  std::size_t dropped = items.close_receiving();
  life.cancelled.fetch_add(dropped, std::memory_order_relaxed);
  if (results != nullptr) results->close_sending();
  life.notifier.notify_fenced();
}

// The loop both kinds of worker thread run: every item it receives is
// counted active while `process` handles it, then processed, unless
// `process` asks the thread to stop. `broken` runs instead when the thread
// cannot be made ready.
template <class Fn, class Process, class Broken>
void process_items(AsyncQueue::ItemReceiver& items, Fn& fn, Counter& active, Counter& processed,
                   Process&& process, Broken&& broken) {
  run_loop_then_exit(fn, [&] {
    if (!fn.thread_start()) {
      broken();
      return;
    }
    QueueItem item;
    QueueItem next;
    RecvStatus s = items.try_recv(item);
    while (next_item(items, fn, item, s)) {
      active.increment();
      // Items that follow one another without a wait are counted active
      // from the first to the last, without the fall and rise between two:
      // those were two locked instructions on every item of a busy worker,
      // and a reader, who reads one counter at a time, cannot tell them
      // from a fall it missed. The next item is asked for before this one
      // is counted processed, so that a thread that finds none leaves
      // `active` right after `processed` grows, as for a single item.
      for (;;) {
        Verdict v = process(item);
        if (v != Verdict::processed) {
          end_early(v == Verdict::drain, active, fn, items);
          return;
        }
        s = items.try_recv(next);
        processed.increment();
        if (s != RecvStatus::ok) break;
        // Only after the count: freeing a large item can take the
        // allocator back to the system (unmapping, trimming its heap), for
        // a millisecond and more, and the item's result and count must not
        // wait behind that.
        item = std::move(next);
      }
      active.decrement();
      item.data.clear();
      item.carried.reset();
    }
  });
}

struct FireAndForgetLoop {
  std::shared_ptr<AsyncQueue::ItemReceiver> items;
  std::shared_ptr<WorkerFn> fn;
  SharedCounter active;
  SharedCounter processed;
  SharedCounter errors;
  std::shared_ptr<QueueLife> life;

  void operator()() {
    process_items(
        *items, *fn, *active, *processed,
        [this](QueueItem& item) {
          Verdict v = fn->call(item.id, item.data, item.carried.get());
          if (v != Verdict::failed) return v;
          errors->increment();
          return Verdict::processed;
        },
        [this] { break_queue(*life, *items, nullptr); });
  }
};

struct ResultLoop {
  std::shared_ptr<AsyncQueue::ItemReceiver> items;
  std::optional<AsyncQueue::ResultSender> results;
  std::shared_ptr<ResultWorkerFn> fn;
  SharedCounter active;
  SharedCounter processed;
  SharedCounter errors;
  std::shared_ptr<QueueLife> life;
  // While the queue is open, results wait for room once this many are
  // buffered; 0: only once the channel is full.
  std::size_t open_limit = 0;
  // This thread's last look at the result channel's dequeue position (each
  // thread has its own copy of the loop).
  std::uint64_t deq_seen = 0;

  // Sends `record`, waiting for room as long as it takes.
  SendStatus send(ProcessedResult& record) {
    if (open_limit == 0) {
      SendStatus sent = results->try_send(record);
      if (sent != SendStatus::full) return sent;
      fn->idle();
      return results->send(record);
    }
    // acquire: pairs with close(); once closed, the channel's whole capacity
    // is there for what is left.
    auto limit = [this] {
      return life->closed.load(std::memory_order_acquire) ? SIZE_MAX : open_limit;
    };
    if (results->below(limit(), &deq_seen)) {
      SendStatus sent = results->try_send(record);
      if (sent != SendStatus::full) return sent;
    }
    fn->idle();
    return results->send_within(record, limit, &deq_seen);
  }

  void operator()() {
    process_items(
        *items, *fn, *active, *processed,
        [this](QueueItem& item) {
          WorkOutcome out = fn->call(item.id, item.data, item.carried.get());
          // A draining result thread keeps its result sender: callers still
          // waiting for results (daemon threads of an exiting program) wait on
          // quietly rather than fail, like pushes, which keep being taken.
          if (out.kind == WorkOutcome::Kind::stop_thread) return Verdict::stop_thread;
          if (out.kind == WorkOutcome::Kind::drain) return Verdict::drain;
          bool failed = out.kind == WorkOutcome::Kind::error;
          ProcessedResult record;
          record.id = item.id;
          if (failed) {
            record.error = std::move(out.message);
          } else {
            record.result = std::move(out.bytes);
          }
          record.attachment = std::move(out.attachment);
          // Fails only once the queue (the only receiver) is gone, or closed
          // its results, or broke: then the record has nobody to go to.
          SendStatus sent = send(record);
          // The send's wake-up check fenced after publishing (notifier.h).
          if (sent == SendStatus::ok) life->notifier.notify();
          if (failed) errors->increment();
          return Verdict::processed;
        },
        [this] { break_queue(*life, *items, results ? &*results : nullptr); });
  }
};

std::uint64_t thread_count(ExecutionMode mode, std::uint64_t num_workers) {
  return mode == ExecutionMode::sequential ? 1 : num_workers;
}

}  // namespace

AsyncQueue::AsyncQueue(std::uint8_t mode, std::uint64_t buffer_size, OuterLock outer_lock)
    : life_(std::make_shared<QueueLife>()), relay_(std::make_shared<Relay>(outer_lock)) {
  if (buffer_size > SIZE_MAX) throw InternalError("buffer size too large for the address range");
  auto [item_tx, item_rx] =
      make_channel<QueueItem>(static_cast<std::size_t>(buffer_size), after_loss());
  auto [result_tx, result_rx] =
      make_channel<ProcessedResult>(static_cast<std::size_t>(buffer_size), after_loss());
  item_backlog_.emplace(item_tx);
  item_sender_ = make_shared_guarded<ItemSender, TimedSmallMutex>(std::move(item_tx));
  item_receiver_ = make_shared_guarded<std::optional<ItemReceiver>>(std::move(item_rx));
  // A queue has a result channel from its construction, of the item
  // buffer's capacity, though no worker ever sends into it and
  // start_with_results replaces it: a get_blocking() before any start (or
  // after a fire-and-forget one) must report that no running worker can
  // produce a result, where a missing channel would report "Result receiver
  // not available". Only the weak end is kept, so that its receivers see at
  // once that nothing sends into it.
  result_sender_ =
      make_shared_guarded<std::optional<WeakSender<ProcessedResult>>>(WeakSender(result_tx));
  result_receiver_ = make_shared_guarded<SharedReceiver>(share_receiver(std::move(result_rx)));
  mode_ = make_shared_guarded<ExecutionMode>(mode_from_byte(mode));
  total_pushed_ = std::make_shared<Counter>();
  active_workers_ = std::make_shared<Counter>();
  total_processed_ = std::make_shared<Counter>();
  total_errors_ = std::make_shared<Counter>();
}

// The workers of a queue take turns at the outer lock where there is one,
// and run at once where there is none (AfterLoss).
AfterLoss AsyncQueue::after_loss() const noexcept {
  return relay_->active() ? AfterLoss::park : AfterLoss::poll_on;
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
  item_backlog_.reset();
  life_.reset();
}

// ---- push --------------------------------------------------------------------

// The ticket needs no handle of its own on the sender: the queue outlives
// every call of its methods.
AsyncQueue::PushTicket AsyncQueue::begin_push(Bytes data, std::unique_ptr<Attachment> carried) {
  PushTicket t{QueueItem{0, std::move(data), std::move(carried)}};
  t.item.id = total_pushed_->increment();
  t.id = t.item.id;
  return t;
}

// Every push of a queue must be of one kind: the ids of pushes in order are
// right only if every raise of total_pushed happens inside the sender lock.
AsyncQueue::PushTicket AsyncQueue::begin_push_in_order(Bytes data,
                                                       std::unique_ptr<Attachment> carried) {
  PushTicket t{QueueItem{0, std::move(data), std::move(carried)}};
  t.in_order = true;
  return t;
}

SendStatus AsyncQueue::send_locked(ItemSender& sender, PushTicket& t,
                                   std::optional<Deadline> wait_until) {
  // Inside the sender lock no other push can raise the counter, so the
  // next id is read now and taken only if the item goes in.
  if (t.in_order) t.item.id = total_pushed_->get() + 1;
  SendStatus s = wait_until ? sender.send_until(t.item, *wait_until) : sender.try_send(t.item);
  if (t.in_order && s == SendStatus::ok) t.id = total_pushed_->increment();
  return s;
}

Status AsyncQueue::send_failure(SendStatus s) {
  if (s == SendStatus::closed) return Status::closed();
  // No receiver left: a break ended them, or every worker ended after a
  // close; or, for a queue that was never closed, every worker has ended.
  if (life_->broken.load(std::memory_order_acquire)) return Status::broken();
  if (life_->closed.load(std::memory_order_acquire)) return Status::closed();
  return Status::error(std::string(kSendFailedPrefix) + kSendDisconnectedText);
}

PushAttempt AsyncQueue::try_push(PushTicket& t, Status* error) {
  SendStatus s = SendStatus::full;
  if (!item_sender_->try_with(
          [&](ItemSender& sender) { s = send_locked(sender, t, std::nullopt); })) {
    return PushAttempt::must_wait;
  }
  switch (s) {
    case SendStatus::ok: return PushAttempt::sent;
    case SendStatus::disconnected:
    case SendStatus::closed: *error = send_failure(s); return PushAttempt::failed;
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
  return finish_push(t, hook, kNoDeadline);
}

// How long a push whose deadline has passed still waits for the sender lock:
// a thread that holds it only to send needs far less, and one that holds it
// to wait for room means there is none.
constexpr auto kLockGrace = std::chrono::milliseconds(1);

Status AsyncQueue::finish_push(PushTicket& t, WaitHook& hook, Deadline deadline) {
  bool checked_started = false;
  for (;;) {
    Deadline slice_end = earlier(slice_deadline(hook), deadline);
    {
      Deadline lock_until = slice_end;
      if (deadline != kNoDeadline) {
        Deadline floor = Clock::now() + kLockGrace;
        if (lock_until < floor) lock_until = floor;
      }
      auto lk = item_sender_->try_lock_until(lock_until);
      if (lk) {
        SendStatus s = send_locked(**lk, t, std::nullopt);
        if (s == SendStatus::full && !checked_started) {
          // Checked with the sender lock released: no two queue locks at once.
          lk.reset();
          if (!is_started()) {
            return Status::error(std::string(kSendFailedPrefix) + kNotStartedAndFull);
          }
          checked_started = true;
          continue;
        }
        if (s == SendStatus::full) {
          await_room(**lk, slice_end);
          s = send_locked(**lk, t, slice_end);
        }
        if (s == SendStatus::ok) {
          ItemSender& sender = **lk;
          lk.reset();
          linger_for_room(sender);
          return Status::ok();
        }
        if (s == SendStatus::disconnected || s == SendStatus::closed) return send_failure(s);
      }
    }
    // A slice ran out; the sender lock is released here.
    if (Clock::now() >= deadline) return Status::timeout();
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

void AsyncQueue::set_mode(std::uint8_t mode) {
  mode_->with([mode](ExecutionMode& m) { m = mode_from_byte(mode); });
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

AsyncQueue::StartPlan AsyncQueue::plan_start(std::uint64_t num_workers) {
  ExecutionMode mode = mode_->with([](ExecutionMode& m) { return m; });
  std::optional<ItemReceiver> taken =
      item_receiver_->with([](std::optional<ItemReceiver>& rx) { return std::exchange(rx, {}); });
  if (!taken) return {};
  return {std::make_shared<ItemReceiver>(std::move(*taken)), thread_count(mode, num_workers)};
}

Status AsyncQueue::start(std::shared_ptr<WorkerFn> worker, std::uint64_t num_workers) {
  std::shared_ptr<WorkerFn> fn = std::move(worker);
  StartPlan plan = plan_start(num_workers);
  if (!plan.items) return Status::error(kQueueAlreadyStarted);

  spawn_threads(life_, plan.threads, [&] {
    return FireAndForgetLoop{plan.items,    fn,   active_workers_, total_processed_,
                             total_errors_, life_};
  });
  return Status::ok();
}

namespace {

std::size_t add_capped(std::size_t a, std::uint64_t b) {
  return b >= SIZE_MAX - a ? SIZE_MAX : a + static_cast<std::size_t>(b);
}

}  // namespace

Status AsyncQueue::start_with_results(std::shared_ptr<ResultWorkerFn> worker,
                                      std::uint64_t num_workers, ResultRoom room) {
  std::shared_ptr<ResultWorkerFn> fn = std::move(worker);
  StartPlan plan = plan_start(num_workers);
  if (!plan.items) return Status::error(kQueueAlreadyStarted);

  std::size_t capacity = kResultCapacity;
  std::size_t open_limit = 0;
  if (room == ResultRoom::for_close) {
    // What a close leaves to come: the items buffered (at most the item
    // channel's capacity) and one in hand per thread. While open, the
    // results themselves may pass kResultCapacity by one less than the
    // threads (send_within), so each thread counts twice. The ring is
    // calloc'ed: room that is never used costs no resident memory.
    std::uint64_t threads2 = plan.threads > UINT64_MAX / 2 ? UINT64_MAX : 2 * plan.threads;
    capacity = add_capped(add_capped(kResultCapacity, item_backlog_->capacity()), threads2);
    open_limit = kResultCapacity;
  }
  auto [tx, rx] = make_channel<ProcessedResult>(capacity, after_loss());
  result_sender_->with(
      [&](std::optional<WeakSender<ProcessedResult>>& slot) { slot.emplace(WeakSender(tx)); });
  SharedReceiver shared = share_receiver(std::move(rx));
  result_receiver_->with([&](SharedReceiver& slot) { slot.swap(shared); });

  spawn_threads(life_, plan.threads, [&] {
    return ResultLoop{plan.items,    tx,    fn,        active_workers_, total_processed_,
                      total_errors_, life_, open_limit};
  });
  return Status::ok();
}

// ---- results -------------------------------------------------------------------

std::optional<ProcessedResult> AsyncQueue::get() {
  return result_receiver_->with([](SharedReceiver& rx) {
    std::optional<ProcessedResult> out;
    if (rx && rx->try_recv(out.emplace()) != RecvStatus::ok) out.reset();
    return out;
  });
}

namespace {

void note_batch(std::atomic<bool>& came_full, bool full) noexcept {
  if (full != came_full.load(std::memory_order_relaxed)) {
    came_full.store(full, std::memory_order_relaxed);
  }
}

// Polls `ready` as a ring's wait polls, for at most kNextBatchAwait. Only
// that bound's running out says that the other side is slow now (the
// caller's deadline says nothing of it), and ends such polls until a batch
// comes in full again.
template <class Ready>
void await_batch(std::atomic<bool>& came_full, Deadline deadline, Ready&& ready) noexcept {
  Deadline bound = Clock::now() + kNextBatchAwait;
  const LastCpu unknown;  // where the other side runs is not known here
  if (spin_until(ready, unknown, earlier(bound, deadline), kNextBatchAwait)) return;
  if (Clock::now() >= bound) came_full.store(false, std::memory_order_relaxed);
}

}  // namespace

void AsyncQueue::linger_for_batch(ResultReceiver& rx) {
  // The caller is about to retake the interpreter lock to hand this result
  // over. While workers still have items, they need that lock for every
  // item, so retaking it now means one lock hand-over per result. Lingering
  // briefly for a few more lets one hand-over serve a batch; the next calls
  // take them without waiting. Once no item is left, none is coming soon.
  // Without an outer lock retaking it costs nothing to wait for.
  if (!relay_->active()) return;
  // Every item sent so far has had its result taken: the workers have
  // nothing left. Asked first because on a queue that one thread both feeds
  // and drains (a round trip of one item) both counts are on lines that
  // thread writes itself, while the item channel's dequeue position, which
  // the backlog is read from, is the worker's: looking at it cost a
  // cross-core transfer on the way back to the interpreter lock, on every
  // round trip. One result per item, so a count of results that reaches
  // the count of items means an empty channel and no item in hand.
  if (rx.received_count() >= item_backlog_->sent_count()) return;
  auto backlog_gone = [&] { return item_backlog_->size_approx() == 0; };
  if (backlog_gone()) return;
  note_batch(life_->results_came_full,
             linger(
                 kResultBatchLinger, [&] { return rx.size_approx(); }, backlog_gone));
}

void AsyncQueue::await_next_result(ResultReceiver& rx, Deadline deadline) {
  if (!relay_->active() || !life_->results_came_full.load(std::memory_order_relaxed)) return;
  if (item_backlog_->size_approx() == 0) return;
  // The slot of the next result, as the receive's own poll looks at it: a
  // look at the channel's counts would pull the worker's lines away on
  // every look.
  await_batch(life_->results_came_full, deadline, [&] {
    return rx.next_published() || life_->results_closed.load(std::memory_order_relaxed);
  });
}

void AsyncQueue::await_room(ItemSender& sender, Deadline deadline) {
  if (!relay_->active() || !life_->room_came_full.load(std::memory_order_relaxed)) return;
  std::size_t cap = sender.capacity();
  if (cap == 0) return;
  await_batch(life_->room_came_full, deadline, [&] {
    return sender.size_approx() < cap || sender.is_disconnected() || item_backlog_->is_closed();
  });
}

void AsyncQueue::linger_for_room(ItemSender& sender) {
  // The item is in. The caller is about to retake the interpreter lock and,
  // typically, push again into a channel that is full again at once: one
  // lock hand-over with the workers per item. While the workers drain, a
  // short wait for a batch of free slots lets the next pushes go through
  // without waiting. Without an outer lock there is no hand-over to spare.
  if (!relay_->active()) return;
  std::size_t cap = sender.capacity();
  std::optional<Linger::Limits> limits = room_linger(cap);
  if (!limits) return;
  note_batch(life_->room_came_full,
             linger(
                 *limits, [&] { return cap - std::min(cap, sender.size_approx()); },
                 [] { return false; }));
}

Result<ProcessedResult> AsyncQueue::get_blocking(WaitHook& hook) {
  Result<ProcessedResult> r = get_until(kNoDeadline, hook);
  // Only a queue that was closed drains; for any other, nothing more can
  // come because no worker is left.
  if (r.status.code() == Status::Code::drained) {
    r.status = Status::no_worker(std::string(kRecvFailedPrefix) + kNoRunningWorker);
  }
  return r;
}

namespace {

// What a receive from a queue whose results are closed reports.
Result<ProcessedResult> closed_result(const QueueLife& life) {
  return Result<ProcessedResult>::failure(
      life.broken.load(std::memory_order_acquire) ? Status::broken() : Status::drained());
}

Result<ProcessedResult> ended_result(const QueueLife& life) {
  if (life.broken.load(std::memory_order_acquire)) {
    return Result<ProcessedResult>::failure(Status::broken());
  }
  if (life.closed.load(std::memory_order_acquire)) {
    return Result<ProcessedResult>::failure(Status::drained());
  }
  return Result<ProcessedResult>::failure(
      Status::no_worker(std::string(kRecvFailedPrefix) + kNoRunningWorker));
}

}  // namespace

Result<ProcessedResult> AsyncQueue::try_get() {
  if (life_->results_closed.load(std::memory_order_acquire)) return closed_result(*life_);
  ProcessedResult out;
  RecvStatus s;
  {
    auto lk = result_receiver_->lock();
    if (!*lk) return Result<ProcessedResult>::failure(Status::error(kResultReceiverMissing));
    s = (*lk)->try_recv(out);
  }
  switch (s) {
    case RecvStatus::ok: return Result<ProcessedResult>::success(std::move(out));
    case RecvStatus::disconnected: return ended_result(*life_);
    case RecvStatus::empty:
    case RecvStatus::timeout: break;
  }
  return Result<ProcessedResult>::failure(Status::timeout());
}

Result<ProcessedResult> AsyncQueue::get_until(Deadline deadline, WaitHook& hook) {
  if (life_->results_closed.load(std::memory_order_acquire)) return closed_result(*life_);
  SharedReceiver rx = result_receiver_->with([](SharedReceiver& slot) { return slot; });
  if (!rx) return Result<ProcessedResult>::failure(Status::error(kResultReceiverMissing));
  ProcessedResult out;
  await_next_result(*rx, earlier(slice_deadline(hook), deadline));
  for (;;) {
    switch (rx->recv_until(out, earlier(slice_deadline(hook), deadline))) {
      case RecvStatus::ok:
        // A break that came during the wait ended it: what is left in the
        // channel is not handed on.
        if (life_->broken.load(std::memory_order_acquire)) {
          return Result<ProcessedResult>::failure(Status::broken());
        }
        linger_for_batch(*rx);
        return Result<ProcessedResult>::success(std::move(out));
      case RecvStatus::disconnected: return ended_result(*life_);
      case RecvStatus::empty:
      case RecvStatus::timeout: break;
    }
    if (Clock::now() >= deadline) return Result<ProcessedResult>::failure(Status::timeout());
    if (!hook.keep_waiting()) return Result<ProcessedResult>::failure(Status::interrupted());
  }
}

Result<ProcessedResult> AsyncQueue::get_blocking() {
  NoInterrupt hook;
  return get_blocking(hook);
}

// ---- lifecycle -----------------------------------------------------------------

std::uint64_t AsyncQueue::close(bool immediate) {
  // seq_cst, before the channel closes: a receive that finds the channel
  // ended must also find the queue closed, or it would report no_worker.
  life_->closed.store(true, std::memory_order_seq_cst);
  item_backlog_->close_sending();
  // Workers waiting for room under the open queue's bound may now use all of
  // it (ResultRoom::for_close).
  result_sender_->with([](std::optional<WeakSender<ProcessedResult>>& slot) {
    if (slot) slot->wake_senders();
  });
  std::uint64_t dropped = 0;
  if (immediate) {
    life_->results_closed.store(true, std::memory_order_seq_cst);
    dropped = item_backlog_->drop_buffered();
    // Closed outside the holder's lock: dropping records runs the binding's
    // attachment destructors, which may want the interpreter lock.
    SharedReceiver rx = result_receiver_->with([](SharedReceiver& slot) { return slot; });
    if (rx) rx->close_receiving();
    life_->cancelled.fetch_add(dropped, std::memory_order_relaxed);
  }
  life_->notifier.notify_fenced();
  return dropped;
}

bool AsyncQueue::is_closed() { return life_->closed.load(std::memory_order_acquire); }

std::uint64_t AsyncQueue::cancelled() { return life_->cancelled.load(std::memory_order_relaxed); }

bool AsyncQueue::is_broken() { return life_->broken.load(std::memory_order_acquire); }

std::uint64_t AsyncQueue::live_threads() {
  return life_->live_threads.load(std::memory_order_acquire);
}

bool AsyncQueue::is_own_worker_thread() const noexcept { return t_worker_of == life_.get(); }

Notifier& AsyncQueue::notifier() noexcept { return life_->notifier; }

Status AsyncQueue::join(Deadline deadline, WaitHook& hook) {
  EventCount& changed = life_->threads_changed;
  // The slice's end stays put across early wake-ups (a signal, one thread of
  // several ending): were it recomputed on each, wake-ups that come more
  // often than a slice would keep the hook, and so the signal handlers, from
  // ever running.
  Deadline slice_end = earlier(slice_deadline(hook), deadline);
  for (;;) {
    auto key = changed.prepare_wait();
    // acquire: pairs with the last thread's decrement.
    if (life_->live_threads.load(std::memory_order_acquire) == 0) {
      changed.cancel_wait();
      return Status::ok();
    }
    changed.wait(key, slice_end);
    if (life_->live_threads.load(std::memory_order_acquire) == 0) return Status::ok();
    Deadline now = Clock::now();
    if (now >= deadline) return Status::timeout();
    if (now >= slice_end) {
      if (!hook.keep_waiting()) return Status::interrupted();
      slice_end = earlier(slice_deadline(hook), deadline);
    }
  }
}

}  // namespace brask::engine
