// The Python adapter: the engine's worker functions made from a Python
// callable. This is the only place where worker threads enter the
// interpreter.
//
// Per thread: the first item creates one Python thread state that the thread
// keeps for its life (so the callable's threading.local() data persists
// between items, and each later item costs a lock hand-off, not a thread
// state); every item then takes the interpreter lock once, for the Python
// part of that item only, through the queue's relay (engine/relay.h: the
// hand-over from the queue's callers) and the exit gate (exit_gate.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>

#include "engine/async_queue.h"
#include "engine/relay.h"
#include "python/py_ref.h"

namespace brask::py {

// How the callable is called for one item.
enum class CallStyle : unsigned char {
  id_and_data,  // callable(item_id, data)
  data_only,    // callable(data)
};

// How an adapter calls its callable, and what it keeps of a failure.
struct AdapterOptions {
  CallStyle style = CallStyle::id_and_data;
  // Every failed item's record also carries the exception (see
  // take_attached_exception).
  bool keep_exception = false;
  // The queue's relay (engine/relay.h), through which the adapter takes the
  // interpreter lock; without one, the adapter's own.
  std::shared_ptr<engine::Relay> relay;
};

// These take a new (strong) reference to `callable`, which the adapter owns
// and releases, with the interpreter lock, when its last share goes.
// Call with the interpreter lock held.
// `relay` is the queue's: the adapter takes the interpreter lock through it.
std::shared_ptr<engine::WorkerFn> make_worker_adapter(PyObject* callable,
                                                      std::shared_ptr<engine::Relay> relay);
std::shared_ptr<engine::ResultWorkerFn> make_result_adapter(PyObject* callable,
                                                            std::shared_ptr<engine::Relay> relay);
std::shared_ptr<engine::WorkerFn> make_worker_adapter_with(PyObject* callable,
                                                           const AdapterOptions& options);
std::shared_ptr<engine::ResultWorkerFn> make_result_adapter_with(PyObject* callable,
                                                                 const AdapterOptions& options);

// The exception a keep_exception adapter attached to a failed item's record
// (with its __traceback__; a TypeError for a return value that could not be
// converted), or an empty Ref. Takes it out of the record. Call with the
// interpreter lock held.
Ref take_attached_exception(engine::ProcessedResult& record);

// The exception text of the pending exception, which is fetched and cleared:
// "{type.__qualname__}: {str(exc)}" (see the adapter for the details).
// Sets *is_internal when the exception is of the internal-failure type.
std::string take_exception_text(bool* is_internal = nullptr);
// As take_exception_text, also handing over the exception object (with its
// traceback set as __traceback__) in *exception.
std::string take_exception(Ref* exception, bool* is_internal = nullptr);

// Converts a worker's return value into bytes. On failure returns false and
// sets *error_text to the exception text of the conversion error; no Python
// exception is left set either way.
bool extract_result_bytes(PyObject* obj, engine::Bytes* out, std::string* error_text);

// For the child of a fork: no worker thread exists there, whatever the
// parent's were doing, so nobody holds the entry token.
void reset_entry_after_fork() noexcept;

}  // namespace brask::py
