#include "python/borrow.h"

namespace brask::py {

#if defined(Py_GIL_DISABLED)
namespace {

// The innermost turn this thread holds: calls nest only through Python code
// that a call runs, so the chain is as short as that nesting. Constant-
// initialised and trivially destructible, as thread-local state here must be.
constinit thread_local InstanceTurn* t_innermost = nullptr;

}  // namespace

void InstanceTurn::begin(PyObject* owner) noexcept {
  // The interpreter's critical sections do not nest on one object: the
  // inner one would wait for the outer one of its own thread.
  for (InstanceTurn* t = t_innermost; t != nullptr; t = t->outer_) {
    if (t->owner_ == owner) return;
  }
  PyCriticalSection_Begin(&section_, owner);
  owner_ = owner;
  outer_ = t_innermost;
  t_innermost = this;
  begun_ = true;
}

void InstanceTurn::end() noexcept {
  if (!begun_) return;
  begun_ = false;
  t_innermost = outer_;
  // A thread that the interpreter ends as it tries to come back from a wait
  // during its exit unwinds without a thread state: its section was let go
  // when it left, and the interpreter has no state left to end it with.
  if (PyThreadState_GetUnchecked() == nullptr) return;
  PyCriticalSection_End(&section_);
}
#endif

}  // namespace brask::py
