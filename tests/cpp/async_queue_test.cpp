/*
 * Drives an AsyncQueue from outside and checks what pushes, results, counters, closes, joins and
 * breaks report. Worker functions record each call in a shared Probe, whose gate can hold workers
 * inside a call, so a test can build a full buffer or a busy worker before it acts. Waits go
 * through hooks: one bounds a wait that should end, one counts slices and then gives up, and one
 * shows that no wait took place. The usual order is to set up the probe, start the queue, push,
 * take results, close or destroy the queue, and then check that its detached threads ended.
 * Payloads choose the outcome of a call, which lets a result be matched to the item it came from.
 */
#include "engine/async_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/notifier.h"
#include "test_util.h"

#if defined(__linux__)
#include <poll.h>
#endif

// Under ThreadSanitizer the executable links src/toolchain/tsan_clocklock.cpp
// (the sender lock's timed acquisition, made visible to the runtime).

namespace brask::engine {
namespace {

using namespace brask::tests;

// The tests compare these texts in full, so a change of wording in the engine has to be made here
// too.
const std::string kNotStartedFullMessage =
    "Failed to send item: the queue is not started and its buffer is full";
// Expected while the queue is still open but no worker thread is left to receive. After a close
// the tests expect the status code `closed` instead, even once the threads have ended.
const std::string kDisconnectedPushMessage =
    "Failed to send item: sending on a disconnected channel";
// Expected from a result wait on an open queue that has no worker, whether it was never started,
// was started with zero threads, or lost its last thread.
const std::string kNoWorkerMessage =
    "Failed to receive result: no running worker can produce a result";

// A push with a deadline as the binding makes one (WorkQueue.submit): the
// id at once, a send that must not wait, then the wait; the id on success.
Result<std::uint64_t> push_until(AsyncQueue& q, Bytes data, Deadline deadline, WaitHook& hook) {
  // The id is taken here, before it is known whether the item can be sent. A push that fails or
  // times out has therefore used up its id, and later ids show a gap.
  AsyncQueue::PushTicket t = q.begin_push(std::move(data));
  // Read only when try_push answers `failed`. After `must_wait` it is overwritten by the status of
  // finish_push.
  Status s = Status::ok();
  switch (q.try_push(t, &s)) {
    case PushAttempt::sent: return Result<std::uint64_t>::success(t.id);
    case PushAttempt::failed: return Result<std::uint64_t>::failure(std::move(s));
    case PushAttempt::must_wait: break;
  }
  // Reached only from `must_wait`. The ticket still holds the item, so the same ticket is passed
  // on rather than a new one begun, which would take a second id.
  s = q.finish_push(t, hook, deadline);
  if (!s.is_ok()) return Result<std::uint64_t>::failure(std::move(s));
  return Result<std::uint64_t>::success(t.id);
}

// What the test's worker functions saw. Shared by the test and the worker
// threads, which may outlive the queue.
struct Probe {
  // Told of each thread's exit call by ProbeFn::thread_exit and asked by expect_threads_end once
  // the test expects the threads to be gone.
  std::shared_ptr<ThreadTracker> threads = std::make_shared<ThreadTracker>();
  // When set (before start, never after), every call waits for `hold` to open,
  // which keeps items buffered behind busy workers.
  bool holding = false;
  // Opened once by a test and not closed again: calls made after that are expected to pass
  // straight through, as the later pushes in the interrupt and timeout tests rely on.
  Gate hold;

  // Counts calls entered, not calls finished. It goes up before a call waits at `hold`, so a value
  // of 1 with `holding` set means that a worker has taken an item out of the buffer and keeps it.
  std::atomic<int> calls{0};
  // Calls between enter() and leave(). A call held at the gate counts, so this reaches the number
  // of threads when each of them is held.
  std::atomic<int> in_flight{0};
  // The highest value `in_flight` has reached. It stays at 1 if no two calls ever overlapped.
  std::atomic<int> max_in_flight{0};
  // Worker function objects that still exist, raised and lowered by ProbeFn's constructor and
  // destructor. It shows whether the queue or a thread still holds a function.
  std::atomic<int> fns_alive{0};

  // Guards `seen`, `thread_ids` and `tids`, which are written by worker threads while the test
  // reads them. The counters above are atomic and are used without it.
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, Bytes>> seen;  // in call order
  std::set<std::thread::id> thread_ids;
  std::set<long> tids;  // the kernel's ids of the calling threads

  // Records the call first, then counts it, and only then waits at the gate. A test that sees
  // `calls` reach n can therefore rely on n entries in `seen`, including those of calls still
  // held.
  void enter(std::uint64_t id, const Bytes& data) {
    {
      std::lock_guard<std::mutex> lk(mutex);
      seen.emplace_back(id, data);
      thread_ids.insert(std::this_thread::get_id());
      tids.insert(this_thread_tid());
    }
    // fetch_add returns the value before the addition, so the 1 is added to count this call too.
    int now = in_flight.fetch_add(1) + 1;
    int max = max_in_flight.load();
    // Raises the maximum without a lock. A failed exchange reloads `max`, and the condition is
    // tried again: with now = 2 and max = 1, if another thread stores 3 first, `max` becomes 3 and
    // the loop ends without lowering it.
    while (now > max && !max_in_flight.compare_exchange_weak(max, now)) {
    }
    calls.fetch_add(1);
    // Waits with the mutex already released. Holding it here would block the other workers in
    // enter() and the test in seen_now() and all_parked().
    if (holding) hold.wait();
  }

  void leave() { in_flight.fetch_sub(1); }

  // Returns a copy made under the lock, so the caller can walk through it while workers go on
  // adding calls.
  std::vector<std::pair<std::uint64_t, Bytes>> seen_now() {
    std::lock_guard<std::mutex> lk(mutex);
    return seen;
  }

  std::size_t thread_count() {
    std::lock_guard<std::mutex> lk(mutex);
    return thread_ids.size();
  }

  // True while every thread that made a call sleeps in the kernel: held in
  // its call, or waiting in the engine.
  bool all_parked() {
    // A thread appears in `tids` only after its first call. A worker that has not yet taken an
    // item is not looked at here, so tests first wait for the expected number of calls.
    std::lock_guard<std::mutex> lk(mutex);
    for (long tid : tids) {
      if (!parked(tid)) return false;
    }
    // Before the first call there is no thread to judge. Answering false then keeps an
    // eventually() loop polling instead of succeeding with nothing checked.
    return !tids.empty();
  }

  // The engine's threads are detached; the test is over only once they have
  // all ended and dropped the worker function.
  void expect_threads_end(int n) {
    // Waits for the threads first, because the exact comparison of exit calls below means
    // something only once no more of them can come.
    EXPECT_TRUE(threads->wait_ended(n)) << threads->ended() << " of " << n << " threads ended";
    EXPECT_EQ(threads->exit_calls(), n) << "thread_exit() must run once per thread";
    // Polled rather than compared once: thread_exit() is a method of the function object, so a
    // thread can let go of the object only after that call has been made.
    EXPECT_TRUE(eventually([&] { return fns_alive.load() == 0; }))
        << "a worker function outlived its threads";
  }
};

// Payloads the test workers treat specially: the first ends the calling
// thread by verdict, the second by an internal failure.
const Bytes kStopPayload = "stop";
const Bytes kThrowPayload = "throw";

// Payloads that begin with "fail" come back as errors; all others are
// transformed so that a result can be matched to the item it came from.
WorkOutcome transform(const Bytes& data) {
  // Copies the bytes into a string so that the prefix can be tested and the answer built from it.
  std::string text(data.view());
  // rfind with start position 0 can match only at the very beginning, which makes it a prefix
  // test. "fail-p0-3" comes back as the error "bad:fail-p0-3", while "p0-fail" becomes the result
  // "done:p0-fail".
  if (text.rfind("fail", 0) == 0) return WorkOutcome::failed("bad:" + text);
  return WorkOutcome::ok("done:" + text);
}

// What a probe's worker function answers for an item, by kind of function.
Verdict answer(Verdict*, const Bytes& data) {
  // The unnamed pointer is a tag that is never read. Overloads cannot differ by return type alone,
  // so ProbeFn passes a null pointer of its answer type to pick the matching one.
  return data == kStopPayload ? Verdict::stop_thread : Verdict::processed;
}
// The counterpart for functions with results. The stop payload must be tested before transform(),
// which would otherwise turn "stop" into the ordinary result "done:stop".
WorkOutcome answer(WorkOutcome*, const Bytes& data) {
  return data == kStopPayload ? WorkOutcome::stop() : transform(data);
}

// A worker function of either kind (WorkerFn or ResultWorkerFn) that reports
// to a Probe.
template <class Fn>
class ProbeFn final : public Fn {
  using Answer = decltype(std::declval<Fn&>().call(0, Bytes{}, nullptr));

 public:
  // Counts the object as alive from construction, so a function that a queue refuses or drops at
  // once is seen by the tests as well.
  explicit ProbeFn(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {
    probe_->fns_alive.fetch_add(1);
  }
  ~ProbeFn() override { probe_->fns_alive.fetch_sub(1); }

  // The item is recorded and the call counted as left before the payload can throw. An item that
  // ends its thread thus still shows in `seen`, and `in_flight` returns to its earlier value.
  Answer call(std::uint64_t id, const Bytes& data, Attachment*) override {
    probe_->enter(id, data);
    probe_->leave();
    if (data == kThrowPayload) throw InternalError("worker function failed");
    // The null pointer carries only its type, Verdict or WorkOutcome, and so selects the answer()
    // overload for this kind of function.
    return answer(static_cast<Answer*>(nullptr), data);
  }
  // Runs on the thread that is ending. The tracker's count lets expect_threads_end check that it
  // ran exactly once per thread.
  void thread_exit() noexcept override { probe_->threads->on_thread_exit(); }

 private:
  std::shared_ptr<Probe> probe_;
};

using ProbeWorker = ProbeFn<WorkerFn>;
using ProbeResultWorker = ProbeFn<ResultWorkerFn>;

// Which start method a test uses: `fire_and_forget` goes through start() and yields no results,
// `with_results` goes through start_with_results() and needs somebody to take them.
enum class Kind { fire_and_forget, with_results };

// Also used to build test names, which GoogleTest limits to letters, digits and underscores, so
// the texts have no spaces or hyphens.
const char* kind_name(Kind k) {
  return k == Kind::fire_and_forget ? "FireAndForget" : "WithResults";
}
// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter when a
// test fails.
void PrintTo(Kind k, std::ostream* os) { *os << kind_name(k); }

// Makes a new function object for each call and keeps no reference to it. If the queue refuses or
// drops it, it is destroyed at once and the probe's `fns_alive` shows that.
Status start_kind(AsyncQueue& q, Kind kind, const std::shared_ptr<Probe>& probe,
                  std::uint64_t workers) {
  if (kind == Kind::fire_and_forget) return q.start(std::make_shared<ProbeWorker>(probe), workers);
  return q.start_with_results(std::make_shared<ProbeResultWorker>(probe), workers);
}

// Gives up after `allowed` slices, as a pending signal would. on_give_up runs
// during the last call, just before the wait is abandoned.
class CountingHook final : public WaitHook {
 public:
  // With allowed = 3, the first and second calls of keep_waiting return true and the third returns
  // false, so a wait that is given up leaves `calls` at 3. The wait then lasted about three
  // slices.
  CountingHook(int allowed, Clock::duration slice) : allowed_(allowed), slice_(slice) {}
  Clock::duration slice() const noexcept override { return slice_; }
  bool keep_waiting() override {
    ++calls;
    if (calls < allowed_) return true;
    // Runs before false is returned, while the wait is still in place. Tests push an item here to
    // make its result arrive just as the wait gives up.
    if (on_give_up) on_give_up();
    return false;
  }

