#include "python/py_work_queue.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "engine/async_queue.h"
#include "engine/notifier.h"
#include "python/adapter.h"
#include "python/arguments.h"
#include "python/boundary.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/interpreter_lock.h"
#include "python/item_data.h"
#include "python/py_class.h"
#include "python/py_ref.h"
#include "python/py_text.h"
#include "python/py_work_result.h"
#include "python/queue_methods.h"

namespace brask::py {
namespace {

// Everything here is created once per process, on first demand, and kept for
// the process's life (as the classes of _brask_queue are). Without an
// interpreter lock two threads may make them at once: the first kept is the
// one every thread goes on with.
std::atomic<PyObject*> g_shut_down{nullptr};
std::atomic<PyObject*> g_broken{nullptr};  // BrokenQueue
std::atomic<PyObject*> g_empty{nullptr};   // queue.Empty; set last, so it says all four are
std::atomic<PyObject*> g_full{nullptr};    // queue.Full

constexpr const char* kClosedText = "the queue is closed";
constexpr const char* kDrainedText = "the queue is closed and drained";
constexpr const char* kBrokenText = "the queue is broken: a worker's initializer raised ";
constexpr const char* kNoResultsText =
    "the queue keeps no results: it was created with results=False";
constexpr const char* kJoinOpenText = "cannot join a queue that is not closed";
constexpr const char* kJoinSelfText =
    "cannot join a queue from one of its own workers: it would wait for itself";
constexpr const char* kTimeoutText = "'timeout' must be a non-negative number";
constexpr const char* kExitingText = "the interpreter is exiting";
constexpr const char* kForkedText =
    "cannot wait on a queue made before a fork: its workers are in the parent process; create "
    "new queues in the child";

// queue.Empty, queue.Full and queue.ShutDown (where it exists), and this
// module's ShutDown and BrokenQueue, once.
bool load_queue_exceptions() {
  // acquire: pairs with the exchange that kept queue.Empty, after the others.
  if (g_empty.load(std::memory_order_acquire) != nullptr) return true;
  Ref queue = Ref::steal(PyImport_ImportModule("queue"));
  if (!queue) return false;
  Ref empty = Ref::steal(PyObject_GetAttrString(queue.get(), "Empty"));
  Ref full = empty ? Ref::steal(PyObject_GetAttrString(queue.get(), "Full")) : Ref();
  if (!full) return false;
  Ref base = Ref::steal(PyObject_GetAttrString(queue.get(), "ShutDown"));
  if (!base) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    base = Ref::borrow(PyExc_Exception);
  }
  Ref shut_down = Ref::steal(PyErr_NewExceptionWithDoc(
      "brask_queue.ShutDown",
      "Raised by a submit to a closed queue, and by a get from a closed queue that has no result "
      "left.",
      base.get(), nullptr));
  if (!shut_down) return false;
  Ref broken = Ref::steal(PyErr_NewExceptionWithDoc(
      "brask_queue.BrokenQueue",
      "Raised by every submit and get of a queue whose worker initializer raised; the "
      "initializer's exception is its __cause__.",
      PyExc_RuntimeError, nullptr));
  if (!broken) return false;
  // Each kept unless another thread kept one first; a class made twice
  // would not be caught by an `except` of the other.
  auto keep = [](std::atomic<PyObject*>& slot, Ref& made) {
    PyObject* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      (void)made.release();
    }
  };
  keep(g_broken, broken);
  keep(g_shut_down, shut_down);
  keep(g_full, full);
  keep(g_empty, empty);
  return true;
}

// BrokenQueue, naming what the initializer raised, which is its cause.
PyObject* raise_broken(InitFailure* failure) {
  std::string text;
  Ref cause = failure != nullptr ? failure->exception(&text) : Ref();
  Ref message = Ref::steal(new_str(kBrokenText + text));
  if (!message) return nullptr;
  Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(g_broken, message.get(), nullptr));
  if (!exc) return nullptr;
  // Steals a reference to the cause.
  if (cause) PyException_SetCause(exc.get(), cause.release());
  PyErr_SetObject(g_broken, exc.get());
  return nullptr;
}

