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
#include "python/borrow.h"
#include "python/boundary.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/exit_gate.h"
#include "python/item_data.h"
#include "python/py_class.h"
#include "python/py_ref.h"
#include "python/py_values.h"
#include "python/unlocked_wait.h"

namespace brask::py {
namespace {

struct QueueObject {
  PyObject_HEAD
  engine::AsyncQueue queue;
  std::atomic<std::int64_t> borrow;
};

PyTypeObject* g_queue_type = nullptr;

// ---- admission, shared by every method --------------------------------------------

enum class Access { shared, exclusive };

// What every method does once its arguments are parsed, before it converts
// them: checks that `self` is a PyAsyncQueue and borrows it. Returns the
// queue object, or nullptr with the exception set.
QueueObject* admit(PyObject* self, Borrow& borrow, Access access) {
  if (!check_instance(self, g_queue_type, "PyAsyncQueue")) return nullptr;
  auto* q = reinterpret_cast<QueueObject*>(self);
  bool ok = access == Access::shared ? borrow.shared(q->borrow) : borrow.exclusive(q->borrow);
  return ok ? q : nullptr;
}

// A no-argument method: admit, then fn(queue) under the C++ boundary.
template <class Fn>
PyObject* noargs_method(PyObject* self, Fn&& fn) {
  return guarded_call([&]() -> PyObject* {
    Borrow borrow;
    QueueObject* q = admit(self, borrow, Access::shared);
    if (q == nullptr) return nullptr;
    return fn(q->queue);
  });
}

// A method with parameters: parse, admit, then fn(queue, parsed) where fn
// converts its arguments in parameter order.
template <class Fn>
PyObject* args_method(PyObject* self, PyObject* args, PyObject* kwargs, const Signature& sig,
                      Access access, Fn&& fn) {
  return guarded_call([&]() -> PyObject* {
    Parsed parsed;
    if (!parse_arguments(sig, args, kwargs, parsed)) return nullptr;
    Borrow borrow;
    QueueObject* q = admit(self, borrow, access);
    if (q == nullptr) return nullptr;
    return fn(q->queue, parsed);
  });
}

PyObject* status_to_none(const engine::Status& s) {
  if (s.is_ok()) return new_none();
  return raise_status(s);
}

// Waits that the thread running the exit handlers does not begin (see
// exiting_on_this_thread): no worker calls a callable any more, so the
// room or the result might never come.
PyObject* refuse_push_at_exit() {
  return raise_status(
      engine::Status::error(std::string(engine::kSendFailedPrefix) + "the interpreter is exiting"));
}

PyObject* refuse_get_at_exit() {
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
    engine::AsyncQueue built(mode, buffer_size);
    PyObject* self = alloc_instance(type);
    if (self == nullptr) return nullptr;
    auto* q = reinterpret_cast<QueueObject*>(self);
    ::new (&q->queue) engine::AsyncQueue(std::move(built));
    ::new (&q->borrow) std::atomic<std::int64_t>(0);
    return self;
  });
}

void queue_dealloc(PyObject* self) {
  auto* q = reinterpret_cast<QueueObject*>(self);
  // Drops the item channel's only sending end: started workers drain what
  // is buffered and end by themselves. Nothing here waits for them.
  q->queue.~AsyncQueue();
  q->borrow.~atomic();
  free_instance(self);
}

// ---- methods ----------------------------------------------------------------------

PyObject* push_data(engine::AsyncQueue& queue, PyObject* obj) {
  engine::Bytes data;
  std::unique_ptr<engine::Attachment> carried;
  if (!convert_item_data(obj, "data", &data, &carried, queue.relay().get())) return nullptr;
  auto ticket = queue.begin_push(std::move(data), std::move(carried));
  // A send that need not wait is done with the interpreter lock held; it
  // only ever try-locks the sender, so it cannot wait behind a thread that
  // wants the interpreter lock.
  engine::Status error = engine::Status::ok();
  switch (queue.try_push(ticket, &error)) {
    case engine::PushAttempt::sent:
      // The caller keeps the lock and is likely to push again: the workers
      // poll for the end of its run instead of sleeping in it.
      queue.relay()->caller_holds(relay_party());
      return new_none();
    case engine::PushAttempt::failed: return raise_status(error);
    case engine::PushAttempt::must_wait: break;
  }
  if (exiting_on_this_thread()) return refuse_push_at_exit();
  engine::Status s = run_unlocked(
      *queue.relay(), [&](engine::WaitHook& hook) { return queue.finish_push(ticket, hook); });
  return status_to_none(s);
}