  int calls = 0;
  // Optional: an empty function is skipped.
  std::function<void()> on_give_up;

 private:
  int allowed_;
  Clock::duration slice_;
};

// Bounds an engine wait by the test's own deadline: a wait that never ends
// comes back as `interrupted` and fails the test. Its one slice is the whole
// bound, so the wait depends on being woken, as a wait with no hook does: a
// lost wake-up fails the test instead of being covered by the next slice.
class BoundedHook final : public WaitHook {
 public:
  // The deadline is fixed here, not at each wait. A hook used for several waits gives them one
  // limit together, so a test that makes many waits with one hook must finish all of them within
  // it.
  explicit BoundedHook(Clock::duration limit = kHangLimit) : deadline_(after(limit)) {}
  // The time left until the deadline, which shrinks with each call, so a later wait with the same
  // hook does not get the full limit again.
  Clock::duration slice() const noexcept override { return deadline_ - Clock::now(); }
  bool keep_waiting() override { return Clock::now() < deadline_; }

 private:
  Deadline deadline_;
};

// For operations that must not wait at all: the first slice is its only one.
class NoWaitHook final : public WaitHook {
 public:
  // The first keep_waiting call ends the wait and leaves `calls` at 1 or more. A test that finds
  // it at 0 knows the operation never got to the end of a slice.
  Clock::duration slice() const noexcept override { return std::chrono::milliseconds(1); }
  bool keep_waiting() override {
    ++calls;
    return false;
  }
  int calls = 0;
};

// Uses a new hook for each call, so every result gets the full limit. On failure it records the
// test failure and returns an empty optional, which callers must check before they read it.
std::optional<ProcessedResult> take_result(AsyncQueue& q) {
  BoundedHook hook;
  Result<ProcessedResult> r = q.get_blocking(hook);
  EXPECT_TRUE(r.is_ok()) << "get_blocking: "
                         << (r.status.is_interrupted() ? "no result in time" : r.status.message());
  return std::move(r.value);
}

// A push that may wait for room, but not beyond the hang limit. Before the queue is started the
// tests call push() directly, as a full unstarted queue fails at once.
Status push_bounded(AsyncQueue& q, Bytes data) {
  BoundedHook hook;
  return q.push(std::move(data), hook);
}

// Starts q with `workers` threads of a holding probe and pushes "busy",
// which the first worker keeps until probe->hold opens, then "queued0",
// "queued1", ... up to `queued` more (they must fit in the buffer).
void start_busy(AsyncQueue& q, Kind kind, const std::shared_ptr<Probe>& probe,
                std::uint64_t workers = 1, std::uint64_t queued = 0) {
  // Set before the start because `holding` is a plain bool that the workers read without a lock.
  // Starting the threads makes the value visible to them, whereas a later write would be a data
  // race.
  probe->holding = true;
  // A fatal assertion returns only from this helper, not from the test that called it. Callers
  // therefore wrap the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(start_kind(q, kind, probe, workers).is_ok());
  ASSERT_TRUE(push_bounded(q, "busy").is_ok());
  // Waits until a worker has taken "busy" out of the buffer. Without this, "busy" could still fill
  // a place, and `queued` equal to the buffer size would not fit.
  EXPECT_TRUE(eventually([&] { return probe->calls.load() == 1; }));
  for (std::uint64_t i = 0; i < queued; ++i) {
    ASSERT_TRUE(push_bounded(q, "queued" + std::to_string(i)).is_ok());
  }
}

// Keeps the order of the calls and drops the payloads, so that a test can compare order by id
// alone.
std::vector<std::uint64_t> ids_of(const std::vector<std::pair<std::uint64_t, Bytes>>& seen) {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, data] : seen) ids.push_back(id);
  return ids;
}

// The ids a queue gives to its first n pushes: one_to(3) is 1, 2, 3.
std::vector<std::uint64_t> one_to(std::uint64_t n) {
  std::vector<std::uint64_t> v;
  for (std::uint64_t i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

// ---- construction, counters, mode ----------------------------------------------

class NewQueueTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(NewQueueTest, StartsIdleWithZeroCounters) {
  AsyncQueue q(1, GetParam());
  QueueStats s = q.stats();
  EXPECT_EQ(s.total_pushed, 0u);
  EXPECT_EQ(s.total_processed, 0u);
  EXPECT_EQ(s.total_errors, 0u);
  EXPECT_EQ(s.active_workers, 0u);
  EXPECT_EQ(q.total_pushed(), 0u);
  EXPECT_EQ(q.total_processed(), 0u);
  EXPECT_EQ(q.total_errors(), 0u);
  EXPECT_EQ(q.active_workers(), 0u);
  EXPECT_FALSE(q.is_started());
  // get() does not wait, and an idle queue has nothing to return.
  EXPECT_FALSE(q.get().has_value());

  // Nothing can ever send into the result channel of a queue that was not
  // started with results, so waiting for one ends at once.
  NoWaitHook hook;
  // A placeholder that is neither an error nor a result. If the call below did not replace it, the
  // is_error() check would fail.
  Result<ProcessedResult> r = Result<ProcessedResult>::failure(Status::ok());
  run_bounded([&] { r = q.get_blocking(hook); });
  EXPECT_TRUE(r.status.is_error());
  EXPECT_EQ(r.status.message(), kNoWorkerMessage);
  // The right error alone would not prove that the wait ended at once. The untouched hook shows
  // that not even one slice ran out.
  EXPECT_EQ(hook.calls, 0);
}

// A size of 0 gives a queue with no buffer, where a push has to meet a worker that takes the item.
INSTANTIATE_TEST_SUITE_P(BufferSizes, NewQueueTest,
                         ::testing::Values(std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{128}));

// A mode byte as passed in and the value the queue must report for it. Any byte other than 0 is
// expected to read back as 1.
struct ModeCase {
  std::uint8_t given;
  std::uint8_t stored;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << "mode " << int{c.given} << " stored as " << int{c.stored};
}

class ModeByteTest : public ::testing::TestWithParam<ModeCase> {};

// Checks both ways of setting the mode, the constructor and set_mode(), against the same expected
// value.
TEST_P(ModeByteTest, IsStoredAsZeroOrOne) {
  const ModeCase c = GetParam();
  AsyncQueue q(c.given, 4);
  EXPECT_EQ(q.get_mode(), c.stored);

  // Built with the opposite mode, so set_mode() has to change something for the check to pass. For
  // given = 7 and stored = 1, the queue starts at 0 and must read 1 afterwards.
  AsyncQueue other(c.stored == 0 ? 1 : 0, 4);
  other.set_mode(c.given);
  EXPECT_EQ(other.get_mode(), c.stored);
}

INSTANTIATE_TEST_SUITE_P(Bytes, ModeByteTest,
                         ::testing::Values(ModeCase{0, 0}, ModeCase{1, 1}, ModeCase{7, 1},
                                           ModeCase{255, 1}));

// ---- push before start -----------------------------------------------------------

TEST(AsyncQueuePushTest, IdsCountFromOneAndFailedPushesTakeAnId) {
  // Declared outside the block so that it outlives the queue. Leaving the block destroys the
  // queue, which lets its worker end, and the check after the block waits for that.
  auto probe = std::make_shared<Probe>();
  {
    // Room for two items and no worker yet, so the third push has nowhere to go and must fail.
    AsyncQueue q(1, 2);
    EXPECT_TRUE(q.push("a").is_ok());
    EXPECT_TRUE(q.push("b").is_ok());
    Status failed = q.push("c");
    EXPECT_EQ(failed.message(), kNotStartedFullMessage);
    EXPECT_EQ(q.total_pushed(), 3u) << "a failed push still counts";

    ASSERT_TRUE(start_kind(q, Kind::with_results, probe, 1).is_ok());
    std::optional<ProcessedResult> r1 = take_result(q);
    std::optional<ProcessedResult> r2 = take_result(q);
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->id, 1u);
    EXPECT_EQ(r1->result, "done:a");
    EXPECT_EQ(r2->id, 2u);
    EXPECT_EQ(r2->result, "done:b");

    EXPECT_TRUE(push_bounded(q, "d").is_ok());
    std::optional<ProcessedResult> r4 = take_result(q);
    ASSERT_TRUE(r4);
    EXPECT_EQ(r4->id, 4u) << "id 3 went to the failed push";
    EXPECT_EQ(r4->result, "done:d");
    EXPECT_FALSE(r4->error.has_value());
    EXPECT_EQ(q.total_pushed(), 4u);
    // Three of the four ids were processed: 1, 2 and 4. Polled, because the worker counts an item
    // only after it has handed over the result.
    EXPECT_TRUE(eventually([&] { return q.total_processed() == 3; }));
    EXPECT_EQ(q.total_errors(), 0u);
  }
  probe->expect_threads_end(1);
}

class UnstartedFullQueueTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(UnstartedFullQueueTest, PushFailsAtOnce) {
  const std::uint64_t buffer = GetParam();
  AsyncQueue q(1, buffer);
  // Fills the buffer exactly. With a size of 0 the loop does nothing and the first push already
  // finds no room.
  for (std::uint64_t i = 0; i < buffer; ++i) ASSERT_TRUE(q.push("fits").is_ok());

  NoWaitHook hook;
  run_bounded([&] {
    Status plain = q.push("over");
    EXPECT_TRUE(plain.is_error());
    EXPECT_EQ(plain.message(), kNotStartedFullMessage);

    Status hooked = q.push("over", hook);
    EXPECT_TRUE(hooked.is_error()) << "waited instead of failing";
    EXPECT_EQ(hooked.message(), kNotStartedFullMessage);

    AsyncQueue::PushTicket ticket = q.begin_push("over");
    Status error = Status::ok();
    EXPECT_EQ(q.try_push(ticket, &error), PushAttempt::failed);
    EXPECT_EQ(error.message(), kNotStartedFullMessage);
    // A ticket that try_push has refused may still be passed to finish_push. On an unstarted full
    // queue it must report the same error instead of waiting.
    Status finished = q.finish_push(ticket, hook);
    EXPECT_TRUE(finished.is_error());
    EXPECT_EQ(finished.message(), kNotStartedFullMessage);
  });
  EXPECT_EQ(hook.calls, 0) << "a push that can never succeed must not wait";
  // Three attempts above took an id: the plain push, the hooked push and the ticket. try_push and
  // finish_push on that ticket take no more, so a buffer of 5 gives 8 in total.
  EXPECT_EQ(q.total_pushed(), buffer + 3);
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, UnstartedFullQueueTest,
                         ::testing::Values(std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5}));

// ---- starting ----------------------------------------------------------------------

class StartTwiceTest : public ::testing::TestWithParam<std::pair<Kind, Kind>> {};

TEST_P(StartTwiceTest, SecondStartFails) {
  auto [first, second] = GetParam();
  auto probe = std::make_shared<Probe>();
  // A second probe for the refused start, so that a call, a thread or a surviving function from it
  // cannot be mistaken for one of the first start.
  auto unused = std::make_shared<Probe>();
  {
    AsyncQueue q(1, 4);
    ASSERT_TRUE(start_kind(q, first, probe, 1).is_ok());
    EXPECT_TRUE(q.is_started());
    Status again = start_kind(q, second, unused, 1);
    EXPECT_TRUE(again.is_error());
    EXPECT_EQ(again.message(), "Queue already started");
    EXPECT_EQ(unused->fns_alive.load(), 0) << "the refused worker function was kept";

    // Shows that the refused second start did no harm to the first: the queue still accepts an
    // item and processes it.
    EXPECT_TRUE(push_bounded(q, "x").is_ok());
    EXPECT_TRUE(eventually([&] { return q.total_processed() == 1; }));
  }
  probe->expect_threads_end(1);
  EXPECT_EQ(unused->threads->exit_calls(), 0);
  EXPECT_EQ(unused->calls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StartTwiceTest,
                         ::testing::Values(std::pair{Kind::fire_and_forget, Kind::fire_and_forget},
                                           std::pair{Kind::fire_and_forget, Kind::with_results},
                                           std::pair{Kind::with_results, Kind::fire_and_forget},
                                           std::pair{Kind::with_results, Kind::with_results}),
                         [](const auto& case_info) {
                           // Gives names such as "FireAndForgetThenWithResults". Each pair must
                           // give a different name, as GoogleTest does not accept duplicates
                           // within a suite.
                           return std::string(kind_name(case_info.param.first)) + "Then" +
                                  kind_name(case_info.param.second);
                         });

// One sequential set-up: the kind of function, the number of workers asked for, and how the mode
// was set.
struct SequentialCase {
  Kind kind;
  std::uint64_t workers;
  bool via_set_mode;  // built parallel, switched to sequential before start
};

void PrintTo(const SequentialCase& c, std::ostream* os) {
  *os << kind_name(c.kind) << " with " << c.workers << " workers"
      << (c.via_set_mode ? ", mode set after construction" : "");
}

class SequentialModeTest : public ::testing::TestWithParam<SequentialCase> {};

TEST_P(SequentialModeTest, RunsExactlyOneThreadInPushOrder) {
  const SequentialCase c = GetParam();
  constexpr int kBefore = 30;
  constexpr int kAfter = 30;
  constexpr int kTotal = kBefore + kAfter;
  auto probe = std::make_shared<Probe>();
  {
    // Mode 0 is sequential and mode 1 parallel. The set_mode case begins as parallel and is
    // switched before the start, since the start is where the number of threads is decided.
    AsyncQueue q(c.via_set_mode ? 1 : 0, 64);
    if (c.via_set_mode) q.set_mode(0);
    // These 30 pushes find no worker, so they must fit in the buffer of 64. A larger count than
    // the buffer would fail at once.
    for (int i = 0; i < kBefore; ++i) ASSERT_TRUE(q.push("item" + std::to_string(i)).is_ok());
    ASSERT_TRUE(start_kind(q, c.kind, probe, c.workers).is_ok());
    // The second half arrives while the worker runs, so order is checked for items from before and
    // after the start. All 60 items fit in the buffer of 64, so the loop cannot get stuck although
    // no result is taken yet.
    for (int i = kBefore; i < kTotal; ++i) {
      ASSERT_TRUE(push_bounded(q, "item" + std::to_string(i)).is_ok());
      EXPECT_LE(q.active_workers(), 1u);
    }

    if (c.kind == Kind::with_results) {
      for (int i = 0; i < kTotal; ++i) {
        std::optional<ProcessedResult> r = take_result(q);
        ASSERT_TRUE(r);
        // With one thread, results leave in the order of the pushes. Item i was push number i + 1
        // and so carries that id.
        EXPECT_EQ(r->id, static_cast<std::uint64_t>(i + 1));
        EXPECT_EQ(r->result, "done:item" + std::to_string(i));
        EXPECT_LE(q.active_workers(), 1u);
      }
    }
    EXPECT_TRUE(eventually([&] {
      // Checked on every poll, not just at the end, so that a second active worker has more
      // chances of being noticed.
      EXPECT_LE(q.active_workers(), 1u);
      return q.total_processed() == kTotal;
    }));
    auto seen = probe->seen_now();
    EXPECT_EQ(ids_of(seen), one_to(kTotal)) << "items were not processed in push order";
    // The two checks differ: the first shows that no calls overlapped, and the second that it was
    // one thread throughout and not several that took turns.
    EXPECT_EQ(probe->max_in_flight.load(), 1);
    EXPECT_EQ(probe->thread_count(), 1u);
  }
  probe->expect_threads_end(1);
}

// The number of workers asked for must not matter in sequential mode: 0 and 4 both have to give
// exactly one thread.
INSTANTIATE_TEST_SUITE_P(Cases, SequentialModeTest,
                         ::testing::Values(SequentialCase{Kind::fire_and_forget, 0, false},
                                           SequentialCase{Kind::fire_and_forget, 4, false},
                                           SequentialCase{Kind::with_results, 0, false},
                                           SequentialCase{Kind::with_results, 4, false},
                                           SequentialCase{Kind::with_results, 4, true}),
                         [](const auto& case_info) {
                           // Gives names such as "WithResults4WorkersViaSetMode", which tell the
                           // last two cases apart.
                           return std::string(kind_name(case_info.param.kind)) +
                                  std::to_string(case_info.param.workers) + "Workers" +
                                  (case_info.param.via_set_mode ? "ViaSetMode" : "");
                         });

TEST(ParallelModeTest, RunsEveryRequestedThread) {
  constexpr int kWorkers = 4;
  auto probe = std::make_shared<Probe>();
  probe->holding = true;
  {
    AsyncQueue q(1, 16);
    ASSERT_TRUE(start_kind(q, Kind::with_results, probe, kWorkers).is_ok());
    for (int i = 0; i < kWorkers; ++i) ASSERT_TRUE(push_bounded(q, "x").is_ok());
    // A held call does not return, so one thread can account for only one of these. Four calls in
    // flight therefore prove that four threads are running.
    EXPECT_TRUE(eventually([&] { return probe->in_flight.load() == kWorkers; }));
    EXPECT_EQ(q.active_workers(), static_cast<std::uint64_t>(kWorkers));
    EXPECT_EQ(probe->thread_count(), static_cast<std::size_t>(kWorkers));
    // Must come before the results are taken, as no call can finish and produce one while the gate
    // is shut.
    probe->hold.open();
    for (int i = 0; i < kWorkers; ++i) ASSERT_TRUE(take_result(q));
    // Polled, because a worker can still be on its way out of an item when its result has already
    // been taken.
    EXPECT_TRUE(eventually([&] { return q.active_workers() == 0; }));
  }
  probe->expect_threads_end(kWorkers);
}

// A parallel queue started with zero workers, with and without a buffer that could have held an
// item from before the start.
struct ZeroWorkersCase {
  Kind kind;
  std::uint64_t buffer;
};

void PrintTo(const ZeroWorkersCase& c, std::ostream* os) {
  *os << kind_name(c.kind) << ", buffer " << c.buffer;
}

class ZeroWorkersTest : public ::testing::TestWithParam<ZeroWorkersCase> {};

TEST_P(ZeroWorkersTest, ParallelQueueWithoutWorkersRefusesPushAndResult) {
  const ZeroWorkersCase c = GetParam();
  auto probe = std::make_shared<Probe>();
  AsyncQueue q(1, c.buffer);
  // An item buffered before start has nobody to take it, and goes.
  if (c.buffer > 0) {
    ASSERT_TRUE(q.push("early").is_ok());
  }
  ASSERT_TRUE(start_kind(q, c.kind, probe, 0).is_ok());
  EXPECT_TRUE(q.is_started());
  // With no thread to give it to, the worker function must already be gone when start returns. A
  // direct check is enough, as nothing else can hold it.
  EXPECT_EQ(probe->fns_alive.load(), 0);

  NoWaitHook hook;
  run_bounded([&] {
    Status pushed = q.push("late", hook);
    EXPECT_TRUE(pushed.is_error());
    EXPECT_EQ(pushed.message(), kDisconnectedPushMessage);
    Result<ProcessedResult> r = q.get_blocking(hook);
    EXPECT_TRUE(r.status.is_error());
    EXPECT_EQ(r.status.message(), kNoWorkerMessage);
    EXPECT_FALSE(r.value.has_value());
  });
  EXPECT_EQ(hook.calls, 0);
  EXPECT_FALSE(q.get().has_value());
  // The refused "late" push took an id as well. With a buffer the count is 2 ("early" and "late"),
  // and without one it is 1.
  EXPECT_EQ(q.total_pushed(), c.buffer > 0 ? 2u : 1u);
  EXPECT_EQ(q.total_processed(), 0u);
  EXPECT_EQ(probe->calls.load(), 0);
  EXPECT_EQ(probe->threads->exit_calls(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZeroWorkersTest,
                         ::testing::Values(ZeroWorkersCase{Kind::fire_and_forget, 0},
                                           ZeroWorkersCase{Kind::fire_and_forget, 4},
                                           ZeroWorkersCase{Kind::with_results, 0},
                                           ZeroWorkersCase{Kind::with_results, 4}),
                         [](const auto& case_info) {
                           return std::string(kind_name(case_info.param.kind)) + "Buffer" +
                                  std::to_string(case_info.param.buffer);
                         });

// ---- results -------------------------------------------------------------------------

// With an outer lock to hand over and without one (where the relay and the
// lingers stand aside), under the same load.
class AsyncQueueResultsTest : public ::testing::TestWithParam<OuterLock> {};

TEST_P(AsyncQueueResultsTest, EveryIdComesBackOnceWithItsTransformedPayload) {
  constexpr int kPushers = 4;
  constexpr int kPerPusher = 250;
  constexpr int kConsumers = 2;
  constexpr int kTotal = kPushers * kPerPusher;
  constexpr int kWorkers = 4;
  auto probe = std::make_shared<Probe>();
  std::vector<ProcessedResult> results;
  std::multiset<Bytes> pushed;
  {
    AsyncQueue q(1, 16, GetParam());  // small, so pushers meet a full buffer and wait
    // The relay is in use only when there is an outer lock to hand over, so this confirms that the
    // parameter reached the queue.
    EXPECT_EQ(q.relay()->active(), GetParam() == OuterLock::present);
    ASSERT_TRUE(start_kind(q, Kind::with_results, probe, kWorkers).is_ok());
    std::mutex mutex;
    std::atomic<int> claimed{0};
    std::atomic<int> push_failures{0};
    // Six threads run this function. Indices 0 to 3 push and indices 4 and 5 take results, at the
    // same time, so neither side can fill its channel for good.
    run_concurrently(kPushers + kConsumers, [&](std::size_t i) {
      if (i < kPushers) {
        for (int k = 0; k < kPerPusher; ++k) {
          std::string text = "p" + std::to_string(i) + "-" + std::to_string(k);
          // Marks the items with k = 3, 13, 23 and so on, which is 25 of each pusher's 250 and 100
          // of the 1000 in total. The error counts below rely on that.
          if (k % 10 == 3) text = "fail-" + text;
          Bytes payload = text;
          {
            // The one mutex guards both `pushed` and `results`. It is released before the push,
            // which may wait for room; a consumer that needs the lock to store a result could
            // otherwise not go on.
            std::lock_guard<std::mutex> lk(mutex);
            pushed.insert(payload);
          }
          if (!push_bounded(q, payload).is_ok()) push_failures.fetch_add(1);
        }
        return;
      }
      // Exactly kTotal results will ever exist; each claimed slot gets one.
      while (claimed.fetch_add(1) < kTotal) {
        // A consumer gets here only with a claimed slot below 1000, so it never waits for a result
        // that cannot come. Each consumer ends with one claim past the limit.
        std::optional<ProcessedResult> r = take_result(q);
        // Leaves the result missing instead of trying again. The check on the number of results
        // after the run then fails too.
        if (!r) return;
        std::lock_guard<std::mutex> lk(mutex);
        results.push_back(std::move(*r));
      }
    });
    EXPECT_EQ(push_failures.load(), 0);
    EXPECT_EQ(q.total_pushed(), static_cast<std::uint64_t>(kTotal));
    // The worker counts an item after it has handed over the result.
    EXPECT_TRUE(eventually([&] { return q.total_processed() == kTotal; }));
    EXPECT_TRUE(eventually([&] { return q.active_workers() == 0; }));
    // 4 times 250 divided by 10 gives 100, the number of payloads that began with "fail".
    EXPECT_EQ(q.total_errors(), static_cast<std::uint64_t>(kPushers * kPerPusher / 10));
    EXPECT_FALSE(q.get().has_value());
  }
  // Also makes the reads below final: once the threads have ended, no further call can be
  // recorded.
  probe->expect_threads_end(kWorkers);

  ASSERT_EQ(results.size(), static_cast<std::size_t>(kTotal));
  // Which payload the workers saw under which id. It is built from the probe, so each result can
  // be judged by the item it claims to belong to.
  std::map<std::uint64_t, Bytes> data_of;
  std::multiset<Bytes> processed;
  for (const auto& [id, data] : probe->seen_now()) {
    EXPECT_TRUE(data_of.emplace(id, data).second) << "id " << id << " processed twice";
    processed.insert(data);
  }
  // Multisets ignore order, which four workers do not keep, but still notice a payload that is
  // lost or repeated.
  EXPECT_EQ(processed, pushed) << "the workers did not see every pushed payload exactly once";

  std::vector<std::uint64_t> ids;
  int errors = 0;
  for (const ProcessedResult& r : results) {
    ids.push_back(r.id);
    auto it = data_of.find(r.id);
    ASSERT_NE(it, data_of.end()) << "result for an id no worker saw";
    // Runs the workers' own transformation again on the recorded payload and uses the outcome as
    // the expected record.
    WorkOutcome expected = transform(it->second);
    if (expected.kind == WorkOutcome::Kind::error) {
      ++errors;
      EXPECT_EQ(r.error, *expected.message);
      EXPECT_TRUE(r.result.empty());
    } else {
      EXPECT_FALSE(r.error.has_value());
      EXPECT_EQ(r.result, expected.bytes);
    }
  }
  // Results arrive in the order in which the workers finish, so they are sorted before the
  // comparison with 1 to 1000.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, one_to(kTotal)) << "some id came back twice or never";
  EXPECT_EQ(errors, kPushers * kPerPusher / 10);
}

INSTANTIATE_TEST_SUITE_P(OuterLocks, AsyncQueueResultsTest,
                         ::testing::Values(OuterLock::present, OuterLock::absent),
                         [](const auto& info) {
                           return info.param == OuterLock::present ? "WithOuterLock"
                                                                   : "WithoutOuterLock";
                         });

TEST(AsyncQueueResultsTest, WorkerStopsWhenNobodyTakesResults) {
  constexpr int kItems = 200;
  constexpr int kCapacity = static_cast<int>(AsyncQueue::kResultCapacity);
  // The test lets capacity + 2 calls begin. There must be items beyond those, or a worker that ran
  // ahead would have nothing to run ahead with and the exact counts would prove less.
  static_assert(kItems > kCapacity + 2);
  auto probe = std::make_shared<Probe>();
  {
    // Holds all 200 items, which are pushed before there is a worker to take any.
    AsyncQueue q(1, 256);
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(q.push(std::to_string(i)).is_ok());
    ASSERT_TRUE(start_kind(q, Kind::with_results, probe, 1).is_ok());

    // The result channel fills with kCapacity results; the next item is
    // worked on, and its result waits for room: the worker sleeps there.
    EXPECT_TRUE(eventually([&] {
      // `calls` is one ahead of the processed count because an item is counted only after its
      // result is handed over. The parked check shows that the worker has come to rest and is not
      // just passing through these numbers.
      return probe->calls.load() == kCapacity + 1 && q.total_processed() == kCapacity &&
             probe->all_parked();
    })) << probe->calls.load()
        << " calls, " << q.total_processed() << " processed";
    EXPECT_EQ(probe->calls.load(), kCapacity + 1) << "the worker ran ahead of its results";
    EXPECT_EQ(q.total_processed(), static_cast<std::uint64_t>(kCapacity));
    EXPECT_EQ(q.active_workers(), 1u);

    // Takes the oldest result without waiting. That frees one place: the waiting result moves in,
    // its item is counted, and the next item is begun.
    std::optional<ProcessedResult> first = q.get();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, 1u);
    EXPECT_TRUE(eventually([&] {
      return probe->calls.load() == kCapacity + 2 && q.total_processed() == kCapacity + 1;
    })) << "taking one result must let exactly one more item through";

    // The rest come in push order, since there is one worker. Each one taken frees a place, so the
    // worker goes on to the last item.
    for (int i = 2; i <= kItems; ++i) {
      std::optional<ProcessedResult> r = take_result(q);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->id, static_cast<std::uint64_t>(i));
    }
    EXPECT_TRUE(eventually([&] { return q.total_processed() == kItems; }));
  }
  probe->expect_threads_end(1);
}

// ---- destroying a started queue ----------------------------------------------------

struct DrainCase {
  Kind kind;
  std::uint8_t mode;
  std::uint64_t workers;
  // Differs from `workers` in sequential mode, where 4 requested workers still mean one thread.
  int threads;  // how many the engine should run
};

void PrintTo(const DrainCase& c, std::ostream* os) {
  *os << kind_name(c.kind) << ", mode " << int{c.mode} << ", " << c.workers << " workers";
}

class DestroyStartedQueueTest : public ::testing::TestWithParam<DrainCase> {};

TEST_P(DestroyStartedQueueTest, WorkersDrainBufferedItemsThenEnd) {
  const DrainCase c = GetParam();
  constexpr int kItems = 30;
  auto probe = std::make_shared<Probe>();
  probe->holding = true;
  {
    AsyncQueue q(c.mode, 64);
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(q.push(std::to_string(i)).is_ok());
    ASSERT_TRUE(start_kind(q, c.kind, probe, c.workers).is_ok());
    // Waits until each expected thread holds one item, so that the queue is destroyed with 30
    // minus `threads` items still in its buffer.
    EXPECT_TRUE(eventually([&] { return probe->calls.load() == c.threads; }));
  }  // the queue goes while its workers are busy and items are buffered
  // Every worker sleeps in its call, held: none can take another item, and
  // none may end while items are buffered.
  EXPECT_TRUE(eventually([&] { return probe->all_parked(); }));
  // Compared again now that the workers are asleep and the queue is gone: its destruction must not
  // have let another call begin.
  EXPECT_EQ(probe->calls.load(), c.threads);
  EXPECT_EQ(probe->threads->exit_calls(), 0) << "a worker ended with items still buffered";

  probe->hold.open();
  probe->expect_threads_end(c.threads);
  auto ids = ids_of(probe->seen_now());
  // With three threads the order of the calls is open, so only completeness is checked: each id
  // from 1 to 30 once.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, one_to(kItems));
  EXPECT_EQ(probe->thread_count(), static_cast<std::size_t>(c.threads));
}

INSTANTIATE_TEST_SUITE_P(Cases, DestroyStartedQueueTest,
                         ::testing::Values(DrainCase{Kind::fire_and_forget, 1, 3, 3},
                                           DrainCase{Kind::with_results, 1, 3, 3},
                                           DrainCase{Kind::fire_and_forget, 0, 4, 1},
                                           DrainCase{Kind::with_results, 0, 1, 1}),
                         [](const auto& case_info) {
                           return std::string(kind_name(case_info.param.kind)) +
                                  (case_info.param.mode == 0 ? "Sequential" : "Parallel") +
                                  std::to_string(case_info.param.workers);
                         });

// ---- workers that end early --------------------------------------------------------

struct EarlyEndCase {
  Kind kind;
  // Either the stop payload, which ends the thread by its answer, or the throw payload, which ends
  // it by an exception.
  Bytes payload;  // what ends the only worker thread
};

void PrintTo(const EarlyEndCase& c, std::ostream* os) {
  *os << kind_name(c.kind) << " ended by \"" << c.payload << "\"";
}

class WorkerEndsEarlyTest : public ::testing::TestWithParam<EarlyEndCase> {};

// The only worker thread ends on the second item; the item after it has
// nobody left to take it, and neither have later pushes or result waits.
TEST_P(WorkerEndsEarlyTest, QueueReportsThatNoWorkerIsLeft) {
  const EarlyEndCase c = GetParam();
  auto probe = std::make_shared<Probe>();
  // Stays alive past the end of its worker, unlike the queues in the drain tests, because the test
  // is about what an open queue reports without workers.
  AsyncQueue q(1, 8);
  // Pushed before the start so that the order is fixed: "a" is processed, the payload ends the
  // thread, and "b" is still buffered at that moment.
  ASSERT_TRUE(q.push("a").is_ok());
  ASSERT_TRUE(q.push(c.payload).is_ok());
  ASSERT_TRUE(q.push("b").is_ok());
  ASSERT_TRUE(start_kind(q, c.kind, probe, 1).is_ok());

  probe->expect_threads_end(1);
  // Ids 1 and 2 were seen. The missing id 3 shows that "b" never reached the function.
  EXPECT_EQ(ids_of(probe->seen_now()), one_to(2));
  EXPECT_EQ(q.total_processed(), 1u) << "the item that ended the thread is not counted";
  // An internal failure ends the thread mid-item: that item stays counted
  // as in progress, so the failure shows in the counters.
  EXPECT_EQ(q.active_workers(), c.payload == kThrowPayload ? 1u : 0u);

  NoWaitHook hook;
  Status pushed = q.push("c", hook);
  // The queue was never closed, so the push reports a disconnected channel and not a close.
  EXPECT_EQ(pushed.message(), kDisconnectedPushMessage);
  if (c.kind == Kind::with_results) {
    // A result handed over before the thread ended can still be taken. Taking it also empties the
    // channel, so that the wait below has nothing left to return.
    std::optional<ProcessedResult> a = q.get();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, 1u);
    EXPECT_EQ(a->result, "done:a");
  }
  Result<ProcessedResult> r = q.get_blocking(hook);
  EXPECT_EQ(r.status.message(), kNoWorkerMessage);
  EXPECT_EQ(hook.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Verdicts, WorkerEndsEarlyTest,
                         ::testing::Values(EarlyEndCase{Kind::fire_and_forget, kStopPayload},
                                           EarlyEndCase{Kind::with_results, kStopPayload}),
                         [](const auto& case_info) {
                           return std::string(kind_name(case_info.param.kind));
                         });

// A worker function that throws InternalError ends its thread, which still
// says goodbye through thread_exit().
INSTANTIATE_TEST_SUITE_P(InternalFailures, WorkerEndsEarlyTest,
                         ::testing::Values(EarlyEndCase{Kind::fire_and_forget, kThrowPayload},
                                           EarlyEndCase{Kind::with_results, kThrowPayload}),
                         [](const auto& case_info) {
                           return std::string(kind_name(case_info.param.kind));
                         });

// ---- interrupted waits ---------------------------------------------------------------

TEST(AsyncQueueInterruptTest, GetBlockingInterruptedTakesNoResult) {
  auto probe = std::make_shared<Probe>();
  {
    AsyncQueue q(1, 8);
    ASSERT_TRUE(start_kind(q, Kind::with_results, probe, 2).is_ok());

    // The item is pushed from the hook's last call: its result is on its way
    // while the wait is being abandoned, and must not be swallowed by it.
    CountingHook hook(3, 5ms);
    // Runs on the waiting thread inside the third call of the hook. The plain push needs no wait,
    // as the buffer of 8 is empty.
    hook.on_give_up = [&] { EXPECT_TRUE(q.push("late").is_ok()); };
    Result<ProcessedResult> r = Result<ProcessedResult>::failure(Status::ok());
    run_bounded([&] { r = q.get_blocking(hook); });
    EXPECT_TRUE(r.status.is_interrupted());
    EXPECT_FALSE(r.value.has_value());
    // Two slices passed before the give-up on the third, which shows that the wait really lasted
    // and did not end at the first slice.
    EXPECT_EQ(hook.calls, 3);

    std::optional<ProcessedResult> late;
    // The assignment is inside the condition on purpose: get() removes the result it returns, so
    // it has to be kept by the same call that finds it.
    EXPECT_TRUE(eventually([&] { return (late = q.get()).has_value(); }));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->id, 1u);
    EXPECT_EQ(late->result, "done:late");
    EXPECT_FALSE(q.get().has_value());

    // And the queue still serves blocking waits afterwards.
    ASSERT_TRUE(push_bounded(q, "again").is_ok());
    std::optional<ProcessedResult> again = take_result(q);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, 2u);
  }
  probe->expect_threads_end(2);
}

class FinishPushInterruptTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(FinishPushInterruptTest, InterruptedPushKeepsItsItemAndSendsNothing) {
  const std::uint64_t buffer = GetParam();
  auto probe = std::make_shared<Probe>();
  {
    AsyncQueue q(1, buffer);
    // The worker holds "busy", and the buffer is filled with as many more items as it has places.
    // With a buffer of 0 the held worker alone is enough to stop a push.
    ASSERT_NO_FATAL_FAILURE(start_busy(q, Kind::fire_and_forget, probe, 1, buffer));
    {
      // The worker is busy and the buffer is full: no push can complete.
      AsyncQueue::PushTicket ticket = q.begin_push("held");
      Status error = Status::ok();
      // Nothing can be sent now, but it may be later, since a worker exists. That is why the
      // answer is `must_wait` and not `failed`.
      EXPECT_EQ(q.try_push(ticket, &error), PushAttempt::must_wait);

      CountingHook hook(3, 5ms);
      Status s = Status::ok();
      run_bounded([&] { s = q.finish_push(ticket, hook); });
      EXPECT_TRUE(s.is_interrupted()) << s.message();
      EXPECT_EQ(hook.calls, 3);

      CountingHook hook2(2, 5ms);
      // This push makes its own ticket inside push(), so after the interrupt nobody holds the item
      // and it must vanish. The ticket above is kept by the test and can be finished.
      run_bounded([&] { s = q.push("abandoned", hook2); });
      EXPECT_TRUE(s.is_interrupted()) << s.message();
      EXPECT_EQ(hook2.calls, 2);
      // The pushes so far are "busy", the queued items, "held" and "abandoned". finish_push took
      // no id of its own.
      EXPECT_EQ(q.total_pushed(), buffer + 3);
      EXPECT_EQ(probe->calls.load(), 1);

      // The interrupted ticket still holds its item and can be finished.
      probe->hold.open();
      BoundedHook bounded;
      EXPECT_TRUE(q.finish_push(ticket, bounded).is_ok());
    }
    ASSERT_TRUE(push_bounded(q, "last").is_ok());
    // Four ids beyond the queued ones were given out, but "abandoned" was never sent, so the
    // processed count is buffer + 3.
    EXPECT_TRUE(eventually([&] { return q.total_processed() == buffer + 3; }));
  }
  // The workers drain every buffered item before they end, so what they saw
  // is all that was ever sent.
  probe->expect_threads_end(1);