// The error rule of this module, for a Status that is not ok. `timeout` is
// the exception a timed-out wait raises (queue.Full, queue.Empty or
// TimeoutError); `failure` what broke the queue, if anything did.
PyObject* raise_work_status(const engine::Status& s, PyObject* timeout, InitFailure* failure) {
  switch (s.code()) {
    case engine::Status::Code::interrupted: return raise_status(s);
    case engine::Status::Code::timeout:
      if (timeout == PyExc_TimeoutError) {
        raise_text(timeout, "the queue's workers did not end within the timeout");
      } else {
        PyErr_SetNone(timeout);
      }
      return nullptr;
    case engine::Status::Code::closed: raise_text(g_shut_down, kClosedText); return nullptr;
    case engine::Status::Code::drained: raise_text(g_shut_down, kDrainedText); return nullptr;
    case engine::Status::Code::broken: return raise_broken(failure);
    case engine::Status::Code::ok:
    case engine::Status::Code::error:
    case engine::Status::Code::no_worker: break;
  }
  // What is left can only mean that every worker thread has ended early (an
  // internal failure ended them): not a misuse, so not a TypeError here.
  return raise_text(PyExc_RuntimeError, s.message());
}

// None means no limit. Otherwise a real number >= 0 (NaN refused), as
// queue.Queue takes it; a negative or NaN value raises ValueError.
bool convert_timeout(PyObject* obj, engine::Deadline* out) {
  if (obj == nullptr || obj == Py_None) {
    *out = engine::kNoDeadline;
    return true;
  }
  double seconds = PyFloat_AsDouble(obj);
  if (seconds == -1.0 && PyErr_Occurred()) return false;
  if (std::isnan(seconds) || seconds < 0) {
    PyErr_SetString(PyExc_ValueError, kTimeoutText);
    return false;
  }
  // Beyond a few decades the clock's range is the only limit that matters.
  if (seconds > 1e9) {
    *out = engine::kNoDeadline;
    return true;
  }
  *out = engine::Clock::now() + std::chrono::duration_cast<engine::Clock::duration>(
                                    std::chrono::duration<double>(seconds));
  return true;
}

// block=False means "do not wait": the deadline is now, whatever timeout says.
bool convert_wait(PyObject* block_obj, PyObject* timeout_obj, engine::Deadline* out) {
  bool block = true;
  if (block_obj != nullptr && !convert_bool(block_obj, &block)) return false;
  if (!block) {
    *out = engine::Clock::now();
    return true;
  }
  return convert_timeout(timeout_obj, out);
}

// ---- WorkQueue ------------------------------------------------------------------------

// Every method shares the instance: there is no operation that needs it
// alone (the queue starts in the constructor), so no borrow state either.
struct WorkQueueObject {
  PyObject_HEAD
  engine::AsyncQueue queue;
  bool results;
  // What the worker initializer raised, once it did; shared with the
  // adapter, which sets it on a worker thread.
  std::shared_ptr<InitFailure> init_failure;
  WorkerOrigin origin;

  static inline ClassSlot type;
  static constexpr const char* kName = "WorkQueue";
};

// RuntimeError for a wait that wait_refusal() turns away in the child of a
// fork: the queue's workers are in the parent, so room, a result or their
// end could never come.
PyObject* refuse_forked() {
  PyErr_SetString(PyExc_RuntimeError, kForkedText);
  return nullptr;
}

// The method layer's (queue_methods.h), every method holding the instance
// shared.
template <class Fn>
PyObject* noargs_method(PyObject* self, Fn&& fn) {
  return py::noargs_method<WorkQueueObject>(self, std::forward<Fn>(fn));
}

