#include "python/adapter.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "engine/entry_token.h"
#include "engine/stderr_line.h"
#include "python/errors.h"
#include "python/exception_text.h"
#include "python/held_ref.h"
#include "python/interpreter_lock.h"
#include "python/object_attachment.h"
#include "python/py_text.h"
#include "python/result_bytes.h"
#include "python/thread_attach.h"

namespace brask::py {
namespace {

// PyObject_Vectorcall, where the running interpreter exports it (3.11 on;
// part of the stable ABI from 3.12): found at run time, so that the one
// build still loads on 3.8, and looked up once per adapter, on the thread
// that starts the queue.
using VectorcallFn = PyObject* (*)(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                                   PyObject* kwnames);

VectorcallFn find_vectorcall() noexcept {
  return reinterpret_cast<VectorcallFn>(dlsym(RTLD_DEFAULT, "PyObject_Vectorcall"));
}

// PY_VECTORCALL_ARGUMENTS_OFFSET, which the 3.8 stable headers do not name:
// the callee may use the slot before the first argument, so that a bound
// method prepends its object there instead of copying the arguments.
constexpr std::size_t kArgumentsOffset = std::size_t{1} << (8 * sizeof(std::size_t) - 1);

// Calls the worker with (id, data), or (data,). Returns the call's result,
// or an empty Ref with the exception pending: the callable's own, or the
// MemoryError of arguments that could not be built, which fails this item
// like any exception of the callable (the next item may well fit).
//
// The arguments go on the stack, not into a tuple for PyObject_Call: for a
// callable that supports vectorcall (every Python function) that saves
// building and freeing a tuple for every item, a good part of what a small
// item costs here. Where the interpreter has no PyObject_Vectorcall,
// PyObject_CallFunctionObjArgs does the same after a walk over its
// variable arguments.
//
// A large item comes as the bytes object that its push copied it into
// (item_data.h), which is handed on as it is: copying it here would be done
// with the interpreter lock held, and for work that releases the lock (a
// hash, a compression) that copy was what kept the workers from running
// side by side.
// Once the call is over, the thread holds that bytes object back
// (keep_leftover, thread_attach.h): freeing it now would make the item's
// result wait for the allocator.
Ref call_worker(PyObject* callable, VectorcallFn vectorcall, std::uint64_t id,
                const engine::Bytes& data, engine::Attachment* carried, CallStyle style) {
  Ref bytes = take_attached_object(carried);
  const bool large = static_cast<bool>(bytes);
  if (!large) {
    bytes =
        Ref::steal(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
  }
  if (!bytes) return Ref();
  Ref ret;
  if (style != CallStyle::id_and_data) {
    if (vectorcall != nullptr) {
      PyObject* args[] = {nullptr, bytes.get()};
      ret = Ref::steal(vectorcall(callable, args + 1, 1 | kArgumentsOffset, nullptr));
    } else {
      ret = Ref::steal(PyObject_CallFunctionObjArgs(callable, bytes.get(), nullptr));
    }
  } else {
    Ref pid = Ref::steal(PyLong_FromUnsignedLongLong(id));
    if (pid && vectorcall != nullptr) {
      PyObject* args[] = {nullptr, pid.get(), bytes.get()};
      ret = Ref::steal(vectorcall(callable, args + 1, 2 | kArgumentsOffset, nullptr));
    } else if (pid) {
      ret = Ref::steal(PyObject_CallFunctionObjArgs(callable, pid.get(), bytes.get(), nullptr));
    }
  }
  if (large) keep_leftover(std::move(bytes));
  return ret;
}

// The exception text of a MemoryError, for an item whose own copy (of its
// result, of a message) could not be made: std::bad_alloc is one item's
// failure, as a MemoryError of the callable is.
std::string memory_error_text() {
  PyErr_NoMemory();
  return take_exception_text();
}

void print_traceback(PyObject* type, PyObject* value, PyObject* tb) {
  Ref mod = Ref::steal(PyImport_ImportModule("traceback"));
  if (mod) {
    Ref r = Ref::steal(PyObject_CallMethod(mod.get(), "print_exception", "OOO", type,
                                           value ? value : Py_None, tb ? tb : Py_None));
  }
  PyErr_Clear();
}

// The worker raised the internal-failure type: say so, show where, and end
// the thread.
[[noreturn]] void end_thread_for_internal_failure() {
  PyObject* t = nullptr;
  PyObject* v = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  Ref type = Ref::steal(t);
  Ref value = Ref::steal(v);
  Ref trace = Ref::steal(tb);
  // The notice may wait for the reader of a full pipe: not with the
  // interpreter lock held, nor the entry token.
  give_up_entry_token();
  PyThreadState* ts = PyEval_SaveThread();
  (void)engine::write_stderr_line(
      "brask_queue: the worker raised brask_queue.InternalFailure; ending its thread");
  PyEval_RestoreThread(ts);
  print_traceback(type.get(), value.get(), trace.get());
  throw engine::InternalError("the worker raised the internal-failure exception");
}

// A reference for a HeldRef that may be absent.
std::unique_ptr<HeldRef> hold_if_given(PyObject* obj) {
  if (obj == nullptr) return nullptr;
  return std::make_unique<HeldRef>(Ref::borrow(obj));
}

// What both adapters hold, and how both treat their thread: the entry token
// is given up before every wait of the thread, and the thread state goes
// with the thread.
template <class Fn>
class AdapterBase : public Fn {
 public:
  AdapterBase(PyObject* callable, const AdapterOptions& options)
      : AdapterBase(callable, options, interpreter_lock()) {}

  void idle() noexcept override { give_up_entry_token(); }
  bool keeps_leftover() noexcept override { return py::keeps_leftover(); }
  void rest() noexcept override { rest_leftover(); }
  void thread_exit() noexcept override { detach_thread(); }

  bool thread_start() override {
    if (!initializer_) return true;
    bool ready = true;
    // Its length is not an item's: a slow start (a connection) must not
    // make the queue's items look long to the entry token.
    engine::CallLengths own_length;
    // An interpreter that is exiting runs nothing more; the thread then
    // drains as it would after any item.
    (void)in_interpreter(ItemTurn{*relay_, own_length, token_}, [&] {
      Ref ret = Ref::steal(PyObject_Call(initializer_->get(), initargs_->get(), nullptr));
      if (ret) return;
      ready = false;
      Ref exception;
      std::string text = take_exception(&exception);
      if (init_failure_) init_failure_->keep(std::move(exception), std::move(text));
    });
    return ready;
  }

 protected:
  // Calls the callable for one item; see call_worker.
  Ref call_callable(std::uint64_t id, const engine::Bytes& data, engine::Attachment* carried) {
    return call_worker(callable_.get(), vectorcall_, id, data, carried, style_);
  }
  ItemTurn turn() noexcept { return {*relay_, lengths_, token_}; }

 private:
  AdapterBase(PyObject* callable, const AdapterOptions& options, engine::OuterLock lock)
      : callable_(Ref::borrow(callable)),
        vectorcall_(find_vectorcall()),
        style_(options.style),
        token_(lock == engine::OuterLock::present),
        relay_(options.relay ? options.relay : std::make_shared<engine::Relay>(lock)),
        initializer_(hold_if_given(options.initializer)),
        initargs_(hold_if_given(options.initargs)),
        init_failure_(options.init_failure) {}

  // The last share may go on any thread: the Python thread that started the
  // queue or the last worker thread.
  HeldRef callable_;
  VectorcallFn vectorcall_;
  CallStyle style_;
  bool token_;
  std::shared_ptr<engine::Relay> relay_;
  engine::CallLengths lengths_;
  std::unique_ptr<HeldRef> initializer_;
  std::unique_ptr<HeldRef> initargs_;  // a tuple
  std::shared_ptr<InitFailure> init_failure_;
};

class WorkerAdapter final : public AdapterBase<engine::WorkerFn> {
 public:
  WorkerAdapter(PyObject* callable, const AdapterOptions& options)
      : AdapterBase(callable, options), count_failures_(options.count_failures) {}

  engine::Verdict call(std::uint64_t id, const engine::Bytes& data,
                       engine::Attachment* carried) override {
    std::string line;
    bool entered = in_interpreter(turn(), [&] {
      try {
        Ref ret = call_callable(id, data, carried);
        if (ret) return;  // the value is ignored, whatever it is
        if (pending_is_internal_failure()) end_thread_for_internal_failure();
        line = "Error in worker: " + take_exception_text();
      } catch (const std::bad_alloc&) {
        line = "Error in worker: " + memory_error_text();
      }
    });
    if (!entered) return engine::Verdict::drain;
    // Written after the lock is given back: a slow standard error must not
    // stall every other thread of the process. A stream that cannot take the
    // line loses the line, not the worker (`python app.py 2>&1 | head`).
    if (line.empty()) return engine::Verdict::processed;
    idle();  // the write may wait for a reader: nobody else may wait behind it
    (void)engine::write_stderr_line(line);
    return count_failures_ ? engine::Verdict::failed : engine::Verdict::processed;
  }

 private:
  bool count_failures_;
};

// The exception that stands for a return value that could not be converted.
Ref conversion_exception(const std::string& message) {
  Ref text = Ref::steal(new_str(message));
  Ref exc =
      text ? Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, text.get(), nullptr)) : Ref();
  if (!exc) PyErr_Clear();  // the record keeps its text either way
  return exc;
}

class ResultAdapter final : public AdapterBase<engine::ResultWorkerFn> {
 public:
  ResultAdapter(PyObject* callable, const AdapterOptions& options)
      : AdapterBase(callable, options), keep_exception_(options.keep_exception) {}