  // For a buffer of 1 this becomes 1 "busy", 2 "queued0", 3 "held" and 5 "last". The gap at 4 is
  // the abandoned push.
  std::vector<std::pair<std::uint64_t, Bytes>> expected{{1, "busy"}};
  for (std::uint64_t i = 0; i < buffer; ++i) {
    expected.emplace_back(2 + i, "queued" + std::to_string(i));
  }
  expected.emplace_back(buffer + 2, "held");
  expected.emplace_back(buffer + 4, "last");  // buffer + 3 was abandoned
  EXPECT_EQ(probe->seen_now(), expected) << "the abandoned item was sent after all";
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, FinishPushInterruptTest,
                         ::testing::Values(std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}));

// ---- close ---------------------------------------------------------------------

Result<ProcessedResult> get_now(AsyncQueue& q) {
  // One attempt to take a result through the timed call: the deadline has passed by the time it is
  // looked at, so the call must not sleep.
  NoWaitHook hook;
  return q.get_until(Clock::now(), hook);
}

// Has no deadline of its own and relies on the hook. A join that hangs comes back as interrupted,
// which the callers' comparison with `ok` then reports.
Status join_bounded(AsyncQueue& q) {
  BoundedHook hook;
  return q.join(kNoDeadline, hook);
}

class CloseTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(CloseTest, PlainCloseRefusesPushesAndDrainsWhatIsBuffered) {
  constexpr int kItems = 5;
  auto probe = std::make_shared<Probe>();
  probe->holding = true;
  {
    AsyncQueue q(1, GetParam());
    ASSERT_TRUE(start_kind(q, Kind::with_results, probe, 1).is_ok());
    // One item held by the worker, the rest buffered (or, without a buffer,
    // pushed one by one as the worker takes them).
    ASSERT_TRUE(push_bounded(q, "0").is_ok());
    EXPECT_TRUE(eventually([&] { return probe->calls.load() == 1; }));
    // Stops at the buffer size, because the held worker takes nothing more. Sizes 0, 1 and 4 give
    // 1, 2 and 5 pushed items.
    for (int i = 1; i < kItems && static_cast<std::uint64_t>(i) <= GetParam(); ++i) {
      ASSERT_TRUE(push_bounded(q, std::to_string(i)).is_ok());
    }
    // Read before the refused pushes below, which take ids and would raise the count beyond the
    // items that can produce results.
    const int pushed = static_cast<int>(q.total_pushed());
    // The return value is the number of items cancelled. A plain close cancels none, even with
    // items still in the buffer.
    EXPECT_EQ(q.close(false), 0u);
    EXPECT_TRUE(q.is_closed());

    NoWaitHook hook;
    Result<std::uint64_t> late = push_until(q, "late", kNoDeadline, hook);
    EXPECT_EQ(late.status.code(), Status::Code::closed);
    AsyncQueue::PushTicket ticket = q.begin_push("later");
    Status error = Status::ok();
    EXPECT_EQ(q.try_push(ticket, &error), PushAttempt::failed);
    EXPECT_EQ(error.code(), Status::Code::closed);
    EXPECT_EQ(hook.calls, 0);

    probe->hold.open();
    for (int i = 1; i <= pushed; ++i) {
      std::optional<ProcessedResult> r = take_result(q);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->id, static_cast<std::uint64_t>(i));
    }
    BoundedHook bounded;
    Result<ProcessedResult> end = q.get_until(kNoDeadline, bounded);
    // With all results taken and the worker ended, the wait reports the end of the stream although
    // it has no deadline.
    EXPECT_EQ(end.status.code(), Status::Code::drained);
    EXPECT_EQ(q.try_get().status.code(), Status::Code::drained);
    EXPECT_EQ(join_bounded(q).code(), Status::Code::ok);
    EXPECT_EQ(q.live_threads(), 0u);
    EXPECT_EQ(q.cancelled(), 0u);
    EXPECT_EQ(q.total_processed(), static_cast<std::uint64_t>(pushed));
  }
  probe->expect_threads_end(1);
}

