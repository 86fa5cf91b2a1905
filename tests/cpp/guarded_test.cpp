#include "engine/guarded.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/status.h"
#include "test_util.h"

namespace brask::engine {
namespace {

using namespace brask::tests;

using TimedGuarded = Guarded<int, std::timed_mutex>;

const std::string kPoisonedMessage = "a queue lock was poisoned by an earlier failure";

// Each way into the value, which a poisoned Guarded must refuse.
struct Access {
  const char* name;
  void (*enter)(TimedGuarded&);
};

const Access kAccesses[] = {
    {"Lock", [](TimedGuarded& g) { (void)g.lock(); }},
    {"TryLock", [](TimedGuarded& g) { (void)g.try_lock(); }},
    {"TryLockUntil", [](TimedGuarded& g) { (void)g.try_lock_until(after(kHangLimit)); }},
    {"TryLockUntilNoDeadline", [](TimedGuarded& g) { (void)g.try_lock_until(kNoDeadline); }},
    {"With", [](TimedGuarded& g) { g.with([](int&) {}); }},
    {"TryWith", [](TimedGuarded& g) { (void)g.try_with([](int&) {}); }},
};

// Each way of failing half-way through an update under the lock.
struct Failure {
  const char* name;
  void (*fail_inside)(TimedGuarded&);
};

const Failure kFailures[] = {
    {"HeldLock",
     [](TimedGuarded& g) {
       auto l = g.lock();
       *l = 1;
       throw std::runtime_error("half-way");
     }},
    {"TryLock",
     [](TimedGuarded& g) {
       std::optional<TimedGuarded::Locked> l = g.try_lock();
       ASSERT_TRUE(l);
       **l = 1;
       throw std::runtime_error("half-way");
     }},
    {"TryLockUntil",
     [](TimedGuarded& g) {
       std::optional<TimedGuarded::Locked> l = g.try_lock_until(after(kHangLimit));
       ASSERT_TRUE(l);
       **l = 1;
       throw std::runtime_error("half-way");
     }},
    {"With", [](TimedGuarded& g) { g.with([](int& v) { v = 1, throw std::runtime_error("x"); }); }},
    {"TryWith",
     [](TimedGuarded& g) { g.try_with([](int& v) { v = 1, throw std::runtime_error("x"); }); }},
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class GuardedPoisonTest : public ::testing::TestWithParam<Failure> {};

TEST_P(GuardedPoisonTest, AFailureUnderTheLockPoisonsEveryLaterAccess) {
  TimedGuarded g(0);
  EXPECT_THROW(GetParam().fail_inside(g), std::runtime_error);
  for (const Access& access : kAccesses) {
    SCOPED_TRACE(access.name);
    try {
      access.enter(g);
      ADD_FAILURE() << "a poisoned value was handed out";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.what(), kPoisonedMessage);
    }
  }
  // The lock itself was released: another thread is refused too, rather
  // than kept waiting.
  run_bounded([&] { EXPECT_THROW((void)g.try_lock_until(after(kHangLimit)), InternalError); });
}

INSTANTIATE_TEST_SUITE_P(Failures, GuardedPoisonTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GuardedTest, ReleasedWithoutAFailureTheValueStaysUsable) {
  TimedGuarded g(1);
  {
    auto l = g.lock();
    *l = 2;
  }
  EXPECT_EQ(*g.lock(), 2);
  EXPECT_EQ(g.with([](int& v) { return ++v; }), 3);
  {
    std::optional<TimedGuarded::Locked> l = g.try_lock();
    ASSERT_TRUE(l);
    EXPECT_EQ(**l, 3);
  }
  // A moved-from handle owns nothing: its end neither unlocks nor poisons.
  {
    auto first = g.lock();
    auto second = std::move(first);
    *second = 4;
  }
  EXPECT_EQ(*g.lock(), 4);
}

// The unwind that poisons is one that starts while the lock is held. A lock
// taken and released while an earlier exception unwinds (in a destructor
// that runs on the way) is released normally.
TEST(GuardedTest, ALockTakenDuringAnUnwindIsReleasedUnpoisoned) {
  TimedGuarded g(0);
  struct TouchesOnTheWayOut {
    TimedGuarded& g;
    ~TouchesOnTheWayOut() {
      auto l = g.lock();
      *l = 7;
    }
  };
  try {
    TouchesOnTheWayOut touch{g};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(*g.lock(), 7);
}

TEST(GuardedTest, TryLockDoesNotWaitForAnotherHolder) {
  TimedGuarded g(5);
  auto held = g.lock();
  run_bounded([&] {
    EXPECT_FALSE(g.try_lock().has_value());
    // try_with neither waits nor runs its function.
    bool ran = false;
    EXPECT_FALSE(g.try_with([&](int&) { ran = true; }));
    EXPECT_FALSE(ran);
    // A deadline that has passed is one attempt.
    EXPECT_FALSE(g.try_lock_until(Clock::now()).has_value());
    EXPECT_FALSE(g.try_lock_until(Clock::now() - std::chrono::seconds(1)).has_value());
  });
}

TEST(GuardedTest, TryLockUntilGivesUpAtTheDeadline) {
  TimedGuarded g(5);
  auto held = g.lock();
  run_bounded([&] {
    Deadline deadline = after(std::chrono::milliseconds(20));
    EXPECT_FALSE(g.try_lock_until(deadline).has_value());
    EXPECT_GE(Clock::now(), deadline);
  });
}

// A waiting lock, with a deadline or none, is handed the value once the
// holder lets go.
TEST(GuardedTest, AWaitingLockGetsTheValueWhenTheHolderLetsGo) {
  for (Deadline deadline : {after(kHangLimit), kNoDeadline}) {
    TimedGuarded g(5);
    std::optional<TimedGuarded::Locked> held(g.lock());
    int seen = 0;
    Background waiter([&] {
      std::optional<TimedGuarded::Locked> l = g.try_lock_until(deadline);
      ASSERT_TRUE(l);
      seen = **l;
    });
    ASSERT_TRUE(waiter.becomes_parked());
    **held = 6;
    held.reset();
    waiter.join();
    EXPECT_EQ(seen, 6);
  }
}

}  // namespace
}  // namespace brask::engine
