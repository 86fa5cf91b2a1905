// The Python adapter: the engine's worker functions made from a Python
// callable. Worker threads call the callable only through these; how a
// thread enters the interpreter for an item is thread_attach.h.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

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
  // interpreter lock; without one, the adapter's own, which then sees no
  // caller's runs.
  std::shared_ptr<engine::Relay> relay;
};

// The adapters ask the interpreter whether it runs with its lock when they
// are made (interpreter_lock.h): without it their threads take no entry
// token, and a relay of their own does nothing.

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
