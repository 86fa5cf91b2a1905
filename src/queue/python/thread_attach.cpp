#include "python/thread_attach.h"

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
  // Whether the thread's current item counted itself in with the relay
  // (see relay_for).
  bool relayed = false;
  PyObject* leftover = nullptr;  // see keep_leftover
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

// Whether an item of `turn`'s queue takes the lock through the relay. A
// worker counts itself in with the relay for its whole call, so that the
// queue's callers wait for it rather than sleep in the lock. But a call that
// is long (the queue's calls are past the entry token's patience) spends
// most of its time with the lock released (compression, hashing, I/O): the
// callers would poll for the end of calls that do not hold the lock, and
// run out of bound every time, and the workers would poll for those callers
// in turn, on cores that the calls need. Such a worker asks for the lock the
// ordinary way, as it would without the relay.
bool relay_for(const ItemTurn& turn) noexcept {
  return turn.lengths.typical_ns() < engine::EntryToken::kPatience.count();
}

}  // namespace

bool enter_for_item(const ItemTurn& turn) {
  ThreadAttach& attach = this_thread_attach();
  engine::EntryToken& token = engine::EntryToken::process();
  if (turn.token) attach.turn.before_entry(token, turn.lengths);
  if (!attach.attached) {
    PyGILState_STATE outer;
    if (!gate_ensure(&outer)) return false;
    // This thread state stays ours; the per-item entries restore it.
    attach.outer = outer;
    attach.attached = true;
    attach.ts = PyEval_SaveThread();
  }
  attach.relayed = relay_for(turn);
  engine::Relay::Missed missed = attach.relayed ? turn.relay.worker_wants() : engine::Relay::Missed{};
  // Not PyGILState_Ensure: the thread state is known, and each item then
  // costs a lock hand-over only.
  if (!gate_restore(attach.ts)) {
    if (attach.relayed) turn.relay.worker_released();
    attach.relayed = false;
    return false;
  }
  // Counted in or not, the thread holds the lock: an announced run has ended.
  turn.relay.worker_took(missed);
  if (turn.token) attach.turn.call_starts(token, turn.lengths);
  // Here rather than in the call, where it would cost the thread one more
  // look-up of its state on every item.
  Py_CLEAR(attach.leftover);
  return true;
}

void leave_item(const ItemTurn& turn) noexcept {
  ThreadAttach& attach = this_thread_attach();
  if (attach.relayed) turn.relay.worker_released();
  attach.relayed = false;
  if (turn.token) attach.turn.call_ended(engine::EntryToken::process(), turn.lengths);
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