PyObject* queue_push(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The common call, one bytes object by position, needs no matching of
  // arguments to parameters; any other call goes through it, with the same
  // outcome for this one.
  if (kwargs == nullptr && PyTuple_Size(args) == 1) {
    PyObject* data = PyTuple_GetItem(args, 0);
    if (PyBytes_Check(data)) {
      return guarded_call([&]() -> PyObject* {
        Borrow borrow;
        QueueObject* q = admit(self, borrow, Access::shared);
        if (q == nullptr) return nullptr;
        return push_data(q->queue, data);
      });
    }
  }
  return args_method(self, args, kwargs, kPushSig, Access::shared,
                     [](engine::AsyncQueue& queue, Parsed& a) { return push_data(queue, a[0]); });
}

PyObject* queue_get_mode(PyObject* self, PyObject*) {
  return noargs_method(self,
                       [](engine::AsyncQueue& queue) { return PyLong_FromLong(queue.get_mode()); });
}

PyObject* queue_set_mode(PyObject* self, PyObject* args, PyObject* kwargs) {
  return args_method(self, args, kwargs, kSetModeSig, Access::shared,
                     [](engine::AsyncQueue& queue, Parsed& a) -> PyObject* {
                       std::uint8_t mode = 0;
                       if (!convert_u8(a[0], "mode", &mode)) return nullptr;
                       return status_to_none(queue.set_mode(mode));
                     });
}

template <std::uint64_t (engine::AsyncQueue::*Read)()>
PyObject* queue_counter(PyObject* self, PyObject*) {
  return noargs_method(
      self, [](engine::AsyncQueue& queue) { return PyLong_FromUnsignedLongLong((queue.*Read)()); });
}

PyObject* queue_get_stats(PyObject* self, PyObject*) {
  return noargs_method(self, [](engine::AsyncQueue& queue) { return wrap_stats(queue.stats()); });
}

// start and start_with_results differ only in the adapter and the engine call.
template <class MakeAdapter, class Start>
PyObject* start_common(PyObject* self, PyObject* args, PyObject* kwargs, const Signature& sig,
                       MakeAdapter make_adapter, Start start) {
  return args_method(self, args, kwargs, sig, Access::exclusive,
                     [&](engine::AsyncQueue& queue, Parsed& a) -> PyObject* {
                       Ref worker = Ref::borrow(a[0]);
                       std::uint64_t num_workers = 0;
                       if (!convert_u64(a[1], "num_workers", &num_workers)) return nullptr;
                       AdapterOptions options;
                       options.relay = queue.relay();
                       auto fn = make_adapter(worker.get(), options);
                       worker.reset();
                       return status_to_none(start(queue, std::move(fn), num_workers));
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
  return noargs_method(self, [](engine::AsyncQueue& queue) -> PyObject* {
    std::optional<engine::ProcessedResult> r = queue.get();
    if (!r) return new_none();
    // A caller that found a result is likely to ask again at once; one that
    // found none is likely to wait elsewhere, and announcing a run would make
    // the workers poll for its end.
    queue.relay()->caller_holds(relay_party());
    return wrap_result(std::move(*r));
  });
}

PyObject* queue_get_blocking(PyObject* self, PyObject*) {
  return noargs_method(self, [](engine::AsyncQueue& queue) -> PyObject* {
    // A result that is already waiting is taken without giving up the
    // interpreter lock.
    if (std::optional<engine::ProcessedResult> r = queue.get()) {
      queue.relay()->caller_holds(relay_party());
      return wrap_result(std::move(*r));
    }
    if (exiting_on_this_thread()) return refuse_get_at_exit();
    engine::Result<engine::ProcessedResult> r = run_unlocked(
        *queue.relay(), [&](engine::WaitHook& hook) { return queue.get_blocking(hook); });
    if (!r.is_ok()) return raise_status(r.status);
    return wrap_result(std::move(*r.value));
  });
}

// ---- the class --------------------------------------------------------------------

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

}  // namespace

PyTypeObject* async_queue_type() { return class_once(&g_queue_type, kQueueClass); }

}  // namespace brask::py