  engine::WorkOutcome call(std::uint64_t id, const engine::Bytes& data,
                           engine::Attachment* carried) override {
    engine::WorkOutcome out;
    bool entered = in_interpreter(turn(), [&] {
      Ref exception;
      try {
        Ref ret = call_callable(id, data, carried);
        if (!ret) {
          if (pending_is_internal_failure()) end_thread_for_internal_failure();
          out = engine::WorkOutcome::failed("Worker error: " +
                                            take_exception(keep_exception_ ? &exception : nullptr));
        } else {
          std::string error_text;
          if (extract_result_bytes(ret.get(), &out.bytes, &error_text)) {
            out.kind = engine::WorkOutcome::Kind::bytes;
            return;
          }
          out = engine::WorkOutcome::failed(
              "Failed to extract result: expected bytes or string, got " + error_text);
          if (keep_exception_) exception = conversion_exception(*out.message);
        }
      } catch (const std::bad_alloc&) {
        // Typically the copy of a returned object too large for what is left.
        // No exception object is made for the record: memory is what is short.
        out = engine::WorkOutcome::failed("Worker error: " + memory_error_text());
        exception = Ref();
      }
      if (exception) out.attachment = std::make_unique<ObjectAttachment>(std::move(exception));
    });
    if (!entered) return engine::WorkOutcome::drain_rest();
    return out;
  }