template <class Fn>
PyObject* args_method(PyObject* self, PyObject* args, PyObject* kwargs, const Signature& sig,
                      Fn&& fn) {
  return py::args_method<WorkQueueObject>(self, args, kwargs, sig, Access::shared,
                                          std::forward<Fn>(fn));
}

constexpr const char* kNewParams[] = {"fn",      "workers",     "buffer_size",
                                      "results", "initializer", "initargs"};
constexpr const char* kSubmitParams[] = {"data", "block", "timeout"};
constexpr const char* kGetParams[] = {"block", "timeout"};
constexpr const char* kCloseParams[] = {"immediate"};
constexpr const char* kJoinParams[] = {"timeout"};

constexpr Signature kNewSig = signature("WorkQueue()", kNewParams, 1, 2);
constexpr Signature kSubmitSig = signature("WorkQueue.submit()", kSubmitParams, 1);
constexpr Signature kGetSig = signature("WorkQueue.get()", kGetParams, 0);
constexpr Signature kCloseSig = signature("WorkQueue.close()", kCloseParams, 0);
constexpr Signature kJoinSig = signature("WorkQueue.join()", kJoinParams, 0);

PyObject* work_queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded_call([&]() -> PyObject* {
    Parsed a;
    if (!parse_arguments(kNewSig, args, kwargs, a)) return nullptr;
    if (!load_queue_exceptions()) return nullptr;
    if (PyCallable_Check(a[0]) == 0) {
      PyErr_Format(PyExc_TypeError, "'%s' object is not callable", type_qualname(a[0]).c_str());
      return nullptr;
    }
    std::uint64_t workers = 1;
    std::uint64_t buffer_size = 128;
    bool results = true;
    if (a[1] != nullptr && !convert_u64(a[1], "workers", &workers)) return nullptr;
    if (a[2] != nullptr && !convert_u64(a[2], "buffer_size", &buffer_size)) return nullptr;
    if (a[3] != nullptr && !convert_bool(a[3], &results)) return nullptr;
    if (workers == 0) {
      PyErr_SetString(PyExc_ValueError, "'workers' must be at least 1");
      return nullptr;
    }
    PyObject* initializer = a[4] == Py_None ? nullptr : a[4];
    if (initializer != nullptr && PyCallable_Check(initializer) == 0) {
      PyErr_Format(PyExc_TypeError, "'initializer' must be callable, not '%s'",
                   type_qualname(initializer).c_str());
      return nullptr;
    }
    // Any iterable, as concurrent.futures takes it, made a tuple once here.
    Ref initargs = Ref::steal(a[5] != nullptr ? PySequence_Tuple(a[5]) : PyTuple_New(0));
    if (!initargs) return nullptr;
    // One worker is the SEQUENTIAL mode: one thread, results in push order.
    engine::AsyncQueue built(workers == 1 ? 0 : 1, buffer_size, interpreter_lock());
    AdapterOptions options = adapter_options(built);
    options.style = CallStyle::data_only;
    options.keep_exception = true;
    options.count_failures = true;
    std::shared_ptr<InitFailure> init_failure;
    if (initializer != nullptr) {
      init_failure = std::make_shared<InitFailure>();
      options.initializer = initializer;
      options.initargs = initargs.get();
      options.init_failure = init_failure;
    }
    engine::Status started = results
                                 ? built.start_with_results(make_result_adapter(a[0], options),
                                                            workers, engine::ResultRoom::for_close)
                                 : built.start(make_worker_adapter(a[0], options), workers);
    if (!started.is_ok()) return raise_status(started);
    // The threads hold shares of the queue's parts, not the queue, so it can
    // move into the object; if allocating that fails, `built` ends them.
    PyObject* self = alloc_instance(type);
    if (self == nullptr) return nullptr;
    auto* q = reinterpret_cast<WorkQueueObject*>(self);
    ::new (&q->queue) engine::AsyncQueue(std::move(built));
    q->results = results;
    ::new (&q->init_failure) std::shared_ptr<InitFailure>(std::move(init_failure));
    ::new (&q->origin) WorkerOrigin(true);
    return self;
  });
}

