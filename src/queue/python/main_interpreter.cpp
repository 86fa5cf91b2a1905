#include "python/main_interpreter.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "python/py_ref.h"

namespace brask::py {
namespace {

constexpr const char* kRefusedText = "brask_queue does not support sub-interpreters";

// The main interpreter's module dictionary, once learnt. Borrowed: it lives
// as long as the main interpreter, which outlives every other one. Module
// executions on two threads at once (where there is no interpreter lock) may
// both learn it; they learn the same dictionary, and it is only compared.
std::atomic<PyObject*> g_main_modules{nullptr};

// Before 3.9 the limited API has no call that names the current
// interpreter. But a thread without a thread state attaches, through
// PyGILState_Ensure, to the main interpreter -- as every worker thread
// does -- so a thread of our own can tell which one that is. Returns
// nullptr if no thread could be started.
PyObject* main_modules_from_a_new_thread() {
  PyObject* found = nullptr;
  PyThreadState* ts = PyEval_SaveThread();
  try {
    std::thread([&found] {
      PyGILState_STATE st = PyGILState_Ensure();
      found = PyImport_GetModuleDict();
      PyGILState_Release(st);
    }).join();
  } catch (const std::system_error&) {
    // No thread to ask; the weaker test below decides.
  }
  PyEval_RestoreThread(ts);
  return found;
}

// True when the interpreter may be finalising, or that cannot be told: a
// new thread that asks for the interpreter lock then would be ended (or,
// from 3.14, held for good).
bool may_be_finalizing() {
  PyObject* f = PySys_GetObject("is_finalizing");  // borrowed
  if (f == nullptr) return true;
  Ref r = Ref::steal(PyObject_CallObject(f, nullptr));
  int yes = r ? PyObject_IsTrue(r.get()) : -1;
  if (yes < 0) PyErr_Clear();
  return yes != 0;
}

}  // namespace

bool require_main_interpreter() {
  PyObject* main_modules = g_main_modules.load(std::memory_order_relaxed);
  if (main_modules == nullptr && !may_be_finalizing()) {
    main_modules = main_modules_from_a_new_thread();
    g_main_modules.store(main_modules, std::memory_order_relaxed);
  }
  bool is_main;
  if (main_modules != nullptr) {
    is_main = PyImport_GetModuleDict() == main_modules;
  } else {
    // Without the answer of a thread: up to 3.11 a thread's own state for
    // PyGILState_* belongs to the main interpreter; from 3.12 every state
    // that a thread switches to becomes it, so this refuses less there.
    is_main = PyThreadState_Get() == PyGILState_GetThisThreadState();
  }
  if (is_main) return true;
  PyErr_SetString(PyExc_ImportError, kRefusedText);
  return false;
}

}  // namespace brask::py
