// Helpers shared by the engine's tests.
//
// Every wait in these tests is bounded, by kHangLimit. A test thread that is
// stuck in an engine call cannot be cancelled, and returning from the test
// would leave it running on a dead stack frame, so a wait that runs out
// aborts the whole test process with a message instead (ctest runs each test
// in a process of its own, so one hang costs one test).
//
// A test of a wake-up first waits until the thread to be woken is asleep in
// the kernel (parked()): one that has not got there yet finds the change on
// its own, and the wake-up would go untested.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "engine/channel.h"
#include "engine/event_count.h"

namespace brask::tests {

// Prints an enumerator by its name; `names` lists them in value order.
template <class Enum, std::size_t N>
void print_enum(Enum e, const char* type, const char* const (&names)[N], std::ostream* os) {
  auto value = static_cast<std::size_t>(e);
  if (value < N) {
    *os << type << "::" << names[value];
  } else {
    *os << type << "(" << value << ")";
  }
}

}  // namespace brask::tests

// Lets failed expectations name channel statuses instead of dumping bytes.
namespace brask::engine {

inline void PrintTo(SendStatus s, std::ostream* os) {
  tests::print_enum(s, "SendStatus", {"ok", "full", "disconnected", "timeout", "closed"}, os);
}

inline void PrintTo(RecvStatus s, std::ostream* os) {
  tests::print_enum(s, "RecvStatus", {"ok", "empty", "disconnected", "timeout"}, os);
}

}  // namespace brask::engine