void work_queue_dealloc(PyObject* self) {
  auto* q = reinterpret_cast<WorkQueueObject*>(self);
  if (!may_end_queue(q->origin)) {
    abandon_instance(self);
    return;
  }
  // As for PyAsyncQueue: the workers finish what is buffered and end by
  // themselves; nothing waits for them here.
  q->queue.~AsyncQueue();
  q->init_failure.~shared_ptr();
  q->origin.~WorkerOrigin();
  free_instance(self);
}

PyObject* work_queue_submit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return args_method(self, args, kwargs, kSubmitSig, [](WorkQueueObject& q, Parsed& a) {
    engine::Bytes data;
    std::unique_ptr<engine::Attachment> carried;
    if (!convert_item_data(a[0], "data", &data, &carried, lock_relay(q.queue),
                           LargeItem::share_exact_bytes)) {
      return static_cast<PyObject*>(nullptr);
    }
    engine::Deadline deadline;
    if (!convert_wait(a[1], a[2], &deadline)) return static_cast<PyObject*>(nullptr);
    // In order: the id says where the item entered the queue, so one
    // worker's results come in id order, whoever submitted them.
    auto ticket = q.queue.begin_push_in_order(std::move(data), std::move(carried));
    engine::Status s = engine::Status::ok();
    switch (q.queue.try_push(ticket, &s)) {
      case engine::PushAttempt::sent:
        caller_keeps_lock(q.queue);
        return PyLong_FromUnsignedLongLong(ticket.id);
      case engine::PushAttempt::failed: return raise_work_status(s, g_full, q.init_failure.get());
      case engine::PushAttempt::must_wait: break;
    }
    // The thread that runs the exit handlers refuses even a submit that
    // would only look once; the child of a fork, only one that would wait.
    switch (wait_refusal(q.origin, Awaits::progress)) {
      case Refusal::exiting:
        return raise_work_status(
            engine::Status::error(std::string(engine::kSendFailedPrefix) + kExitingText), g_full,
            nullptr);
      case Refusal::forked:
        if (deadline > engine::Clock::now()) return refuse_forked();
        break;
      case Refusal::none: break;
    }
    s = wait_unlocked(q.queue, [&](engine::WaitHook& hook) {
      return q.queue.finish_push(ticket, hook, deadline);
    });
    if (!s.is_ok()) return raise_work_status(s, g_full, q.init_failure.get());
    return PyLong_FromUnsignedLongLong(ticket.id);
  });
}

PyObject* get_common(WorkQueueObject& q, PyObject* block, PyObject* timeout) {
  if (!q.results) {
    PyErr_SetString(PyExc_RuntimeError, kNoResultsText);
    return nullptr;
  }
  engine::Deadline deadline;
  if (!convert_wait(block, timeout, &deadline)) return nullptr;
  // A result that is already waiting is taken without giving up the
  // interpreter lock.
  engine::Result<engine::ProcessedResult> r = q.queue.try_get();
  if (r.is_ok()) {
    caller_keeps_lock(q.queue);
  } else if (r.status.code() == engine::Status::Code::timeout && deadline > engine::Clock::now()) {
    switch (wait_refusal(q.origin, Awaits::progress)) {
      case Refusal::exiting:
        r.status = engine::Status::no_worker(std::string(engine::kRecvFailedPrefix) +
                                             engine::kNoRunningWorker);
        break;
      case Refusal::forked: return refuse_forked();
      case Refusal::none:
        r = wait_unlocked(
            q.queue, [&](engine::WaitHook& hook) { return q.queue.get_until(deadline, hook); });
        break;
    }
  }
  if (!r.is_ok()) return raise_work_status(r.status, g_empty, q.init_failure.get());
  return wrap_work_result(std::move(*r.value));
}

PyObject* work_queue_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  return args_method(self, args, kwargs, kGetSig,
                     [](WorkQueueObject& q, Parsed& a) { return get_common(q, a[0], a[1]); });
}

