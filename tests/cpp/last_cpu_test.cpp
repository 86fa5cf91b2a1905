/*
 * Checks, on Linux only, that is_mine() answers by the CPU on which note() last ran: a pinned
 * thread notes and asks, then asks again after a nested thread has noted from another CPU.
 */
#include "engine/last_cpu.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include <thread>

namespace brask::engine {
namespace {

#if defined(__linux__)
// Two CPUs the calling thread may run on, or {-1, -1}.
std::pair<int, int> two_allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {-1, -1};
  int found[2] = {-1, -1};
  int n = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
    if (CPU_ISSET(cpu, &set)) found[n++] = cpu;
  }
  return n == 2 ? std::pair{found[0], found[1]} : std::pair{-1, -1};
}

bool pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Where the note was taken decides, seen from a thread confined to `here`.
TEST(LastCpuTest, IsMineOnlyForTheCpuOfTheLastNote) {
  auto [here, there] = two_allowed_cpus();
  if (here < 0) GTEST_SKIP() << "needs two CPUs";
  bool pinned = false;
  LastCpu last;
  // Each flag starts at the opposite of what is expected, so a check that never ran cannot pass.
  bool unnoted_is_mine = true;
  bool same_cpu_is_mine = false;
  bool other_cpu_is_mine = true;
  // Pinning happens on a separate thread, so the test runner keeps its own affinity; join() makes
  // the plain bools readable afterwards.
  std::thread([&] {
    if (!(pinned = pin_to(here))) return;
    unnoted_is_mine = last.is_mine();
    last.note();
    same_cpu_is_mine = last.is_mine();
    bool other_pinned = false;
    std::thread([&] {
      if ((other_pinned = pin_to(there))) last.note();
    }).join();
    // Without the second note the last answer proves nothing, so this failure also leads to the
    // skip.
    if (!other_pinned) pinned = false;
    other_cpu_is_mine = last.is_mine();
  }).join();
  if (!pinned) GTEST_SKIP() << "threads cannot be confined to a CPU here";
  EXPECT_FALSE(unnoted_is_mine);
  EXPECT_TRUE(same_cpu_is_mine);
  EXPECT_FALSE(other_cpu_is_mine);
}
#endif

}  // namespace
}  // namespace brask::engine
