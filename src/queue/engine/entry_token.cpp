#include "engine/entry_token.h"

namespace brask::engine {
namespace {

constinit EntryToken g_process_token;

Deadline deadline_at(std::int64_t ns) noexcept {
  return Deadline(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

EntryToken& EntryToken::process() noexcept { return g_process_token; }

bool EntryToken::try_take() noexcept {
  if (held_.load(std::memory_order_relaxed)) return false;
  bool expected = false;
  // acquire: pairs with release(); nothing else is published through it.
  if (!held_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return false;
  taken_at_ns_.store(steady_now_ns(), std::memory_order_relaxed);
  return true;
}

std::int64_t EntryToken::next_look_ns(std::int64_t now_ns, std::int64_t started_ns) const noexcept {
  // Behind calls that often run past the patience, look exactly when the
  // current one does; behind short calls a long one is rare, and looking
  // that often would cost a wake-up per look for nothing.
  bool often_long = holder_typical_ns_.load(std::memory_order_relaxed) >= kPatience.count() / 8;
  std::int64_t from = started_ns != 0 ? started_ns : now_ns;
  std::int64_t look = from + kPatience.count();
  if (!often_long && look < now_ns + kRecheck.count()) look = now_ns + kRecheck.count();
  return look;
}

bool EntryToken::acquire() noexcept {
  if (try_take()) return true;
  waiters_.fetch_add(1, std::memory_order_relaxed);
  bool took = false;
  // When this waiter first saw the holder inside an untimed call. Only the
  // call in progress when it arrived can be untimed: the holder times every
  // call that starts while somebody waits.
  std::int64_t untimed_seen = 0;
  for (;;) {
    if (try_take()) {
      took = true;
      break;
    }
    auto key = changed_.prepare_wait();
    // seq_cst: ordered after the registration above (see EventCount).
    if (!held_.load(std::memory_order_seq_cst)) {
      changed_.cancel_wait();
      continue;
    }
    std::int64_t now = steady_now_ns();
    std::int64_t started = call_started_ns_.load(std::memory_order_relaxed);
    if (started == kStartUntimed) {
      if (untimed_seen == 0) untimed_seen = now;
      started = untimed_seen;
    } else {
      untimed_seen = 0;
    }
    if (started != 0 && now - started >= kPatience.count()) {
      changed_.cancel_wait();
      break;  // the holder is inside a long call: go ahead without the token
    }
    (void)changed_.wait(key, deadline_at(next_look_ns(now, started)));
  }
  waiters_.fetch_sub(1, std::memory_order_relaxed);
  return took;
}

void EntryToken::release() noexcept {
  call_started_ns_.store(0, std::memory_order_relaxed);
  held_.store(false, std::memory_order_release);
  changed_.notify_one();
}

}  // namespace brask::engine