PyObject* work_queue_get_nowait(PyObject* self, PyObject*) {
  return noargs_method(self, [](WorkQueueObject& q) { return get_common(q, Py_False, nullptr); });
}

PyObject* work_queue_close(PyObject* self, PyObject* args, PyObject* kwargs) {
  return args_method(self, args, kwargs, kCloseSig, [](WorkQueueObject& q, Parsed& a) {
    bool immediate = false;
    if (a[0] != nullptr && !convert_bool(a[0], &immediate)) return static_cast<PyObject*>(nullptr);
    // Keeps the interpreter lock: nothing here waits, and the results it
    // drops release their exceptions under it.
    return PyLong_FromUnsignedLongLong(q.queue.close(immediate));
  });
}

PyObject* work_queue_join(PyObject* self, PyObject* args, PyObject* kwargs) {
  return args_method(self, args, kwargs, kJoinSig, [](WorkQueueObject& q, Parsed& a) {
    engine::Deadline deadline;
    if (!convert_timeout(a[0], &deadline)) return static_cast<PyObject*>(nullptr);
    if (q.queue.is_own_worker_thread()) {
      PyErr_SetString(PyExc_RuntimeError, kJoinSelfText);
      return static_cast<PyObject*>(nullptr);
    }
    // As Thread.join refuses a thread that was never started: the workers of
    // an open queue never end, so the join could only hang.
    if (!q.queue.is_closed()) {
      PyErr_SetString(PyExc_RuntimeError, kJoinOpenText);
      return static_cast<PyObject*>(nullptr);
    }
    if (q.queue.live_threads() != 0) {
      if (wait_refusal(q.origin, Awaits::workers_end) != Refusal::none) return refuse_forked();
      engine::Status s = wait_unlocked(
          q.queue, [&](engine::WaitHook& hook) { return q.queue.join(deadline, hook); });
      if (!s.is_ok()) return raise_work_status(s, PyExc_TimeoutError, q.init_failure.get());
    }
    return new_none();
  });
}

PyObject* work_queue_notify_fd(PyObject* self, PyObject*) {
  return noargs_method(self, [](WorkQueueObject& q) -> PyObject* {
    int fd = q.queue.notifier().fd();
    if (fd < 0) {
      errno = -fd;
      return PyErr_SetFromErrno(PyExc_OSError);
    }
    return PyLong_FromLong(fd);
  });
}

PyObject* work_queue_arm_notify(PyObject* self, PyObject*) {
  return noargs_method(self, [](WorkQueueObject& q) {
    // The descriptor stands for the workers' results and their end: an
    // await on it is a wait like get's or join's.
    if (wait_refusal(q.origin, Awaits::workers_end) != Refusal::none) return refuse_forked();
    q.queue.notifier().arm();
    return new_none();
  });
}

PyObject* work_queue_clear_notify(PyObject* self, PyObject*) {
  return noargs_method(self, [](WorkQueueObject& q) {
    q.queue.notifier().clear();
    return new_none();
  });
}

PyObject* work_queue_counters(PyObject* self, PyObject*) {
  return noargs_method(self, [](WorkQueueObject& q) {
    engine::QueueStats s = q.queue.stats();
    return Py_BuildValue("(KKKKK)", static_cast<unsigned long long>(s.total_pushed),
                         static_cast<unsigned long long>(s.total_processed),
                         static_cast<unsigned long long>(s.total_errors),
                         static_cast<unsigned long long>(s.active_workers),
                         static_cast<unsigned long long>(q.queue.cancelled()));
  });
}

PyObject* work_queue_closed(PyObject* self, void*) {
  return noargs_method(self,
                       [](WorkQueueObject& q) { return PyBool_FromLong(q.queue.is_closed()); });
}