 private:
  bool keep_exception_;
};

}  // namespace

void InitFailure::keep(Ref exception, std::string text) {
  std::unique_ptr<HeldRef> held = std::make_unique<HeldRef>(std::move(exception));
  std::lock_guard<std::mutex> lk(mutex_);
  if (exception_) return;  // `held` goes after the lock, with the interpreter lock still held
  exception_ = std::move(held);
  text_ = std::move(text);
}

Ref InitFailure::exception(std::string* text) {
  std::lock_guard<std::mutex> lk(mutex_);
  *text = text_;
  if (!exception_ || exception_->get() == nullptr) return Ref();
  return Ref::borrow(exception_->get());
}

Ref take_attached_exception(engine::ProcessedResult& record) {
  Ref exc = take_attached_object(record.attachment.get());
  if (exc) record.attachment.reset();
  return exc;
}

std::shared_ptr<engine::WorkerFn> make_worker_adapter(PyObject* callable,
                                                      const AdapterOptions& options) {
  return std::make_shared<WorkerAdapter>(callable, options);
}

std::shared_ptr<engine::ResultWorkerFn> make_result_adapter(PyObject* callable,
                                                            const AdapterOptions& options) {
  return std::make_shared<ResultAdapter>(callable, options);
}

}  // namespace brask::py