TEST_P(CloseTest, ImmediateCloseCancelsBufferedItemsAndResults) {
  auto probe = std::make_shared<Probe>();
  AsyncQueue q(1, GetParam());
  ASSERT_NO_FATAL_FAILURE(start_busy(q, Kind::with_results, probe, 1, GetParam()));

  EXPECT_EQ(q.close(false), 0u);
  // The item held by the worker is not part of the number: it has left the buffer and can no
  // longer be cancelled.
  EXPECT_EQ(q.close(true), GetParam()) << "an immediate close after a plain one cancels the rest";
  // Nothing is left to cancel, so closing again is harmless and does not count the same items
  // twice.
  EXPECT_EQ(q.close(true), 0u);
  EXPECT_EQ(q.cancelled(), GetParam());
  // Closed for receiving at once, though a worker is still busy.
  EXPECT_EQ(q.try_get().status.code(), Status::Code::drained);
  EXPECT_FALSE(q.get().has_value());

  probe->hold.open();
  EXPECT_EQ(join_bounded(q).code(), Status::Code::ok);
  EXPECT_EQ(probe->calls.load(), 1) << "a cancelled item was processed";
  EXPECT_EQ(q.try_get().status.code(), Status::Code::drained)
      << "the busy item's result must have been dropped";
  // The held item ran to its end and counts as processed, even though its result went nowhere.
  EXPECT_EQ(q.total_processed(), 1u);
  probe->expect_threads_end(1);
}

TEST_P(CloseTest, CloseWakesAWaitingPushAndAWaitingGet) {
  auto probe = std::make_shared<Probe>();
  AsyncQueue q(1, GetParam());
  ASSERT_NO_FATAL_FAILURE(start_busy(q, Kind::with_results, probe, 1, GetParam()));

  // Both start as successes, so the checks on their codes below can pass only if the waits really
  // returned something else.
  Result<std::uint64_t> pushed = Result<std::uint64_t>::success(0);
  Result<ProcessedResult> got = Result<ProcessedResult>::success({});
  {
    // The hooks are declared before the threads that use them, so they are still there until those
    // threads have been joined.
    BoundedHook push_hook;
    BoundedHook get_hook;
    Background pusher([&] { pushed = push_until(q, "waits", kNoDeadline, push_hook); });
    Background getter([&] { got = q.get_until(kNoDeadline, get_hook); });
    // Both asleep in their waits, which only the close can end.
    EXPECT_TRUE(pusher.becomes_parked());
    EXPECT_TRUE(getter.becomes_parked());
    // The worker is still held at the gate, so neither a free place nor a result can be what wakes
    // the two waits.
    q.close(true);
    pusher.join();
    getter.join();
  }
  EXPECT_EQ(pushed.status.code(), Status::Code::closed);
  EXPECT_EQ(got.status.code(), Status::Code::drained);
  probe->hold.open();
  EXPECT_EQ(join_bounded(q).code(), Status::Code::ok);
  probe->expect_threads_end(1);
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, CloseTest,
                         ::testing::Values(std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4}));

