#include "python/py_async_queue.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "engine/async_queue.h"
#include "python/adapter.h"
#include "python/arguments.h"
#include "python/boundary.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/interpreter_lock.h"
#include "python/item_data.h"
#include "python/py_class.h"
#include "python/py_ref.h"
#include "python/py_values.h"
#include "python/queue_methods.h"

namespace brask::py {
namespace {

struct QueueObject {
  PyObject_HEAD
  engine::AsyncQueue queue;
  std::atomic<std::int64_t> borrow;
  WorkerOrigin origin;

  static inline ClassSlot type;
  static constexpr const char* kName = "PyAsyncQueue";
};

PyObject* status_to_none(const engine::Status& s) {
  if (s.is_ok()) return new_none();
  return raise_status(s);
}

// A wait for room or a result that wait_refusal() turns away: on the thread
// that runs the exit handlers, where no worker calls a callable any more,
// or in the child of a fork, where the workers are not. In the child the
// texts are those of a queue whose workers have all ended, which is what
// the queue is there.
PyObject* refuse_push(Refusal why) {
  const char* rest =
      why == Refusal::exiting ? "the interpreter is exiting" : engine::kSendDisconnectedText;
  return raise_status(engine::Status::error(std::string(engine::kSendFailedPrefix) + rest));
}

PyObject* refuse_get(Refusal) {
  return raise_status(
      engine::Status::error(std::string(engine::kRecvFailedPrefix) + engine::kNoRunningWorker));
}

// ---- signatures -------------------------------------------------------------------

constexpr const char* kNewParams[] = {"mode", "buffer_size"};
constexpr const char* kPushParams[] = {"data"};
constexpr const char* kSetModeParams[] = {"mode"};
constexpr const char* kStartParams[] = {"worker", "num_workers"};

constexpr Signature kNewSig = signature("PyAsyncQueue.__new__()", kNewParams, 0);
constexpr Signature kPushSig = signature("PyAsyncQueue.push()", kPushParams, 1);
constexpr Signature kSetModeSig = signature("PyAsyncQueue.set_mode()", kSetModeParams, 1);
constexpr Signature kStartSig = signature("PyAsyncQueue.start()", kStartParams, 2);
constexpr Signature kStartResultsSig =
    signature("PyAsyncQueue.start_with_results()", kStartParams, 2);

// ---- construction and destruction -------------------------------------------------

PyObject* queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded_call([&]() -> PyObject* {
    Parsed parsed;
    if (!parse_arguments(kNewSig, args, kwargs, parsed)) return nullptr;
    std::uint8_t mode = 1;
    std::uint64_t buffer_size = 128;
    if (parsed[0] != nullptr && !convert_u8(parsed[0], "mode", &mode)) return nullptr;
    if (parsed[1] != nullptr && !convert_u64(parsed[1], "buffer_size", &buffer_size)) {
      return nullptr;
    }
    // Both rings exist before the Python object does; if allocating the
    // object fails, `built` takes them down with it.
    engine::AsyncQueue built(mode, buffer_size, interpreter_lock());
    PyObject* self = alloc_instance(type);
    if (self == nullptr) return nullptr;
    auto* q = reinterpret_cast<QueueObject*>(self);
    ::new (&q->queue) engine::AsyncQueue(std::move(built));
    ::new (&q->borrow) std::atomic<std::int64_t>(0);
    ::new (&q->origin) WorkerOrigin(false);
    return self;
  });
}

void queue_dealloc(PyObject* self) {
  auto* q = reinterpret_cast<QueueObject*>(self);
  if (!may_end_queue(q->origin)) {
    abandon_instance(self);
    return;
  }
  // Drops the item channel's only sending end: started workers drain what
  // is buffered and end by themselves. Nothing here waits for them.
  q->queue.~AsyncQueue();
  q->borrow.~atomic();
  q->origin.~WorkerOrigin();
  free_instance(self);
}

// ---- methods ----------------------------------------------------------------------

PyObject* push_data(QueueObject& q, PyObject* obj) {
  engine::AsyncQueue& queue = q.queue;
  engine::Bytes data;
  std::unique_ptr<engine::Attachment> carried;
  if (!convert_item_data(obj, "data", &data, &carried, lock_relay(queue))) return nullptr;
  auto ticket = queue.begin_push(std::move(data), std::move(carried));
  // A send that need not wait is done with the interpreter lock held; it
  // only ever try-locks the sender, so it cannot wait behind a thread that
  // wants the interpreter lock.
  engine::Status error = engine::Status::ok();
  switch (queue.try_push(ticket, &error)) {
    case engine::PushAttempt::sent: caller_keeps_lock(queue); return new_none();
    case engine::PushAttempt::failed: return raise_status(error);
    case engine::PushAttempt::must_wait: break;
  }
  if (Refusal why = wait_refusal(q.origin, Awaits::progress); why != Refusal::none) {
    return refuse_push(why);
  }
  engine::Status s =
      wait_unlocked(queue, [&](engine::WaitHook& hook) { return queue.finish_push(ticket, hook); });
  return status_to_none(s);
}

PyObject* queue_push(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The common call, one bytes object by position, needs no matching of
  // arguments to parameters; any other call goes through it, with the same
  // outcome for this one.
  if (kwargs == nullptr && PyTuple_Size(args) == 1) {
    PyObject* data = PyTuple_GetItem(args, 0);
    if (PyBytes_Check(data)) {
      return noargs_method<QueueObject>(self, [&](QueueObject& q) { return push_data(q, data); });
    }
  }
  return args_method<QueueObject>(self, args, kwargs, kPushSig, Access::shared,
                                  [](QueueObject& q, Parsed& a) { return push_data(q, a[0]); });
}

// push as a METH_FASTCALL method, where the interpreter takes one
// (fastcall_methods()): the one bytes object by position comes without a
// tuple around it; any other call is matched as queue_push matches it.
PyObject* queue_push_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  if (kwnames == nullptr && nargs == 1 && PyBytes_Check(args[0])) {
    PyObject* data = args[0];
    return noargs_method<QueueObject>(self, [&](QueueObject& q) { return push_data(q, data); });
  }
  PyObject* tuple = nullptr;
  PyObject* kwargs = nullptr;
  if (!fastcall_as_tuple(args, nargs, kwnames, &tuple, &kwargs)) return nullptr;
  Ref held_tuple = Ref::steal(tuple);
  Ref held_kwargs = Ref::steal(kwargs);
  return queue_push(self, tuple, kwargs);
}

