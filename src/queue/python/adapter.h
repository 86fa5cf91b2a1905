// The Python adapter: the engine's worker functions made from a Python
// callable. Worker threads call the callable only through these; how a
// thread enters the interpreter for an item is thread_attach.h.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <mutex>
#include <string>

#include "engine/async_queue.h"
#include "engine/relay.h"
#include "python/held_ref.h"
#include "python/py_ref.h"

namespace brask::py {

// How the callable is called for one item.
enum class CallStyle : unsigned char {
  id_and_data,  // callable(item_id, data)
  data_only,    // callable(data)
};

// What the initializer of a queue's worker threads raised: the first such
// failure of the queue's threads, kept for the errors of the broken queue.
// Shared by the adapter and the queue object, which either may outlive.
class InitFailure {
 public:
  // With the interpreter lock held: keeps `exception` and its text, unless a
  // failure is kept already.
  void keep(Ref exception, std::string text);
  // With the interpreter lock held: a new reference to the kept exception
  // (empty if none), and its text.
  Ref exception(std::string* text);

 private:
  // Protected by mutex_ (the threads that set and read it all hold the
  // interpreter lock, where there is one, but not where there is none).
  std::mutex mutex_;
  std::unique_ptr<HeldRef> exception_;
  std::string text_;
};

// How an adapter calls its callable, and what it keeps of a failure.
struct AdapterOptions {
  CallStyle style = CallStyle::id_and_data;
  // Every failed item's record also carries the exception (see
  // take_attached_exception).
  bool keep_exception = false;
  // The queue's relay (engine/relay.h), through which the adapter takes the
  // interpreter lock; without one, the adapter's own, which then sees no
  // caller's runs.
  std::shared_ptr<engine::Relay> relay;
  // A fire-and-forget adapter tells its thread of a failed item
  // (Verdict::failed), which then counts it in total_errors.
  bool count_failures = false;
  // Called as initializer(*initargs) (a tuple) once on each worker thread
  // before its first item; when it raises, the exception goes to
  // `init_failure` and the thread breaks its queue. Borrowed: the adapter
  // takes references of its own.
  PyObject* initializer = nullptr;
  PyObject* initargs = nullptr;
  std::shared_ptr<InitFailure> init_failure;
};

// These take a new (strong) reference to `callable`, which the adapter owns
// and releases, with the interpreter lock, when its last share goes.
// Call with the interpreter lock held.
std::shared_ptr<engine::WorkerFn> make_worker_adapter(PyObject* callable,
                                                      const AdapterOptions& options);
std::shared_ptr<engine::ResultWorkerFn> make_result_adapter(PyObject* callable,
                                                            const AdapterOptions& options);

// The exception a keep_exception adapter attached to a failed item's record
// (with its __traceback__; a TypeError for a return value that could not be
// converted), or an empty Ref. Takes it out of the record. Call with the
// interpreter lock held.
Ref take_attached_exception(engine::ProcessedResult& record);

}  // namespace brask::py