TEST(CloseUnstartedTest, ClosedQueueWithoutWorkersIsDrainedAtOnce) {
  AsyncQueue q(1, 4);
  ASSERT_TRUE(q.push("a").is_ok());
  q.close(false);
  // Drained although an item is still buffered: without a worker no result can ever come from it.
  EXPECT_EQ(q.try_get().status.code(), Status::Code::drained);
  EXPECT_EQ(get_now(q).status.code(), Status::Code::drained);
  EXPECT_EQ(join_bounded(q).code(), Status::Code::ok) << "no thread to wait for";
  // The buffered item is still there for an immediate close to cancel.
  EXPECT_EQ(q.close(true), 1u);
}

TEST(CloseFireAndForgetTest, WorkersFinishTheBufferThenEnd) {
  constexpr int kItems = 20;
  auto probe = std::make_shared<Probe>();
  probe->holding = true;
  AsyncQueue q(1, 32);
  ASSERT_TRUE(start_kind(q, Kind::fire_and_forget, probe, 3).is_ok());
  // Three workers are held with at most one item each, so at least 17 of the 20 items are still
  // buffered when the queue is closed.
  for (int i = 0; i < kItems; ++i) ASSERT_TRUE(push_bounded(q, std::to_string(i)).is_ok());
  q.close(false);
  probe->hold.open();
  EXPECT_EQ(join_bounded(q).code(), Status::Code::ok);
  EXPECT_EQ(q.total_processed(), static_cast<std::uint64_t>(kItems));
  // join returns only once the threads let go of the worker function.
  EXPECT_EQ(probe->fns_alive.load(), 0) << "join returned while a thread held the function";
  probe->expect_threads_end(3);
}

// ---- timed waits ------------------------------------------------------------------

TEST(TimedPushTest, TimedOutPushQueuesNothing) {
  auto probe = std::make_shared<Probe>();
  {
    AsyncQueue q(1, 1);
    ASSERT_NO_FATAL_FAILURE(start_busy(q, Kind::fire_and_forget, probe));
    ASSERT_TRUE(push_bounded(q, "fills").is_ok());

    BoundedHook hook;
    // The buffer of 1 is full and the worker is held, so this waits out its 20 ms. The item goes
    // away with the local ticket in push_until.
    Result<std::uint64_t> waited = push_until(q, "waited", after(20ms), hook);
    EXPECT_EQ(waited.status.code(), Status::Code::timeout);
    Result<std::uint64_t> tried = push_until(q, "tried", Clock::now(), hook);
    EXPECT_EQ(tried.status.code(), Status::Code::timeout) << "a passed deadline is one attempt";

    probe->hold.open();
    Result<std::uint64_t> last = push_until(q, "last", after(kHangLimit), hook);
    ASSERT_TRUE(last.is_ok());
    EXPECT_EQ(*last.value, 5u) << "ids 3 and 4 went to the pushes that timed out";
    q.close(false);
    EXPECT_EQ(join_bounded(q).code(), Status::Code::ok);
  }
  probe->expect_threads_end(1);
  // Neither "waited" nor "tried" appears, and the ids jump from 2 to 5.
  std::vector<std::pair<std::uint64_t, Bytes>> expected{{1, "busy"}, {2, "fills"}, {5, "last"}};
  EXPECT_EQ(probe->seen_now(), expected);
}

TEST(TimedGetTest, TimedOutGetTakesNothing) {
  auto probe = std::make_shared<Probe>();
  {
    AsyncQueue q(1, 4);
    ASSERT_TRUE(start_kind(q, Kind::with_results, probe, 2).is_ok());
    BoundedHook hook;
    // Three ways of finding nothing on an open queue with workers: a short wait, no wait, and a
    // deadline that has passed. All must say `timeout`, which leaves the caller free to try again.
    EXPECT_EQ(q.get_until(after(20ms), hook).status.code(), Status::Code::timeout);
    EXPECT_EQ(q.try_get().status.code(), Status::Code::timeout);
    EXPECT_EQ(get_now(q).status.code(), Status::Code::timeout);

    // A result that arrives as a timed wait gives up is not swallowed by it.
    CountingHook giving_up(2, 5ms);
    giving_up.on_give_up = [&] { EXPECT_TRUE(q.push("late").is_ok()); };
    // The hook gives up on its second call, long before the deadline, so the status must be
    // interrupted and not a timeout.
    Result<ProcessedResult> r = q.get_until(after(kHangLimit), giving_up);
    EXPECT_TRUE(r.status.is_interrupted());
    std::optional<ProcessedResult> late = take_result(q);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->result, "done:late");

    ASSERT_TRUE(push_bounded(q, "next").is_ok());
    Result<ProcessedResult> next = q.get_until(after(kHangLimit), hook);
    ASSERT_TRUE(next.is_ok());
    // "late" was push 1 and was taken above, so this result can only be the one of "next".
    EXPECT_EQ(next.value->id, 2u);
    q.close(false);
    // The close empties the wait of any purpose, so it ends at once as drained instead of running
    // to its deadline.
    EXPECT_EQ(q.get_until(after(kHangLimit), hook).status.code(), Status::Code::drained);
  }
  probe->expect_threads_end(2);
}

TEST(TimedGetTest, OpenQueueWithoutWorkersIsNoWorkerNotDrained) {
  auto probe = std::make_shared<Probe>();
  AsyncQueue q(1, 4);
  ASSERT_TRUE(start_kind(q, Kind::with_results, probe, 0).is_ok());
  // The queue was not closed, so its lack of workers must be reported as such. A caller that took
  // it for drained would think the work had been completed.
  Result<ProcessedResult> r = get_now(q);
  EXPECT_EQ(r.status.code(), Status::Code::no_worker);
  EXPECT_EQ(r.status.message(), kNoWorkerMessage);
  EXPECT_TRUE(r.status.is_error()) << "callers that know only errors must still raise it";
}

TEST(PushIdTest, IdsAreDistinctAndCompleteAcrossProducers) {
  constexpr int kProducers = 8;
  constexpr int kEach = 300;
  auto probe = std::make_shared<Probe>();
  std::vector<std::uint64_t> ids;
  {
    AsyncQueue q(1, 8);
    ASSERT_TRUE(start_kind(q, Kind::fire_and_forget, probe, 2).is_ok());
    std::mutex mutex;
    run_concurrently(kProducers, [&](std::size_t) {
      // One hook serves all 300 pushes of a producer, so they share one time limit.
      BoundedHook hook;
      for (int k = 0; k < kEach; ++k) {
        Result<std::uint64_t> r = push_until(q, "x", kNoDeadline, hook);
        ASSERT_TRUE(r.is_ok());
        std::lock_guard<std::mutex> lk(mutex);
        ids.push_back(*r.value);
      }
    });
    q.close(false);
    EXPECT_EQ(join_bounded(q).code(), Status::Code::ok);
  }
  probe->expect_threads_end(2);
  // The list is in the order in which producers got the lock, not in id order. Sorted, it must be
  // 1 to 2400 with no gap and no repeat.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, one_to(kProducers * kEach));
  // Each id went with the item that was sent under it.
  auto seen = ids_of(probe->seen_now());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, ids);
}

// ---- join -------------------------------------------------------------------------

TEST(JoinTest, TimesOutWhileAWorkerIsBusyAndIsInterruptible) {
  auto probe = std::make_shared<Probe>();
  AsyncQueue q(1, 4);
  // Two workers but one item, so one thread is held in its call while the other waits for work.
  ASSERT_NO_FATAL_FAILURE(start_busy(q, Kind::with_results, probe, 2));
  q.close(false);

  BoundedHook hook;
  EXPECT_EQ(q.join(after(20ms), hook).code(), Status::Code::timeout);
  CountingHook giving_up(3, 5ms);
  // Without a deadline only the hook can end this join while the worker is held. Neither this nor
  // the timeout above spoils the queue for a later join.
  EXPECT_TRUE(q.join(kNoDeadline, giving_up).is_interrupted());
  EXPECT_EQ(giving_up.calls, 3);
  // The idle thread ends on its own time once the close reaches it: waited
  // for, not assumed to have happened within the joins above.
  EXPECT_TRUE(eventually([&] { return q.live_threads() == 1u; }))
      << "the idle thread has ended, the busy one has not";

  probe->hold.open();
  EXPECT_EQ(join_bounded(q).code(), Status::Code::ok);
  EXPECT_EQ(q.live_threads(), 0u);
  std::optional<ProcessedResult> r = q.get();
  ASSERT_TRUE(r) << "a plain close keeps the results";
  EXPECT_EQ(r->result, "done:busy");
  probe->expect_threads_end(2);
}

// Records, on the worker thread, whether the queue sees it as its own.
class IdentityWorker final : public ResultWorkerFn {
 public:
  IdentityWorker(AsyncQueue* own, AsyncQueue* other) : own_(own), other_(other) {}
  WorkOutcome call(std::uint64_t, const Bytes&, Attachment*) override {
    return WorkOutcome::ok(std::string(own_->is_own_worker_thread() ? "own" : "not own") + "," +
                           (other_->is_own_worker_thread() ? "other's" : "not other's"));
  }

 private:
  // Not owned. The test joins the queue's threads before either queue is destroyed, so the
  // pointers stay valid for each call.
  AsyncQueue* own_;
  AsyncQueue* other_;
};

TEST(JoinTest, EachQueueKnowsItsOwnWorkerThreads) {
  AsyncQueue q(1, 4);
  AsyncQueue other(1, 4);
  ASSERT_TRUE(q.start_with_results(std::make_shared<IdentityWorker>(&q, &other), 2).is_ok());
  // The test's own thread is not a worker, even though it created and started the queue.
  EXPECT_FALSE(q.is_own_worker_thread());
  ASSERT_TRUE(push_bounded(q, "x").is_ok());
  std::optional<ProcessedResult> r = take_result(q);
  ASSERT_TRUE(r);
  // The answer was computed on a worker thread of `q`. `other` was never started and must not
  // claim that thread.
  EXPECT_EQ(r->result, "own,not other's");
  q.close(false);
  EXPECT_EQ(join_bounded(q).code(), Status::Code::ok);
}

// ---- the notifier -------------------------------------------------------------------

#if defined(__linux__)
bool readable(int fd) {
  // A timeout of 0 makes this a look at the present state: it returns at once whether or not there
  // is something to read.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

bool becomes_readable(int fd) {
  // The same question with patience: sleeps until the descriptor is ready or the hang limit,
  // converted to the milliseconds poll() expects, has run out.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1,
                static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(kHangLimit).count())) ==
         1;
}

