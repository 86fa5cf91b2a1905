#include "python/after_fork.h"

#include <pthread.h>

#include <atomic>

#include "engine/entry_token.h"
#include "engine/stderr_line.h"
#include "python/exit_gate.h"
#include "python/thread_attach.h"

namespace brask::py {
namespace {

// Constant-initialised and trivially destructible, as the state it resets.
constinit std::atomic<std::uint64_t> g_generation{0};
// As the exit gate's: only one of the module executions that may run at once
// registers.
std::atomic<bool> g_installed{false};

// Runs in the child, which has one thread: no order among the resets matters.
void reset_in_child() noexcept {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  reset_gate_after_fork();
  engine::EntryToken::process().reset();
  engine::reset_stderr_lock_after_fork();
  forget_thread_attach_after_fork();
}

}  // namespace

bool install_after_fork_reset() {
  if (g_installed.exchange(true, std::memory_order_acq_rel)) return true;
  if (pthread_atfork(nullptr, nullptr, reset_in_child) != 0) {
    g_installed.store(false, std::memory_order_release);
    PyErr_SetString(PyExc_OSError, "could not register a fork handler");
    return false;
  }
  return true;
}

std::uint64_t fork_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

}  // namespace brask::py