PyMethodDef g_work_queue_methods[] = {
    {"submit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(work_queue_submit)),
     METH_VARARGS | METH_KEYWORDS,
     "submit($self, /, data, block=True, timeout=None)\n--\n\nQueue one item (bytes) for "
     "fn(data) and return its id.\n\nIds count 1, 2, 3, ... in the order in which items enter "
     "the queue; a submit\nthat queues nothing uses none. Waits for room while the buffer is "
     "full: for\nat most `timeout` seconds, not at all with block=False. Raises queue.Full\nwhen "
     "there was no room in time (the item was not queued), ShutDown once the\nqueue is closed "
     "and BrokenQueue once a worker initializer has raised."},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(work_queue_get)),
     METH_VARARGS | METH_KEYWORDS,
     "get($self, /, block=True, timeout=None)\n--\n\nTake the next Result.\n\nWaits for one "
     "while none is ready: for at most `timeout` seconds, not at all\nwith block=False. Raises "
     "queue.Empty when none came in time (nothing was\ntaken), ShutDown once the queue is "
     "closed and every result has been taken,\nand BrokenQueue once a worker initializer has "
     "raised."},
    {"get_nowait", work_queue_get_nowait, METH_NOARGS,
     "get_nowait($self, /)\n--\n\nTake a Result that is ready now: get(block=False)."},
    {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(work_queue_close)),
     METH_VARARGS | METH_KEYWORDS,
     "close($self, /, immediate=False)\n--\n\nStop taking items; return how many queued items "
     "this call cancelled.\n\nSubmits, waiting or new, raise ShutDown. The workers finish every "
     "queued item\nand end. With immediate=True queued items and unread results are dropped\n"
     "instead, so that nothing keeps the workers from ending. Closing again is\nallowed; an "
     "immediate close after a plain one cancels what is left."},
    {"join", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(work_queue_join)),
     METH_VARARGS | METH_KEYWORDS,
     "join($self, /, timeout=None)\n--\n\nWait until every worker thread of the closed queue "
     "has ended.\n\nResults that nobody has read yet do not hold the workers up; they stay\n"
     "readable after the join. Raises TimeoutError when they have not ended within `timeout` "
     "seconds,\nand "
     "RuntimeError when the queue is not closed or when called from one of its\nown workers."},
    {"_notify_fd", work_queue_notify_fd, METH_NOARGS,
     "_notify_fd($self, /)\n--\n\nThe descriptor that an armed notifier makes readable."},
    {"_arm_notify", work_queue_arm_notify, METH_NOARGS,
     "_arm_notify($self, /)\n--\n\nMake the descriptor readable at the next result, at the end "
     "of the last worker, or on close."},
    {"_clear_notify", work_queue_clear_notify, METH_NOARGS,
     "_clear_notify($self, /)\n--\n\nEmpty the descriptor."},
    {"_counters", work_queue_counters, METH_NOARGS,
     "_counters($self, /)\n--\n\n(submitted, processed, errors, active, cancelled)"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_work_queue_getset[] = {
    {"closed", work_queue_closed, nullptr, "True once close() has been called", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// BASETYPE: the package's WorkQueue adds iteration, asyncio and the context
// manager in Python, by subclassing, without a wrapper call per method.
constexpr ClassSpec kWorkQueueClass = {
    "brask_queue._workqueue.WorkQueue",
    static_cast<int>(sizeof(WorkQueueObject)),
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    "WorkQueue(fn, workers=1, *, buffer_size=128, results=True, initializer=None, initargs=())"
    "\n--\n\nA bounded queue of bytes "
    "items that native worker threads hand to fn(data).",
    work_queue_new,
    work_queue_dealloc,
    nullptr,
    g_work_queue_getset,
    g_work_queue_methods};

}  // namespace

PyTypeObject* work_queue_type() { return class_once(&WorkQueueObject::type, kWorkQueueClass); }

PyObject* shut_down_type() {
  if (!load_queue_exceptions()) return nullptr;
  return g_shut_down;
}

PyObject* broken_queue_type() {
  if (!load_queue_exceptions()) return nullptr;
  return g_broken;
}

}  // namespace brask::py