TEST(NotifierTest, WritesOncePerArmingForAResult) {
  auto probe = std::make_shared<Probe>();
  {
    AsyncQueue q(1, 8);
    ASSERT_TRUE(start_kind(q, Kind::with_results, probe, 1).is_ok());
    Notifier& n = q.notifier();
    int fd = n.fd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(n.fd(), fd) << "one descriptor per queue";

    // Not armed: results come and go without a write.
    ASSERT_TRUE(push_bounded(q, "quiet").is_ok());
    ASSERT_TRUE(take_result(q));
    // Lets the worker finish with the item first, so that the check below is not made while the
    // result is still being announced.
    EXPECT_TRUE(eventually([&] { return q.total_processed() == 1; }));
    EXPECT_FALSE(readable(fd));

    // Armed: the next result makes it readable; the one after does not
    // write again until the waiter re-arms.
    n.arm();
    ASSERT_TRUE(push_bounded(q, "first").is_ok());
    EXPECT_TRUE(becomes_readable(fd));
    // Takes back the readiness from the first result. Not arming again is deliberate: the next
    // result must then stay silent.
    n.clear();
    EXPECT_FALSE(readable(fd));
    ASSERT_TRUE(push_bounded(q, "second").is_ok());
    // "quiet", "first" and "second" have all been counted, so the second result is there and still
    // did not make the descriptor readable.
    EXPECT_TRUE(eventually([&] { return q.total_processed() == 3; }));
    EXPECT_FALSE(readable(fd));
    // "first" and "second" were both still waiting in the result channel, as the notifier only
    // signals and takes nothing.
    ASSERT_TRUE(take_result(q));
    ASSERT_TRUE(take_result(q));
    q.close(false);
    EXPECT_EQ(join_bounded(q).code(), Status::Code::ok);
  }
  probe->expect_threads_end(1);
}

TEST(NotifierTest, CloseAndTheLastWorkerEndingWakeAWaiter) {
  auto probe = std::make_shared<Probe>();
  AsyncQueue q(1, 8);
  ASSERT_NO_FATAL_FAILURE(start_busy(q, Kind::fire_and_forget, probe));
  int fd = q.notifier().fd();
  ASSERT_GE(fd, 0);

  q.notifier().arm();
  q.close(false);
  // Looks without waiting, because the close itself has to signal before it returns. The worker is
  // still held and cannot be the source.
  EXPECT_TRUE(readable(fd)) << "close must wake a waiter at once";
  q.notifier().clear();

  q.notifier().arm();
  // Arming alone does not signal, and the close was already reported, so the next signal has to
  // come from the end of the worker.
  EXPECT_FALSE(readable(fd));
  probe->hold.open();
  EXPECT_TRUE(becomes_readable(fd)) << "the last worker's end must wake a waiter";
  EXPECT_EQ(join_bounded(q).code(), Status::Code::ok);
  probe->expect_threads_end(1);
}

// A waiter that follows the protocol (arm, re-check, wait) never sleeps
// through a result, however the arming and the results interleave.
TEST(NotifierTest, ArmRecheckWaitNeverMissesAResult) {
  constexpr int kItems = 3000;
  auto probe = std::make_shared<Probe>();
  AsyncQueue q(1, 64);
  ASSERT_TRUE(start_kind(q, Kind::with_results, probe, 3).is_ok());
  int fd = q.notifier().fd();
  ASSERT_GE(fd, 0);
  // A plain int is enough: only the second thread touches it while both run, and the test reads it
  // after they have finished.
  int taken = 0;
  run_concurrently(2, [&](std::size_t i) {
    if (i == 0) {
      for (int k = 0; k < kItems; ++k) ASSERT_TRUE(push_bounded(q, "x").is_ok());
      return;
    }
    while (taken < kItems) {
      // The order matters. A result that came before the arming is found by try_get below, and one
      // that comes after it makes the descriptor readable. Clearing after arming could wipe out
      // that signal, and the wait would then sleep through it.
      q.notifier().clear();
      q.notifier().arm();
      Result<ProcessedResult> r = q.try_get();
      if (r.is_ok()) {
        ++taken;
        continue;
      }
      // Nothing to take yet, but the queue is open and has workers, so sleeping is right. Any
      // other code would mean that no result may come.
      ASSERT_EQ(r.status.code(), Status::Code::timeout);
      ASSERT_TRUE(becomes_readable(fd)) << "slept through a result after " << taken;
    }
  });
  EXPECT_EQ(taken, kItems);
  q.close(false);
  EXPECT_EQ(join_bounded(q).code(), Status::Code::ok);
}
#endif

// ---- attachments ----------------------------------------------------------------------

class CountedAttachment final : public Attachment {
 public:
  explicit CountedAttachment(std::atomic<int>& live) : live_(live) { live_.fetch_add(1); }
  ~CountedAttachment() override { live_.fetch_sub(1); }

 private:
  // Refers to a counter of the test, which must outlive every attachment. The tests declare it
  // before the queue for that reason.
  std::atomic<int>& live_;
};

class AttachingWorker final : public ResultWorkerFn {
 public:
  AttachingWorker(std::atomic<int>& live, std::shared_ptr<Probe> probe)
      : live_(live), probe_(std::move(probe)) {}
  WorkOutcome call(std::uint64_t id, const Bytes& data, Attachment*) override {
    probe_->enter(id, data);
    probe_->leave();
    // A failed outcome on purpose: the test then sees that an attachment also travels with a
    // record that carries an error.
    WorkOutcome out = WorkOutcome::failed("bad:" + std::string(data.view()));
    out.attachment = std::make_unique<CountedAttachment>(live_);
    return out;
  }

 private:
  std::atomic<int>& live_;
  std::shared_ptr<Probe> probe_;
};

// A worker function that counts the items that reached it carrying a
// CountedAttachment.
class CarriedWorker final : public WorkerFn {
 public:
  explicit CarriedWorker(std::atomic<int>& seen) : seen_(seen) {}
  Verdict call(std::uint64_t, const Bytes&, Attachment* carried) override {
    // dynamic_cast gives null both for an item without an attachment and for one of another type,
    // so only items that arrive with their own attachment are counted.
    if (dynamic_cast<CountedAttachment*>(carried) != nullptr) seen_.fetch_add(1);
    return Verdict::processed;
  }

 private:
  std::atomic<int>& seen_;
};

// The ticket is local and gone on return. If the attachment is still alive after `sent`, it must
// have moved into the queue with its item.
PushAttempt push_carrying(AsyncQueue& q, std::atomic<int>& live) {
  AsyncQueue::PushTicket t = q.begin_push(Bytes("x"), std::make_unique<CountedAttachment>(live));
  Status error = Status::ok();
  return q.try_push(t, &error);
}

TEST(AttachmentTest, AnItemCarriesOneToItsWorkerAndLetsItGoOnceDone) {
  std::atomic<int> live{0};
  std::atomic<int> seen{0};
  {
    AsyncQueue q(1, 16);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(push_carrying(q, live), PushAttempt::sent);
    EXPECT_EQ(live.load(), 4);
    ASSERT_TRUE(q.start(std::make_shared<CarriedWorker>(seen), 2).is_ok());
    // Waits for both conditions, as the attachment may be released a moment after its item is
    // counted.
    EXPECT_TRUE(eventually([&] { return q.total_processed() == 4 && live.load() == 0; }));
    EXPECT_EQ(seen.load(), 4);
    q.close(false);
    EXPECT_EQ(join_bounded(q).code(), Status::Code::ok);
  }
  {
    AsyncQueue q(1, 16);  // never started: the items go with a cancelling close
    for (int i = 0; i < 3; ++i) ASSERT_EQ(push_carrying(q, live), PushAttempt::sent);
    // Cancelling must free the attachments before close returns, since the next line checks them
    // without polling.
    EXPECT_EQ(q.close(true), 3u);
    EXPECT_EQ(live.load(), 0);
  }
  EXPECT_EQ(live.load(), 0);
}

// A worker function that keeps a leftover of every item it is called for
// until its thread rests: what the interpreter's adapter does with a large
// item's bytes object.
class LeftoverWorker final : public WorkerFn {
 public:
  Verdict call(std::uint64_t, const Bytes&, Attachment*) override {
    kept_.fetch_add(1);
    return Verdict::processed;
  }
  // True from the first call after a rest until the next rest. The test expects the engine to call
  // rest() only while this holds.
  bool keeps_leftover() noexcept override { return kept_.load() > 0; }
  // Counts itself and clears what was kept, so that keeps_leftover() turns false and a thread that
  // stays idle has no reason to rest again.
  void rest() noexcept override {
    rests_.fetch_add(1);
    kept_.store(0);
  }
  int rests() const { return rests_.load(); }
  int kept() const { return kept_.load(); }

 private:
  // Atomic because the worker thread changes them while the test thread reads them.
  std::atomic<int> kept_{0};
  std::atomic<int> rests_{0};
};

TEST(LeftoverTest, AThreadLetsItsLeftoverGoOnceItHasWaitedAWhileForAnItem) {
  AsyncQueue q(0, 16);
  auto fn = std::make_shared<LeftoverWorker>();
  ASSERT_TRUE(q.start(fn, 1).is_ok());
  // Two rounds show that a rest does not happen just once per thread: a new item brings a new
  // leftover and needs a new rest.
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(push_bounded(q, "x").is_ok());
    // Marks the start of the idle time. The rest must come no sooner than kRestAfter later, so
    // that a steady flow of items does not cause one after each item.
    auto since = Clock::now();
    EXPECT_TRUE(eventually([&] { return fn->rests() == round; }));
    EXPECT_GE(Clock::now() - since, kRestAfter) << "rested before waiting for the next item";
    EXPECT_EQ(fn->kept(), 0);
  }
  // Nothing kept: a thread waiting on does not rest again.
  std::this_thread::sleep_for(10 * kRestAfter);
  EXPECT_EQ(fn->rests(), 2);
  q.close(false);
  EXPECT_EQ(join_bounded(q).code(), Status::Code::ok);
}

TEST(AttachmentTest, TravelsWithItsRecordAndGoesWithDroppedRecords) {
  std::atomic<int> live{0};
  auto probe = std::make_shared<Probe>();
  {
    AsyncQueue q(1, 16);
    ASSERT_TRUE(q.start_with_results(std::make_shared<AttachingWorker>(live, probe), 2).is_ok());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(push_bounded(q, std::to_string(i)).is_ok());
    std::optional<ProcessedResult> r = take_result(q);
    ASSERT_TRUE(r);
    EXPECT_NE(r->attachment, nullptr);
    EXPECT_TRUE(r->error.has_value());
    EXPECT_TRUE(eventually([&] { return q.total_processed() == 10; }));
    // Nine attachments belong to records still buffered and one to the record held in `r`.
    // Destroying `r` therefore brings the count to 9.
    EXPECT_EQ(live.load(), 10);
    r.reset();
    EXPECT_EQ(live.load(), 9);
    q.close(true);  // drops the nine buffered results with their attachments
    EXPECT_EQ(live.load(), 0);
    EXPECT_EQ(join_bounded(q).code(), Status::Code::ok);
  }
  EXPECT_EQ(live.load(), 0);
}

// ---- pushes in order, room after a close, failures counted, breaks ---------------

