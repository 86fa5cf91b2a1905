#include "python/exit_gate.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/wait_policy.h"
#include "python/py_ref.h"

namespace brask::py {

alignas(engine::detail::kCacheLine) constinit std::atomic<bool> detail::g_interpreter_closing{
    false};

namespace {

// Trivially destructible on purpose: detached threads read these while the
// process runs its static destructors.
//
// The gate's counter has a line of its own: every Ref that lets an object go
// reads the closing flag, on every thread, and every worker changes
// g_entering twice per item; side by side, the worker's change cost it a
// cache miss on each item's way to the interpreter lock.
struct alignas(engine::detail::kCacheLine) OwnLine {
  std::atomic<int> value;
};
constinit OwnLine g_entering_line{0};
std::atomic<int>& g_entering = g_entering_line.value;
// Set by the first module execution that registers the callback. Module
// executions may run on two threads at once where there is no interpreter
// lock: only one registers.
std::atomic<bool> g_installed{false};
// Set on the thread that closed the gate. Constant-initialised, trivially
// destructible: it costs nothing at thread exit.
constinit thread_local bool t_closed_gate = false;

// How long the closing callback waits for threads that are between the gate
// and the interpreter lock. They need only the lock, which the callback
// releases while it waits, so this bound is reached only if some other
// thread hogs the lock for that long.
constexpr auto kEntryDrainLimit = std::chrono::seconds(2);

PyObject* close_gate(PyObject*, PyObject*) {
  t_closed_gate = true;
  detail::g_interpreter_closing.store(true, std::memory_order_seq_cst);
  if (g_entering.load(std::memory_order_seq_cst) != 0) {
    PyThreadState* ts = PyEval_SaveThread();
    auto until = std::chrono::steady_clock::now() + kEntryDrainLimit;
    while (g_entering.load(std::memory_order_acquire) != 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    PyEval_RestoreThread(ts);
  }
  Py_INCREF(Py_None);
  return Py_None;
}

PyMethodDef g_close_gate_def = {"_brask_queue_close_gate", close_gate, METH_NOARGS,
                                "Stops native worker threads from entering the interpreter."};

class Entering {
 public:
  Entering() noexcept { g_entering.fetch_add(1, std::memory_order_seq_cst); }
  ~Entering() { g_entering.fetch_sub(1, std::memory_order_release); }
  Entering(const Entering&) = delete;
  Entering& operator=(const Entering&) = delete;
};

}  // namespace

bool exiting_on_this_thread() noexcept { return t_closed_gate; }

void reset_gate_after_fork() noexcept { g_entering.store(0, std::memory_order_relaxed); }

bool install_exit_gate() {
  // A thread that finds the registration begun goes on: the other finishes it
  // before its own module exists, and so before any worker of this process
  // can reach the gate, unless it fails, and then the next execution tries
  // again.
  if (g_installed.exchange(true, std::memory_order_acq_rel)) return true;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref fn = atexit ? Ref::steal(PyCFunction_NewEx(&g_close_gate_def, nullptr, nullptr)) : Ref();
  Ref r = fn ? Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get())) : Ref();
  if (!r) {
    g_installed.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

bool gate_ensure(PyGILState_STATE* state) {
  Entering e;
  if (detail::g_interpreter_closing.load(std::memory_order_seq_cst)) return false;
  *state = PyGILState_Ensure();
  return true;
}

bool gate_restore(PyThreadState* ts) {
  Entering e;
  if (detail::g_interpreter_closing.load(std::memory_order_seq_cst)) return false;
  PyEval_RestoreThread(ts);
  return true;
}

}  // namespace brask::py
