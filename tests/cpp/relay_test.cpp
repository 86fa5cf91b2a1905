#include "engine/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "test_util.h"

namespace brask::engine {
namespace {

using namespace brask::tests;

constexpr Relay::Party kCaller = 1;
constexpr Relay::Party kOtherCaller = 2;

// Bounds that a healthy test never reaches: a party gets past a poll only
// because the other side let it, so what it sees on the way out is proof of
// the order.
Relay::Bounds patient() { return {kHangLimit, kHangLimit, kHangLimit}; }

// Bounds that run out at once: every contested poll takes the fallback.
Relay::Bounds impatient() {
  return {std::chrono::nanoseconds(0), std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)};
}

// One side holds the lock in some way; another party polls, and must not get
// past before `let_go` has run.
struct HoldCase {
  const char* name;
  void (*hold)(Relay&);    // on the test thread, before the waiter starts
  void (*waiter)(Relay&);  // on a thread of its own
  void (*let_go)(Relay&);  // on the test thread
};

const HoldCase kHoldCases[] = {
    {"WorkerWaitsForTheEndOfACallersRun", [](Relay& r) { r.caller_holds(kCaller); },
     [](Relay& r) { r.worker_wants(); }, [](Relay& r) { r.caller_released(kCaller); }},
    {"WorkerWaitsForTheRunOfACallerThatTookTheLock",
     [](Relay& r) {
       r.caller_wants(kCaller);
       r.caller_took(kCaller);
     },
     [](Relay& r) { r.worker_wants(); }, [](Relay& r) { r.caller_released(kCaller); }},
    {"CallerWaitsForTheWorkerToLeave", [](Relay& r) { r.worker_wants(); },
     [](Relay& r) {
       r.caller_wants(kCaller);
       r.caller_took(kCaller);
     },
     [](Relay& r) { r.worker_released(); }},
    {"CallerWaitsForAnotherCallersRun", [](Relay& r) { r.caller_holds(kOtherCaller); },
     [](Relay& r) {
       r.caller_wants(kCaller);
       r.caller_took(kCaller);
     },
     [](Relay& r) { r.caller_released(kOtherCaller); }},
};

class RelayHoldTest : public ::testing::TestWithParam<HoldCase> {};

TEST_P(RelayHoldTest, WaiterGetsPastOnlyAfterTheHolderLetsGo) {
  Relay relay(patient());
  GetParam().hold(relay);
  std::atomic<bool> let_go{false};
  bool saw_let_go = false;
  Background waiter([&] {
    GetParam().waiter(relay);
    saw_let_go = let_go.load();
  });
  ASSERT_TRUE(eventually([&] { return relay.pollers() == 1; })) << "the waiter never polled";
  let_go.store(true);
  GetParam().let_go(relay);
  waiter.join();
  EXPECT_TRUE(saw_let_go);
}

// Without an outer lock nothing is handed over: no hold keeps a party
// waiting, though the bounds would let it poll for as long as a healthy test
// ever runs, and nothing stays announced.
TEST_P(RelayHoldTest, WithoutAnOuterLockNobodyWaits) {
  Relay relay(patient(), OuterLock::absent);
  EXPECT_FALSE(relay.active());
  GetParam().hold(relay);
  run_bounded([&] { GetParam().waiter(relay); }, std::chrono::seconds(5));
  EXPECT_EQ(relay.pollers(), 0u);
  EXPECT_FALSE(relay.run_announced());
  GetParam().let_go(relay);
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayHoldTest, ::testing::ValuesIn(kHoldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A caller that wants the lock back while a worker holds it goes next: the
// other workers stop taking the lock until the caller has had its run.
TEST(RelayTest, ACallerThatWantsTheLockGoesBeforeTheNextWorker) {
  Relay relay(patient());
  relay.worker_wants();  // the worker that holds the lock now
  std::atomic<int> order{0};
  int caller_turn = 0;
  int second_worker_turn = 0;
  Background caller([&] {
    relay.caller_wants(kCaller);
    caller_turn = ++order;
    relay.caller_took(kCaller);
    relay.caller_released(kCaller);
  });
  ASSERT_TRUE(eventually([&] { return relay.pollers() == 1; })) << "the caller never polled";
  Background second_worker([&] {
    relay.worker_wants();
    second_worker_turn = ++order;
    relay.worker_released();
  });
  ASSERT_TRUE(eventually([&] { return relay.pollers() == 2; })) << "the worker never polled";
  relay.worker_released();
  caller.join();
  second_worker.join();
  EXPECT_EQ(caller_turn, 1);
  EXPECT_EQ(second_worker_turn, 2);
}

TEST(RelayTest, NothingAnnouncedLetsEveryPartyThroughAtOnce) {
  Relay relay(patient());
  run_bounded([&] {
    relay.worker_wants();
    relay.worker_released();
    relay.caller_wants(kCaller);
    relay.caller_took(kCaller);
    relay.caller_released(kCaller);
    relay.worker_wants();
    relay.worker_released();
  });
  EXPECT_FALSE(relay.run_announced());
}

TEST(RelayTest, ReleasingClearsOnlyTheCallersOwnRun) {
  Relay relay;
  relay.caller_holds(kCaller);
  relay.caller_released(kOtherCaller);
  EXPECT_TRUE(relay.run_announced());
  relay.caller_released(kCaller);
  EXPECT_FALSE(relay.run_announced());
}

TEST(RelayTest, AWorkerHoldingTheLockEndsTheAnnouncedRun) {
  Relay relay(impatient());
  relay.caller_holds(kCaller);
  run_bounded([&] { relay.worker_wants(); });
  relay.worker_took();
  EXPECT_FALSE(relay.run_announced());
  relay.worker_released();
}

// A run nobody ends (the caller went on to other work) costs one bounded
// poll: the worker that gives up clears it, so the next one goes at once,
// and the next poll of a run is shorter.
TEST(RelayTest, ARunThatOutlastsThePollIsClearedAndShortensTheNextPoll) {
  Relay::Bounds b{std::chrono::microseconds(200), std::chrono::microseconds(1),
                  std::chrono::microseconds(400)};
  Relay relay(b);
  relay.caller_holds(kCaller);
  run_bounded([&] { relay.worker_wants(); });
  EXPECT_FALSE(relay.run_announced());
  EXPECT_LT(relay.worker_poll_bound(), b.initial);
  relay.worker_released();
  run_bounded([&] { relay.worker_wants(); });
  relay.worker_released();
}

// A poll that ran out, but whose lock came soon after, lets the bound grow
// back to what such waits need: a few long waits in a row must not leave it
// for good shorter than the queue's ordinary ones. A wait longer than the
// largest bound teaches nothing, and neither does a lock that came at once:
// it was free, and the poll waited for nothing (a worker in a call that
// gives the lock up for its work), so a longer one would only burn the core.
struct LearnCase {
  const char* name;
  bool worker;  // the worker's poll, or a caller's
  std::chrono::milliseconds then_waited;
  bool grows;
};

class RelayLearnTest : public ::testing::TestWithParam<LearnCase> {};

TEST_P(RelayLearnTest, ARunOutPollLearnsFromTheWholeWait) {
  const LearnCase& c = GetParam();
  const auto floor = std::chrono::microseconds(1);
  // A largest bound far beyond what a loaded machine (or a sanitizer) adds
  // to the quick case, and well short of the slow one; "at once" as far
  // beyond a free lock's take and short of the held one.
  Relay relay(
      Relay::Bounds{floor, floor, std::chrono::milliseconds(200), std::chrono::milliseconds(10)});
  auto bound = [&] { return c.worker ? relay.worker_poll_bound() : relay.caller_poll_bound(); };
  Relay::Missed missed{};
  if (c.worker) {
    relay.caller_holds(kCaller);  // a run the worker's poll cannot see end
    missed = relay.worker_wants();
  } else {
    relay.worker_wants();  // a worker in its call, which the caller's poll cannot see end
    missed = relay.caller_wants(kCaller);
  }
  ASSERT_NE(missed, Relay::Missed{});
  EXPECT_EQ(bound(), floor);
  std::this_thread::sleep_for(c.then_waited);  // the ordinary wait for the lock
  if (c.worker) {
    relay.worker_took(missed);
    relay.worker_released();
  } else {
    relay.caller_took(kCaller, missed);
    relay.worker_released();
  }
  if (c.grows) {
    EXPECT_GT(bound(), floor);
  } else {
    EXPECT_EQ(bound(), floor);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, RelayLearnTest,
    ::testing::Values(
        LearnCase{"WorkerLockFree", true, std::chrono::milliseconds(0), false},
        LearnCase{"WorkerLockHeldBriefly", true, std::chrono::milliseconds(60), true},
        LearnCase{"WorkerLockLongAfter", true, std::chrono::milliseconds(300), false},
        LearnCase{"CallerLockFree", false, std::chrono::milliseconds(0), false},
        LearnCase{"CallerLockHeldBriefly", false, std::chrono::milliseconds(60), true},
        LearnCase{"CallerLockLongAfter", false, std::chrono::milliseconds(300), false}),
    [](const ::testing::TestParamInfo<LearnCase>& info) { return std::string(info.param.name); });

TEST(RelayTest, AnUnendedCallerWantIsBoundedToo) {
  Relay relay(impatient());
  relay.worker_wants();  // never leaves during the call below
  run_bounded([&] {
    relay.caller_wants(kCaller);
    relay.caller_took(kCaller);
  });
  relay.worker_released();
}

// Callers that only go ahead when the relay lets them never hold the
// (simulated) outer lock together with a worker or with each other, however
// they interleave. Workers may overlap one another: the outer lock itself
// keeps them apart.
TEST(RelayTest, PatientCallersNeverOverlapWorkersOrEachOther) {
  constexpr int kRounds = 2000;
  Relay relay(patient());
  std::atomic<int> workers{0};
  std::atomic<int> callers{0};
  std::atomic<int> overlaps{0};
  run_concurrently(4, [&](std::size_t i) {
    for (int k = 0; k < kRounds; ++k) {
      if (i < 2) {
        relay.worker_wants();
        workers.fetch_add(1);
        if (callers.load() != 0) overlaps.fetch_add(1);
        relay.worker_took();
        workers.fetch_sub(1);
        relay.worker_released();
      } else {
        auto me = static_cast<Relay::Party>(i);
        relay.caller_wants(me);
        if (callers.fetch_add(1) != 0 || workers.load() != 0) overlaps.fetch_add(1);
        relay.caller_took(me);
        callers.fetch_sub(1);
        relay.caller_released(me);
      }
    }
  });
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace brask::engine
