// The protocol by which the interpreter enters this extension.
//
// Every method, getter and repr runs inside guarded_call(): the one boundary
// where C++ exceptions become Python exceptions. Nothing thrown inside gets
// past it, except the forced unwind with which the interpreter ends a thread
// during its own exit (that one must reach the thread's start to be sound).
//
// Around it, in the order the methods use them:
//   parse_arguments()  positional/keyword matching with the interpreter's
//                      own messages, into a fixed array of borrowed refs;
//   Borrow             the per-instance shared/exclusive borrow state;
//   convert_*()        argument conversion, with "argument 'name': " added
//                      to conversion TypeErrors;
//   raise_status()     the error rule: a native error message is a
//                      TypeError; an internal failure is raised as the
//                      internal-failure type (derived from BaseException);
//   run_unlocked()     a native wait with the interpreter lock released,
//                      interruptible by the interpreter's signal handlers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "engine/async_queue.h"
#include "engine/status.h"
#include "python/py_ref.h"

namespace brask::py {

// ---- failures ------------------------------------------------------------------

// Sets the internal-failure exception (created once per process on first
// use) with `message` as its only argument.
void raise_internal_failure(const char* message) noexcept;
// The internal-failure type if it exists yet, else nullptr. Borrowed.
PyObject* internal_failure_type_if_created() noexcept;

// Raises `status` by the error rule. Status::interrupted means the exception
// is already set (by a signal handler). Returns nullptr for convenience.
PyObject* raise_status(const engine::Status& status) noexcept;

// Marker: a Python exception is already set; unwind to guarded_call.
struct PythonErrorSet {};

// Inside a catch handler for a C++ exception: sets the Python exception that
// stands for it (none for PythonErrorSet, MemoryError for std::bad_alloc,
// the internal-failure type for anything else).
void raise_current_exception() noexcept;

// '{qualname}' of the object's type, for messages; "<failed to extract type
// name>" when it cannot be read (the lookup's error is discarded).
std::string type_qualname(PyObject* obj);

template <class Fn>
PyObject* guarded_call(Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    if (engine::caught_forced_unwind()) throw;
    raise_current_exception();
  }
  return nullptr;
}

// Same boundary for slots that return an int (-1 on failure).
template <class Fn>
int guarded_call_int(Fn&& fn) {
  PyObject* r = guarded_call([&]() -> PyObject* {
    if (std::forward<Fn>(fn)() < 0) return nullptr;
    Py_INCREF(Py_None);
    return Py_None;
  });
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

// ---- argument parsing ----------------------------------------------------------

struct Signature {
  const char* full_name;     // e.g. "PyAsyncQueue.push()"
  const char* const* names;  // parameter names, in order
  int count;                 // number of parameters
  int required;              // the first `required` have no default
  int positional = -1;       // the first `positional` may be given by position
                             // (-1: all); the rest are keyword-only
};

// Matches args/kwargs against `sig` into out[0..count) (borrowed; nullptr for
// an optional parameter not given). Returns false with TypeError set.
bool parse_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// ---- conversion ----------------------------------------------------------------

// Each returns false with the exception set; TypeErrors carry the
// "argument '{name}': " prefix.
bool convert_bytes(PyObject* obj, const char* name, engine::Bytes* out);
bool convert_u8(PyObject* obj, const char* name, std::uint8_t* out);
bool convert_u64(PyObject* obj, const char* name, std::uint64_t* out);
// Truth value, as `if obj:` would see it.
bool convert_bool(PyObject* obj, bool* out);

// ---- borrow state --------------------------------------------------------------

// The borrow state of one instance: 0 free, k > 0 shared by k calls, -1 held
// exclusively. Only atomics, so releasing is safe on any unwinding path.
class Borrow {
 public:
  Borrow() noexcept = default;
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() { release(); }

  // Each returns false with RuntimeError set on conflict.
  bool shared(std::atomic<std::int64_t>& state) noexcept;
  bool exclusive(std::atomic<std::int64_t>& state) noexcept;
  void release() noexcept;

 private:
  std::atomic<std::int64_t>* state_ = nullptr;
  bool exclusive_ = false;
};

// TypeError "'{type}' object is not an instance of '{wanted}'" unless `obj`
// is an instance of `type`.
bool check_instance(PyObject* obj, PyTypeObject* type, const char* wanted);

// ---- waits without the interpreter lock ----------------------------------------

// Between slices of a native wait: briefly retakes the interpreter lock and
// runs the signal handlers. A handler that raises ends the wait.
class SignalCheckingHook final : public engine::WaitHook {
 public:
  explicit SignalCheckingHook(PyThreadState* ts) noexcept : ts_(ts) {}
  engine::Clock::duration slice() const noexcept override;
  bool keep_waiting() override;
  PyThreadState* thread_state() const noexcept { return ts_; }

 private:
  PyThreadState* ts_;
};

// This thread's identity as a party of a relay.
engine::Relay::Party relay_party() noexcept;

// Runs fn(hook) with the interpreter lock released and retakes it after,
// whatever fn does (exceptions are carried across the retake). A queue's
// relay, when given, learns that this thread gives the lock up and takes it
// back (engine/relay.h).
template <class Fn>
auto run_unlocked(engine::Relay* relay, Fn&& fn)
    -> decltype(fn(std::declval<engine::WaitHook&>())) {
  using R = decltype(fn(std::declval<engine::WaitHook&>()));
  engine::Relay::Party me = relay_party();
  SignalCheckingHook hook(PyEval_SaveThread());
  if (relay != nullptr) relay->caller_released(me);
  std::optional<R> result;
  std::exception_ptr error;
  try {
    result.emplace(std::forward<Fn>(fn)(hook));
  } catch (...) {
    if (engine::caught_forced_unwind()) throw;
    error = std::current_exception();
  }
  if (relay != nullptr) relay->caller_wants(me);
  PyEval_RestoreThread(hook.thread_state());
  if (relay != nullptr) relay->caller_took(me);
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

template <class Fn>
auto run_unlocked(engine::Relay& relay, Fn&& fn)
    -> decltype(fn(std::declval<engine::WaitHook&>())) {
  return run_unlocked(&relay, std::forward<Fn>(fn));
}

template <class Fn>
auto run_unlocked(Fn&& fn) -> decltype(fn(std::declval<engine::WaitHook&>())) {
  return run_unlocked(static_cast<engine::Relay*>(nullptr), std::forward<Fn>(fn));
}

// ---- small helpers -------------------------------------------------------------

inline PyObject* new_none() noexcept {
  Py_INCREF(Py_None);
  return Py_None;
}

// UTF-8 of a str; throws PythonErrorSet on failure.
std::string utf8_of(PyObject* str);

}  // namespace brask::py
