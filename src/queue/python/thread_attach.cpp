#include "python/thread_attach.h"

#include <cstdint>
#include <utility>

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
  PyObject* leftover = nullptr;  // see keep_leftover
  std::uint64_t items = 0;       // entries for an item, for the relay's CPU notes
};
thread_local ThreadAttach t_attach;

// The thread's state, looked up once by each caller. In a module loaded at
// run time every look-up of a thread_local is a call into the dynamic
// loader, and the compiler repeats it at each use rather than keep the
// address: about a hundred instructions per item. The empty asm hides where
// the pointer came from, so the compiler keeps it.
ThreadAttach& this_thread_attach() noexcept {
  ThreadAttach* attach = &t_attach;
  asm("" : "+r"(attach));
  return *attach;
}

}  // namespace

engine::TokenTurn* enter_for_item(const ItemTurn& turn) {
  ThreadAttach& attach = this_thread_attach();
  engine::EntryToken& token = engine::EntryToken::process();
  if (turn.token) attach.turn.before_entry(token, turn.lengths);
  if (!attach.attached) {
    PyGILState_STATE outer;
    if (!gate_ensure(&outer)) return nullptr;
    // This thread state stays ours; the per-item entries restore it.
    attach.outer = outer;
    attach.attached = true;
    attach.ts = PyEval_SaveThread();
  }
  engine::Relay::Missed missed = turn.relay.worker_wants(engine::LastCpu::due(attach.items++));
  // Not PyGILState_Ensure: the thread state is known, and each item then
  // costs a lock hand-over only.
  if (!gate_restore(attach.ts)) {
    turn.relay.worker_released();
    return nullptr;
  }
  turn.relay.worker_took(missed);
  if (turn.token) attach.turn.call_starts(token, turn.lengths);
  // Here rather than in the call, where it would cost the thread one more
  // look-up of its state on every item.
  Py_CLEAR(attach.leftover);
  return &attach.turn;
}

void leave_item(const ItemTurn& turn, engine::TokenTurn& own) noexcept {
  turn.relay.worker_released();
  if (turn.token) own.call_ended(engine::EntryToken::process(), turn.lengths);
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
  Py_CLEAR(t_attach.leftover);
  PyGILState_Release(t_attach.outer);  // the last release deletes the state
}

void keep_leftover(Ref obj) noexcept {
  ThreadAttach& attach = this_thread_attach();
  PyObject* before = std::exchange(attach.leftover, obj.release());
  Py_XDECREF(before);
}

bool keeps_leftover() noexcept { return this_thread_attach().leftover != nullptr; }

void rest_leftover() noexcept {
  ThreadAttach& attach = this_thread_attach();
  if (attach.leftover == nullptr) return;
  try {
    if (!gate_restore(attach.ts)) {  // exiting: the object dies with the process
      attach.leftover = nullptr;
      return;
    }
  } catch (...) {
    if (engine::caught_forced_unwind()) throw;
    return;
  }
  Py_CLEAR(attach.leftover);
  (void)PyEval_SaveThread();
}

void forget_thread_attach_after_fork() noexcept { t_attach = ThreadAttach{}; }

}  // namespace brask::py
