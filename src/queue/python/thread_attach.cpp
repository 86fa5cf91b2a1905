#include "python/thread_attach.h"

#include "python/exit_gate.h"

namespace brask::py {
namespace {

// Trivially destructible: nothing may run at thread exit that touches the
// interpreter (the thread may be exiting because the interpreter ended it).
struct ThreadAttach {
  PyThreadState* ts = nullptr;  // kept for the thread's life once attached
  PyGILState_STATE outer = PyGILState_UNLOCKED;
  bool attached = false;
  engine::TokenTurn turn;
};
thread_local ThreadAttach t_attach;

// The thread's first entry makes its thread state and takes the lock with
// it in one step: the first item, like every other, takes the lock once
// (new workers of a busy queue would otherwise queue for it twice before
// their first call). The state stays the thread's; later items restore it,
// which costs a hand-over of the lock only.
bool attach_for_first_item() {
  PyGILState_STATE outer;
  if (!gate_ensure(&outer)) return false;
  t_attach.outer = outer;
  t_attach.attached = true;
  t_attach.ts = PyThreadState_Get();
  return true;
}

}  // namespace

bool enter_for_item(const ItemTurn& turn) {
  engine::EntryToken& token = engine::EntryToken::process();
  t_attach.turn.before_entry(token, turn.lengths);
  turn.relay.worker_wants();
  if (!(t_attach.attached ? gate_restore(t_attach.ts) : attach_for_first_item())) {
    turn.relay.worker_released();
    return false;
  }
  turn.relay.worker_took();
  t_attach.turn.call_starts(token, turn.lengths);
  return true;
}

void leave_item(const ItemTurn& turn) noexcept {
  turn.relay.worker_released();
  t_attach.turn.call_ended(engine::EntryToken::process(), turn.lengths);
}

void give_up_entry_token() noexcept { t_attach.turn.give_up(engine::EntryToken::process()); }

void detach_thread() noexcept {
  give_up_entry_token();
  if (!t_attach.attached) return;
  t_attach.attached = false;
  try {
    if (!gate_restore(t_attach.ts)) return;  // exiting: the state dies with the process
  } catch (...) {
    if (engine::caught_forced_unwind()) throw;
    return;
  }
  PyGILState_Release(t_attach.outer);  // the last release deletes the state
}

void forget_thread_attach_after_fork() noexcept { t_attach = ThreadAttach{}; }

}  // namespace brask::py
