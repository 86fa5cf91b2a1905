// How a worker thread enters the interpreter for one item.
//
// The first item creates one Python thread state that the thread keeps for
// its life (so the callable's threading.local() data persists between items,
// and each later item costs a lock hand-off, not a thread state); every item
// then takes the interpreter lock once, for the Python part of that item
// only, in this order: the process's entry token (engine/entry_token.h), the
// exit gate (exit_gate.h), then the lock itself through the queue's relay
// (engine/relay.h: the hand-over from the queue's callers). On an interpreter
// that runs without the lock "taking" it attaches the thread state, which
// waits for nobody: the token and the relay stand aside there.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <utility>

#include "engine/entry_token.h"
#include "engine/relay.h"
#include "engine/status.h"
#include "python/py_ref.h"

namespace brask::py {

// What one queue's worker function brings to each item's turn: the queue's
// relay, the running estimate of its calls' lengths, and whether the thread
// queues for the entry token (only where there is an interpreter lock to
// queue for).
struct ItemTurn {
  engine::Relay& relay;
  engine::CallLengths& lengths;
  bool token;
};

// Takes the interpreter lock for one item, and lets the thread's leftover
// (keep_leftover) go. Returns the thread's use of the entry token, for
// leave_item, or nullptr when the interpreter is exiting: the thread must
// then stay out for good.
engine::TokenTurn* enter_for_item(const ItemTurn& turn);
// After an item, with the interpreter lock given back. `own` is what
// enter_for_item returned, handed on: one more look-up of the thread's
// state here was a call into the dynamic loader on every item.
void leave_item(const ItemTurn& turn, engine::TokenTurn& own) noexcept;

// Gives the entry token up, for a thread about to wait (for an item, for
// room, for a reader of standard error): nobody may wait behind it.
void give_up_entry_token() noexcept;

// The thread's goodbye: the token, its leftover, then its thread state.
void detach_thread() noexcept;

// The bytes object of the thread's last large item (item_data.h), held back
// by the thread once its call is over. Freeing a large buffer can give it
// back to the system (an unmapping, or a trim of the whole heap once the
// last of many is freed: milliseconds), and it is done with the interpreter
// lock held, so it must not happen between the call and its result, where
// every thread of the process would wait behind it. The leftover goes at the
// thread's next item (enter_for_item), when it holds the lock anyway, or when
// it has waited a while for one (engine::kRestAfter), or at its goodbye.
//
// With the interpreter lock held: lets the one kept before go, keeps `obj`.
void keep_leftover(Ref obj) noexcept;
bool keeps_leftover() noexcept;
// Without the interpreter lock: takes it to let the leftover go.
void rest_leftover() noexcept;

// For the child of a fork: the thread that forked may have been a worker,
// with a thread state that belonged to the parent's interpreter lock.
void forget_thread_attach_after_fork() noexcept;

// Runs fn() with the interpreter lock held for one item. Returns false
// (without running fn) when the interpreter is exiting. Whatever fn throws
// is rethrown only after the lock has been given back: a thread must never
// leave with it.
template <class Fn>
bool in_interpreter(const ItemTurn& turn, Fn&& fn) {
  engine::TokenTurn* own = enter_for_item(turn);
  if (own == nullptr) return false;
  std::exception_ptr error;
  try {
    std::forward<Fn>(fn)();
  } catch (...) {
    if (engine::caught_forced_unwind()) throw;
    error = std::current_exception();
  }
  (void)PyEval_SaveThread();
  leave_item(turn, *own);
  if (error) std::rethrow_exception(error);
  return true;
}

}  // namespace brask::py
