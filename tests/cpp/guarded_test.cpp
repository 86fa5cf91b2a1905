#include "engine/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "engine/status.h"

namespace brask::engine {
namespace {

// Each way into the value, failing half-way through an update.
struct PoisonCase {
  const char* name;
  void (*fail_inside)(Guarded<int>&);
};

const PoisonCase kPoisonCases[] = {
    {"With", [](Guarded<int>& g) { g.with([](int& v) { v = 1, throw std::runtime_error("x"); }); }},
    {"TryWith",
     [](Guarded<int>& g) { g.try_with([](int& v) { v = 1, throw std::runtime_error("x"); }); }},
    {"Lock",
     [](Guarded<int>& g) {
       auto l = g.lock();
       *l = 1;
       throw std::runtime_error("x");
     }},
};

class GuardedPoisonTest : public ::testing::TestWithParam<PoisonCase> {};

TEST_P(GuardedPoisonTest, AFailureUnderTheLockPoisonsEveryLaterAccess) {
  Guarded<int> g(0);
  EXPECT_THROW(GetParam().fail_inside(g), std::runtime_error);
  EXPECT_THROW(g.with([](int&) {}), InternalError);
  EXPECT_THROW(g.try_with([](int&) {}), InternalError);
  EXPECT_THROW((void)g.lock(), InternalError);
  EXPECT_THROW((void)g.try_lock(), InternalError);
}

INSTANTIATE_TEST_SUITE_P(Guarded, GuardedPoisonTest, ::testing::ValuesIn(kPoisonCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GuardedTest, AccessesThatSucceedLeaveTheValueUsable) {
  Guarded<int> g(1);
  EXPECT_EQ(g.with([](int& v) { return ++v; }), 2);
  EXPECT_TRUE(g.try_with([](int& v) { ++v; }));
  { EXPECT_EQ(*g.lock(), 3); }
  auto held = g.lock();
  // While the lock is held, a try does not wait and does not run.
  bool ran = false;
  Guarded<int>* other = &g;
  std::thread t([&] { EXPECT_FALSE(other->try_with([&](int&) { ran = true; })); });
  t.join();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace brask::engine