// A push in order, waiting at most until `deadline`; the id on success.
Result<std::uint64_t> push_in_order(AsyncQueue& q, Bytes data, Deadline deadline) {
  // Unlike begin_push(), this does not use up an id yet. The id in the ticket is therefore read
  // only after a successful send, in both places below.
  AsyncQueue::PushTicket t = q.begin_push_in_order(std::move(data));
  Status s = Status::ok();
  switch (q.try_push(t, &s)) {
    case PushAttempt::sent: return Result<std::uint64_t>::success(t.id);
    case PushAttempt::failed: return Result<std::uint64_t>::failure(s);
    case PushAttempt::must_wait: break;
  }
  BoundedHook hook;
  // Waits for room with the same ticket. Either the given deadline or the hook's own limit ends
  // it, whichever comes first.
  s = q.finish_push(t, hook, deadline);
  if (!s.is_ok()) return Result<std::uint64_t>::failure(s);
  return Result<std::uint64_t>::success(t.id);
}

TEST(InOrderPushTest, IdsFollowChannelOrderAndRefusedPushesUseNone) {
  auto probe = std::make_shared<Probe>();
  probe->holding = true;
  {
    AsyncQueue q(1, 1);
    ASSERT_TRUE(start_kind(q, Kind::fire_and_forget, probe, 1).is_ok());
    EXPECT_EQ(*push_in_order(q, "busy", after(kHangLimit)).value, 1u);
    EXPECT_TRUE(eventually([&] { return probe->calls.load() == 1; }));
    EXPECT_EQ(*push_in_order(q, "fills", after(kHangLimit)).value, 2u);
    EXPECT_EQ(push_in_order(q, "waited", after(20ms)).status.code(), Status::Code::timeout);
    EXPECT_EQ(push_in_order(q, "tried", Clock::now()).status.code(), Status::Code::timeout);
    EXPECT_EQ(q.total_pushed(), 2u) << "a refused push in order took an id";
    probe->hold.open();
    // The two refused pushes left no gap: the next id after 2 is 3, where ordinary pushes would
    // have reached 5.
    EXPECT_EQ(*push_in_order(q, "last", after(kHangLimit)).value, 3u);
    q.close(false);
    EXPECT_EQ(join_bounded(q).code(), Status::Code::ok);
  }
  probe->expect_threads_end(1);
  std::vector<std::pair<std::uint64_t, Bytes>> expected{{1, "busy"}, {2, "fills"}, {3, "last"}};
  EXPECT_EQ(probe->seen_now(), expected);
}

TEST(InOrderPushTest, OneWorkerSeesIdsInOrderFromManyProducers) {
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  auto probe = std::make_shared<Probe>();
  {
    // Sequential, so the order of the calls is the order in which items left the channel.
    AsyncQueue q(0, 8);
    ASSERT_TRUE(start_kind(q, Kind::fire_and_forget, probe, 1).is_ok());
    run_concurrently(kProducers, [&](std::size_t) {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(push_in_order(q, "x", after(kHangLimit)).is_ok());
      }
    });
    q.close(false);
    EXPECT_EQ(join_bounded(q).code(), Status::Code::ok);
  }
  probe->expect_threads_end(1);
  // Compared without sorting. It holds only if ids are given out in the same order in which the
  // four producers' items enter the channel, from 1 to 2000.
  EXPECT_EQ(ids_of(probe->seen_now()), one_to(kProducers * kEach));
}

class ClosedPushTest : public ::testing::TestWithParam<Kind> {};

TEST_P(ClosedPushTest, PushAfterTheWorkersEndedIsClosedNotDisconnected) {
  auto probe = std::make_shared<Probe>();
  AsyncQueue q(1, 4);
  ASSERT_TRUE(start_kind(q, GetParam(), probe, 2).is_ok());
  q.close(false);
  // Join first, so that no thread is left. A push could now be refused for two reasons, and the
  // close has to win over the missing workers.
  ASSERT_EQ(join_bounded(q).code(), Status::Code::ok);
  EXPECT_EQ(push_in_order(q, "late", after(kHangLimit)).status.code(), Status::Code::closed);
  EXPECT_EQ(push_in_order(q, "late", Clock::now()).status.code(), Status::Code::closed);
  AsyncQueue::PushTicket t = q.begin_push("late");
  Status error = Status::ok();
  EXPECT_EQ(q.try_push(t, &error), PushAttempt::failed);
  EXPECT_EQ(error.code(), Status::Code::closed);
  probe->expect_threads_end(2);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ClosedPushTest,
                         ::testing::Values(Kind::fire_and_forget, Kind::with_results));

class CloseRoomTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(CloseRoomTest, AJoinAfterACloseNeedsNoReaderAndLosesNoResult) {
  const std::uint64_t workers = GetParam();
  constexpr std::uint64_t kItems = 400;
  auto probe = std::make_shared<Probe>();
  {
    // Has room for all 400 items, so the pushes succeed even when the workers stop for lack of a
    // reader.
    AsyncQueue q(1, 512);
    ASSERT_TRUE(q.start_with_results(std::make_shared<ProbeResultWorker>(probe), workers,
                                     ResultRoom::for_close)
                    .is_ok());
    for (std::uint64_t i = 0; i < kItems; ++i) {
      ASSERT_TRUE(push_in_order(q, std::to_string(i), after(kHangLimit)).is_ok());
    }
    // Open, the queue keeps room for kResultCapacity results (passed by at
    // most one less than its threads): the workers wait for a reader.
    EXPECT_TRUE(eventually(
        [&] { return q.total_processed() >= AsyncQueue::kResultCapacity && probe->all_parked(); }));
    EXPECT_LT(q.total_processed(), AsyncQueue::kResultCapacity + workers);
    q.close(false);
    // Nobody takes results here. The join can end only if the close makes room for the remaining
    // ones, since a worker stuck on a full result channel would never finish.
    EXPECT_EQ(join_bounded(q).code(), Status::Code::ok);
    std::set<std::uint64_t> ids;
    for (;;) {
      Result<ProcessedResult> r = q.try_get();
      if (!r.is_ok()) {
        EXPECT_EQ(r.status.code(), Status::Code::drained);
        break;
      }
      // Item i was the push with id i + 1, so the payload is the id minus one: id 1 must carry
      // "done:0".
      EXPECT_EQ(r.value->result, "done:" + std::to_string(r.value->id - 1));
      ids.insert(r.value->id);
    }
    // A set would hide a repeated id but then come out smaller than 400 if another were missing,
    // so this checks that each item's result was kept.
    EXPECT_EQ(ids.size(), kItems);
  }
  probe->expect_threads_end(static_cast<int>(workers));
}

INSTANTIATE_TEST_SUITE_P(Workers, CloseRoomTest,
                         ::testing::Values(std::uint64_t{1}, std::uint64_t{4}));

// Fails the items whose data is "bad".
class JudgingWorker final : public WorkerFn {
 public:
  Verdict call(std::uint64_t, const Bytes& data, Attachment*) override {
    return data == "bad" ? Verdict::failed : Verdict::processed;
  }
};

TEST(FailedVerdictTest, FireAndForgetFailuresAreCountedAsErrors) {
  AsyncQueue q(1, 8);
  ASSERT_TRUE(q.start(std::make_shared<JudgingWorker>(), 2).is_ok());
  for (const char* d : {"ok", "bad", "ok", "bad", "bad"}) ASSERT_TRUE(push_bounded(q, d).is_ok());
  q.close(false);
  EXPECT_EQ(join_bounded(q).code(), Status::Code::ok);
  // A failed item counts as processed too: five items went through, and three of them are errors
  // as well.
  EXPECT_EQ(q.total_processed(), 5u);
  EXPECT_EQ(q.total_errors(), 3u);
}

// A worker function whose threads cannot be made ready: each waits for
// `gate` (when given), then breaks the queue. It must never get an item.
template <class Fn>
class UnreadyFn final : public Fn {
  using Answer = decltype(std::declval<Fn&>().call(0, Bytes{}, nullptr));

 public:
  explicit UnreadyFn(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  // Returning false is what breaks the queue. With a gate the test chooses the moment, and without
  // one it happens as soon as the thread starts.
  bool thread_start() override {
    if (gate_) gate_->wait();
    return false;
  }
  Answer call(std::uint64_t, const Bytes&, Attachment*) override {
    ADD_FAILURE() << "a thread that broke its queue was handed an item";
    // Only there to satisfy the return type. The recorded failure has already decided the test.
    return Answer{};
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// One worker only, so the failure of its thread leaves the queue with nobody to serve it.
Status start_unready(AsyncQueue& q, Kind kind, std::shared_ptr<Gate> gate) {
  if (kind == Kind::fire_and_forget) {
    return q.start(std::make_shared<UnreadyFn<WorkerFn>>(std::move(gate)), 1);
  }
  return q.start_with_results(std::make_shared<UnreadyFn<ResultWorkerFn>>(std::move(gate)), 1,
                              ResultRoom::for_close);
}

class BreakTest : public ::testing::TestWithParam<Kind> {};

TEST_P(BreakTest, AThreadThatCannotBeReadyBreaksTheQueueAndEndsEveryWait) {
  auto gate = std::make_shared<Gate>();
  AsyncQueue q(1, 2);
  ASSERT_TRUE(start_unready(q, GetParam(), gate).is_ok());
  // These two fill the buffer of 2 while the only thread waits at the gate, so the next push has
  // to sleep.
  ASSERT_TRUE(push_in_order(q, "a", after(kHangLimit)).is_ok());
  ASSERT_TRUE(push_in_order(q, "b", after(kHangLimit)).is_ok());
  Result<std::uint64_t> pushed = Result<std::uint64_t>::success(0);
  Result<ProcessedResult> got = Result<ProcessedResult>::success({});
  {
    Background pusher([&] { pushed = push_in_order(q, "waits", kNoDeadline); });
    // Optional because only a queue with results has a result wait to test.
    std::optional<Background> getter;
    if (GetParam() == Kind::with_results) {
      getter.emplace([&] {
        BoundedHook hook;
        got = q.get_until(kNoDeadline, hook);
      });
      EXPECT_TRUE(getter->becomes_parked());
    }
    // Both waits must be asleep before the gate opens. Otherwise the push might arrive after the
    // break and would not show that a sleeping wait is woken.
    EXPECT_TRUE(pusher.becomes_parked());
    gate->open();
    pusher.join();
    if (getter) getter->join();
  }
  EXPECT_EQ(pushed.status.code(), Status::Code::broken);
  if (GetParam() == Kind::with_results) {
    EXPECT_EQ(got.status.code(), Status::Code::broken);
    EXPECT_EQ(q.try_get().status.code(), Status::Code::broken);
  }
  EXPECT_EQ(join_bounded(q).code(), Status::Code::ok);
  EXPECT_TRUE(q.is_broken());
  EXPECT_TRUE(q.is_closed());
  // "a" and "b" were in the buffer when the queue broke. "waits" never got in and is not counted.
  EXPECT_EQ(q.cancelled(), 2u);
  EXPECT_EQ(push_in_order(q, "late", Clock::now()).status.code(), Status::Code::broken);
  // The break has already closed the queue and cancelled its items, so a later close finds nothing
  // to do.
  EXPECT_EQ(q.close(false), 0u);
  EXPECT_EQ(q.total_processed(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BreakTest,
                         ::testing::Values(Kind::fire_and_forget, Kind::with_results));

}  // namespace
}  // namespace brask::engine