PyObject* queue_get_mode(PyObject* self, PyObject*) {
  return noargs_method<QueueObject>(
      self, [](QueueObject& q) { return PyLong_FromLong(q.queue.get_mode()); });
}

PyObject* queue_set_mode(PyObject* self, PyObject* args, PyObject* kwargs) {
  return args_method<QueueObject>(self, args, kwargs, kSetModeSig, Access::shared,
                                  [](QueueObject& q, Parsed& a) -> PyObject* {
                                    std::uint8_t mode = 0;
                                    if (!convert_u8(a[0], "mode", &mode)) return nullptr;
                                    q.queue.set_mode(mode);
                                    return new_none();
                                  });
}

template <std::uint64_t (engine::AsyncQueue::*Read)()>
PyObject* queue_counter(PyObject* self, PyObject*) {
  return noargs_method<QueueObject>(
      self, [](QueueObject& q) { return PyLong_FromUnsignedLongLong((q.queue.*Read)()); });
}

PyObject* queue_get_stats(PyObject* self, PyObject*) {
  return noargs_method<QueueObject>(self,
                                    [](QueueObject& q) { return wrap_stats(q.queue.stats()); });
}

// start and start_with_results differ only in the adapter and the engine call.
template <class MakeAdapter, class Start>
PyObject* start_common(PyObject* self, PyObject* args, PyObject* kwargs, const Signature& sig,
                       MakeAdapter make_adapter, Start start) {
  return args_method<QueueObject>(
      self, args, kwargs, sig, Access::exclusive, [&](QueueObject& q, Parsed& a) -> PyObject* {
        Ref worker = Ref::borrow(a[0]);
        std::uint64_t num_workers = 0;
        if (!convert_u64(a[1], "num_workers", &num_workers)) return nullptr;
        auto fn = make_adapter(worker.get(), adapter_options(q.queue));
        worker.reset();
        return status_to_none(start_workers(q.queue, q.origin, [&](engine::AsyncQueue& queue) {
          return start(queue, std::move(fn), num_workers);
        }));
      });
}

PyObject* queue_start(PyObject* self, PyObject* args, PyObject* kwargs) {
  return start_common(self, args, kwargs, kStartSig, make_worker_adapter,
                      [](engine::AsyncQueue& q, std::shared_ptr<engine::WorkerFn> fn,
                         std::uint64_t n) { return q.start(std::move(fn), n); });
}

PyObject* queue_start_with_results(PyObject* self, PyObject* args, PyObject* kwargs) {
  return start_common(self, args, kwargs, kStartResultsSig, make_result_adapter,
                      [](engine::AsyncQueue& q, std::shared_ptr<engine::ResultWorkerFn> fn,
                         std::uint64_t n) { return q.start_with_results(std::move(fn), n); });
}

PyObject* queue_get(PyObject* self, PyObject*) {
  return noargs_method<QueueObject>(self, [](QueueObject& q) -> PyObject* {
    std::optional<engine::ProcessedResult> r = q.queue.get();
    if (!r) return new_none();
    // A caller that found a result is likely to ask again at once; one that
    // found none is likely to wait elsewhere, and announcing a run would make
    // the workers poll for its end.
    caller_keeps_lock(q.queue);
    return wrap_result(std::move(*r));
  });
}