namespace brask::tests {

using engine::Clock;
using engine::Deadline;
using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define BRASK_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define BRASK_TEST_SANITIZED 1
#endif
#endif

// How long any one wait of these tests may take: far beyond anything a
// healthy run needs on a loaded two-core machine; reaching it means something
// is hung. It also outlasts the stalls of a shared virtual machine, whose
// CPUs have stood still for 49-94 s at a time here (the kernel's "workqueue
// lockup" reports): a 60 s limit failed a sanitized run whose threads were
// merely not running, one of them before the test had begun. The sanitizers
// slow everything down several times over, so their builds allow longer.
#if defined(BRASK_TEST_SANITIZED)
inline constexpr Clock::duration kHangLimit = std::chrono::seconds(180);
#else
inline constexpr Clock::duration kHangLimit = std::chrono::seconds(120);
#endif

inline Deadline after(Clock::duration d) { return Clock::now() + d; }

[[noreturn]] inline void abort_hung(const char* what) {
  std::fprintf(stderr, "\nHUNG: %s did not finish in time; aborting the test process\n", what);
  std::fflush(stderr);
  std::abort();
}

// Polls `pred` until it holds or `limit` passes; returns its last value.
template <class Pred>
bool eventually(Pred pred, Clock::duration limit = kHangLimit) {
  Deadline deadline = after(limit);
  while (!pred()) {
    if (Clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The kernel's id of the calling thread (what /proc/self/task lists).
inline long this_thread_tid() {
#if defined(__linux__)
  return static_cast<long>(::syscall(SYS_gettid));
#else
  return 0;
#endif
}

// True while thread `tid` of this process sleeps in the kernel on a futex:
// parked on an EventCount, a condition variable or a contended lock, not
// running or spinning. Where the kernel does not say (no /proc), true: a
// test then merely proves less.
inline bool parked(long tid) {
#if defined(__linux__)
  std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(task + "/stat");
  std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t end_of_name = line.rfind(')');
  if (end_of_name == std::string::npos || end_of_name + 2 >= line.size()) return false;
  if (line[end_of_name + 2] != 'S') return false;
  std::ifstream wchan_file(task + "/wchan");
  std::string wchan;
  wchan_file >> wchan;
  // wchan reads "0" where the kernel does not name the wait; the state alone then.
  return wchan.empty() || wchan == "0" || wchan.find("futex") != std::string::npos;
#else
  (void)tid;
  return true;
#endif
}

// A one-shot flag that threads wait on. Waiting is bounded: a gate that is
// never opened is a broken test, not a reason to hang.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lk(mutex_);
    open_ = true;
    cv_.notify_all();
  }

  void wait() {
    std::unique_lock<std::mutex> lk(mutex_);
    if (!cv_.wait_until(lk, after(kHangLimit), [&] { return open_; })) {
      abort_hung("waiting for a test gate");
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Runs fn(0) .. fn(n - 1) on n threads that all start behind one gate, so
// that they really run at once, and joins them. Aborts if they take longer
// than `limit` together.
template <class Fn>
void run_concurrently(std::size_t n, Fn&& fn, Clock::duration limit = kHangLimit) {
  Gate start;
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t finished = 0;
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.wait();
      fn(i);
      // Notified under the lock: the waiter may return and destroy the
      // condition variable as soon as it sees the count.
      std::lock_guard<std::mutex> lk(mutex);
      ++finished;
      cv.notify_all();
    });
  }
  start.open();
  {
    std::unique_lock<std::mutex> lk(mutex);
    if (!cv.wait_until(lk, after(limit), [&] { return finished == n; })) {
      abort_hung("a group of concurrent test threads");
    }
  }
  for (auto& t : threads) t.join();
}

// One call running on a thread of its own, for operations that are meant to
// block until the test does something else.
class Background {
 public:
  template <class Fn>
  explicit Background(Fn fn)
      : thread_([this, fn = std::move(fn)]() mutable {
          tid_.store(this_thread_tid());
          fn();
          std::lock_guard<std::mutex> lk(mutex_);
          done_ = true;
          cv_.notify_all();
        }) {}

  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() { join(); }

  bool done() {
    std::lock_guard<std::mutex> lk(mutex_);
    return done_;
  }

  // True while the call sleeps in the kernel: it waits for the test.
  bool parked() {
    long tid = tid_.load();
    return tid != 0 && !done() && tests::parked(tid);
  }

  // Waits until the call is asleep in its wait; false if it never got there.
  bool becomes_parked() {
    return eventually([&] { return parked() || done(); }) && !done();
  }

  // True if the call finished within `limit`.
  bool finishes_within(Clock::duration limit) {
    std::unique_lock<std::mutex> lk(mutex_);
    return cv_.wait_until(lk, after(limit), [&] { return done_; });
  }

  void join(Clock::duration limit = kHangLimit) {
    if (!thread_.joinable()) return;
    if (!finishes_within(limit)) abort_hung("a background test call");
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<long> tid_{0};
  std::thread thread_;  // last: starts once the members above exist
};

// Runs fn on another thread and fails the test (by aborting) if it does not
// return within `limit`. For calls that must not block at all.
template <class Fn>
void run_bounded(Fn&& fn, Clock::duration limit = kHangLimit) {
  Background bg([&] { fn(); });
  if (!bg.finishes_within(limit)) abort_hung("a call that should have returned promptly");
}

// A value type that counts its live instances and notices when one is used
// or destroyed after its destruction, so that tests can see leaks and double
// destroys of items that travel through a channel.
class Counted {
 public:
  static constexpr int kMovedFrom = -1;

  Counted() noexcept : value_(kMovedFrom) { born(); }
  explicit Counted(int v) noexcept : value_(v) { born(); }
  Counted(Counted&& o) noexcept : value_(std::exchange(o.value_, kMovedFrom)) {
    o.check();
    born();
  }
  Counted& operator=(Counted&& o) noexcept {
    check();
    o.check();
    value_ = std::exchange(o.value_, kMovedFrom);
    return *this;
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() {
    check();
    magic_ = kDead;
    live_.fetch_sub(1, std::memory_order_relaxed);
  }

  int value() const noexcept {
    check();
    return value_;
  }

  static long live() noexcept { return live_.load(std::memory_order_relaxed); }
  static long misuses() noexcept { return misuses_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::uint32_t kAlive = 0xA11CEu;
  static constexpr std::uint32_t kDead = 0xDEADu;

  void born() noexcept {
    magic_ = kAlive;
    live_.fetch_add(1, std::memory_order_relaxed);
  }
  void check() const noexcept {
    if (magic_ != kAlive) misuses_.fetch_add(1, std::memory_order_relaxed);
  }

  int value_;
  // volatile: the store in the destructor is otherwise dead to the
  // optimiser, and a second destroy would find kAlive still there.
  volatile std::uint32_t magic_ = 0;
  static inline std::atomic<long> live_{0};
  static inline std::atomic<long> misuses_{0};
};

// Fixture base: every test must leave as many Counted alive as it found,
// and must never touch a dead one.
class CountedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    live_at_start_ = Counted::live();
    misuses_at_start_ = Counted::misuses();
  }
  void TearDown() override {
    EXPECT_EQ(Counted::live(), live_at_start_) << "Counted instances leaked or destroyed twice";
    EXPECT_EQ(Counted::misuses(), misuses_at_start_) << "a Counted was used after destruction";
  }
  long live_now() const { return Counted::live() - live_at_start_; }

 private:
  long live_at_start_ = 0;
  long misuses_at_start_ = 0;
};

// Tracks the worker threads of one test: how often the engine called the
// worker function's thread_exit(), and when each thread has really finished.
// thread_exit() runs before the thread drops its copies of the queue's
// handles; a thread-local destructor runs after, so "ended" means the thread
// holds nothing any more.
class ThreadTracker : public std::enable_shared_from_this<ThreadTracker> {
 public:
  void on_thread_exit() {
    {
      std::lock_guard<std::mutex> lk(mutex_);
      ++exit_calls_;
      tids_.push_back(this_thread_tid());
    }
    notice().trackers.push_back(shared_from_this());
  }

  int exit_calls() {
    std::lock_guard<std::mutex> lk(mutex_);
    return exit_calls_;
  }

  int ended() {
    std::lock_guard<std::mutex> lk(mutex_);
    return ended_;
  }

  // Waits until `n` threads have ended; false if that took longer than limit.
  bool wait_ended(int n, Clock::duration limit = kHangLimit) {
    Deadline deadline = after(limit);
    std::vector<long> tids;
    {
      std::unique_lock<std::mutex> lk(mutex_);
      if (!cv_.wait_until(lk, deadline, [&] { return ended_ >= n; })) return false;
      tids = tids_;
    }
#if defined(__linux__)
    // Then until the kernel has let go of them too. Sanitizer runtimes look
    // for threads still alive when the process exits (ThreadSanitizer waits
    // a second for them), and a test that ends a hair too early pays it.
    for (long tid : tids) {
      std::string task = "/proc/self/task/" + std::to_string(tid);
      if (!eventually([&] { return ::access(task.c_str(), F_OK) != 0; }, deadline - Clock::now())) {
        return false;
      }
    }
#endif
    return true;
  }

 private:
  struct EndNotice {
    std::vector<std::shared_ptr<ThreadTracker>> trackers;
    ~EndNotice() {
      for (auto& t : trackers) t->thread_ended();
    }
  };

  static EndNotice& notice() {
    thread_local EndNotice n;
    return n;
  }

  void thread_ended() {
    std::lock_guard<std::mutex> lk(mutex_);
    ++ended_;
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  int exit_calls_ = 0;
  int ended_ = 0;
  std::vector<long> tids_;  // kernel ids of the threads that called thread_exit()
};

}  // namespace brask::tests
