#include "engine/entry_token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "test_util.h"

namespace brask::engine {
namespace {

using namespace brask::tests;

constexpr std::int64_t kShortCall = 1000;  // ns: a tiny pure-Python call
constexpr std::int64_t kLongCall = 10 * EntryToken::kPatience.count();

TEST(EntryTokenTest, AFreeTokenIsTakenAndGivenBack) {
  EntryToken token;
  EXPECT_TRUE(token.acquire());
  EXPECT_TRUE(token.held());
  token.release();
  EXPECT_FALSE(token.held());
}

// Behind a holder that cycles through short calls, a waiter parks until the
// token is given back, and then holds it.
TEST(EntryTokenTest, AWaiterGetsTheTokenWhenTheHolderGivesItBack) {
  EntryToken token;
  ASSERT_TRUE(token.acquire());
  bool took = false;
  Background waiter([&] { took = token.acquire(); });
  ASSERT_TRUE(eventually([&] { return token.waiters() == 1; })) << "the waiter never waited";
  token.call_started(steady_now_ns(), kShortCall);
  token.call_ended();
  token.release();
  waiter.join();
  EXPECT_TRUE(took);
  EXPECT_TRUE(token.held());
}

// A holder stuck inside one call (one that has released the outer lock, so
// that running beside it is the point): a waiter goes ahead without the
// token, whether the holder's calls are usually long or usually short.
// A call that started while nobody waited may be untimed: the waiter then
// counts it from when it first saw it, and must still go ahead.
struct StuckCall {
  const char* name;
  bool timed;
  std::int64_t typical_ns;
};

class StuckHolderTest : public ::testing::TestWithParam<StuckCall> {};

TEST_P(StuckHolderTest, WaiterGoesAheadWithoutTheToken) {
  EntryToken token;
  ASSERT_TRUE(token.acquire());
  token.call_started(GetParam().timed ? steady_now_ns() : EntryToken::kStartUntimed,
                     GetParam().typical_ns);
  bool took = true;
  Background waiter([&] { took = token.acquire(); });
  waiter.join();
  EXPECT_FALSE(took);
  EXPECT_TRUE(token.held()) << "the holder keeps the token";
}

INSTANTIATE_TEST_SUITE_P(EntryToken, StuckHolderTest,
                         ::testing::Values(StuckCall{"ShortCalls", true, kShortCall},
                                           StuckCall{"LongCalls", true, kLongCall},
                                           StuckCall{"UntimedShortCalls", false, kShortCall},
                                           StuckCall{"UntimedLongCalls", false, kLongCall}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EntryTokenTest, TheHoldBudgetRunsFromTheTake) {
  EntryToken token;
  std::int64_t before = steady_now_ns();
  ASSERT_TRUE(token.acquire());
  EXPECT_FALSE(token.held_past_budget(before));
  EXPECT_TRUE(token.held_past_budget(steady_now_ns() + EntryToken::kHoldBudget.count()));
}

TEST(EntryTokenTest, ResetFreesATokenWhoseHolderIsGone) {
  EntryToken token;
  ASSERT_TRUE(token.acquire());
  token.call_started(steady_now_ns(), kShortCall);
  token.reset();  // as in the child of a fork
  EXPECT_FALSE(token.held());
  EXPECT_TRUE(token.acquire());
}

TEST(CallLengthsTest, FollowsTheWorkloadWithinAFewCalls) {
  CallLengths lengths;
  for (int i = 0; i < 64; ++i) lengths.record(kLongCall);
  EXPECT_GT(lengths.typical_ns(), kLongCall * 9 / 10);
  lengths.record(kShortCall);  // one odd call moves it little
  EXPECT_GT(lengths.typical_ns(), EntryToken::kPatience.count());
  for (int i = 0; i < 64; ++i) lengths.record(kShortCall);
  EXPECT_LT(lengths.typical_ns(), EntryToken::kPatience.count());
}

// A thread whose queue's calls are long never takes the token; one whose
// calls are short takes it, keeps it across calls, and gives it up once it
// has held it past the budget or when it goes idle.
TEST(TokenTurnTest, TakesTheTokenForShortCallsOnly) {
  EntryToken token;
  CallLengths long_calls;
  for (int i = 0; i < 64; ++i) long_calls.record(kLongCall);
  TokenTurn turn;
  turn.before_entry(token, long_calls);
  EXPECT_FALSE(turn.holds());
  EXPECT_FALSE(token.held());

  CallLengths short_calls;
  turn.before_entry(token, short_calls);
  EXPECT_TRUE(turn.holds());
  turn.call_starts(token, short_calls);
  turn.call_ended(token, short_calls);
  EXPECT_TRUE(turn.holds()) << "kept across calls within the budget";
  turn.give_up(token);
  EXPECT_FALSE(token.held());
}

TEST(TokenTurnTest, GivesTheTokenUpPastTheHoldBudget) {
  EntryToken token;
  CallLengths short_calls;
  TokenTurn turn;
  // The budget runs from the moment the token was taken, inside
  // before_entry: read the clock before that, or a thread preempted between
  // the two would see the token given up "early".
  std::int64_t until = steady_now_ns() + EntryToken::kHoldBudget.count();
  turn.before_entry(token, short_calls);
  ASSERT_TRUE(turn.holds());
  while (turn.holds()) {
    turn.call_starts(token, short_calls);
    turn.call_ended(token, short_calls);
    ASSERT_LT(steady_now_ns(), until + kHangLimit.count()) << "never gave the token up";
  }
  EXPECT_GE(steady_now_ns(), until);
  EXPECT_FALSE(token.held());
}

}  // namespace
}  // namespace brask::engine