PyObject* queue_get_blocking(PyObject* self, PyObject*) {
  return noargs_method<QueueObject>(self, [](QueueObject& q) -> PyObject* {
    engine::AsyncQueue& queue = q.queue;
    // A result that is already waiting is taken without giving up the
    // interpreter lock.
    if (std::optional<engine::ProcessedResult> r = queue.get()) {
      caller_keeps_lock(queue);
      return wrap_result(std::move(*r));
    }
    if (Refusal why = wait_refusal(q.origin, Awaits::progress); why != Refusal::none) {
      return refuse_get(why);
    }
    engine::Result<engine::ProcessedResult> r =
        wait_unlocked(queue, [&](engine::WaitHook& hook) { return queue.get_blocking(hook); });
    if (!r.is_ok()) return raise_status(r.status);
    return wrap_result(std::move(*r.value));
  });
}

// ---- the class --------------------------------------------------------------------

// The docstrings (and the class's) are published text, kept word for word,
// also where they read oddly: num_workers has no default ("default: 1"),
// and get_blocking waits on the calling thread, not on "a separate thread".
// Do not correct them here; the README says how things are.
PyMethodDef g_queue_methods[] = {
    {"push", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(queue_push)),
     METH_VARARGS | METH_KEYWORDS,
     "push($self, data)\n--\n\nPush an item to the queue\n\nArgs:\n    data: bytes to push to the "
     "queue"},
    {"get_mode", queue_get_mode, METH_NOARGS,
     "get_mode($self)\n--\n\nGet the current execution mode\n\nReturns:\n    0 for SEQUENTIAL, 1 "
     "for PARALLEL"},
    {"set_mode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(queue_set_mode)),
     METH_VARARGS | METH_KEYWORDS,
     "set_mode($self, mode)\n--\n\nSet the execution mode\n\nArgs:\n    mode: 0 for SEQUENTIAL, 1 "
     "for PARALLEL"},
    {"active_workers", queue_counter<&engine::AsyncQueue::active_workers>, METH_NOARGS,
     "active_workers($self)\n--\n\nGet number of active workers"},
    {"total_pushed", queue_counter<&engine::AsyncQueue::total_pushed>, METH_NOARGS,
     "total_pushed($self)\n--\n\nGet total items pushed to the queue"},
    {"total_processed", queue_counter<&engine::AsyncQueue::total_processed>, METH_NOARGS,
     "total_processed($self)\n--\n\nGet total items processed"},
    {"total_errors", queue_counter<&engine::AsyncQueue::total_errors>, METH_NOARGS,
     "total_errors($self)\n--\n\nGet total errors during processing"},
    {"get_stats", queue_get_stats, METH_NOARGS, "get_stats($self)\n--\n\nGet queue statistics"},
    {"start", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(queue_start)),
     METH_VARARGS | METH_KEYWORDS,
     "start($self, worker, num_workers)\n--\n\nStart processing queue items "
     "(fire-and-forget)\n\nArgs:\n    worker: A callable that accepts (item_id: int, data: "
     "bytes)\n    num_workers: Number of parallel workers (default: 1)"},
    {"get", queue_get, METH_NOARGS,
     "get($self)\n--\n\nGet a processed result (non-blocking)\n\nReturns:\n    ProcessedResult or "
     "None if no results available"},
    {"get_blocking", queue_get_blocking, METH_NOARGS,
     "get_blocking($self)\n--\n\nGet a processed result (blocking)\n\nBlocks until a result is "
     "available.\nUses a separate thread to perform the blocking receive,\nwhich prevents GIL "
     "deadlock by ensuring worker threads can\nacquire the GIL while the main thread "
     "waits.\n\nReturns:\n    ProcessedResult"},
    {"start_with_results",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(queue_start_with_results)),
     METH_VARARGS | METH_KEYWORDS,
     "start_with_results($self, worker, num_workers)\n--\n\nStart processing with a worker that "
     "returns results\n\nArgs:\n    worker: A callable that accepts (item_id: int, data: bytes) "
     "and returns bytes\n    num_workers: Number of parallel workers (default: 1)\n\nResults can "
     "be retrieved via get() or get_blocking()"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr ClassSpec kQueueClass = {
    "brask_queue._brask_queue.PyAsyncQueue",
    static_cast<int>(sizeof(QueueObject)),
    Py_TPFLAGS_DEFAULT,
    "PyAsyncQueue(mode=1, buffer_size=128)\n--\n\nPython wrapper for AsyncQueue",
    queue_new,
    queue_dealloc,
    nullptr,
    nullptr,
    g_queue_methods};

// push's entry becomes its METH_FASTCALL form before the class is made, once
// (a static's initialisation, which other threads wait for), where the
// interpreter takes that form.
void choose_push_convention() noexcept {
  if (!fastcall_methods()) return;
  PyMethodDef& push = g_queue_methods[0];
  push.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(queue_push_fast));
  push.ml_flags = kMethFastcall | METH_KEYWORDS;
}

}  // namespace

PyTypeObject* async_queue_type() {
  static const bool chosen = (choose_push_convention(), true);
  (void)chosen;
  return class_once(&QueueObject::type, kQueueClass);
}

}  // namespace brask::py
