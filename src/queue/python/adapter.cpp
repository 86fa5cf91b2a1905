#include "python/adapter.h"

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "engine/entry_token.h"
#include "engine/stderr_line.h"
#include "python/entry.h"
#include "python/exit_gate.h"
#include "python/py_ref.h"

namespace brask::py {
namespace {

// ---- per-thread interpreter entry ------------------------------------------------

// Trivially destructible: nothing may run at thread exit that touches the
// interpreter (the thread may be exiting because the interpreter ended it).
struct ThreadEntry {
  PyThreadState* ts = nullptr;  // kept for the thread's life once attached
  PyGILState_STATE outer = PyGILState_UNLOCKED;
  bool attached = false;
  engine::TokenTurn turn;
};
thread_local ThreadEntry t_entry;

// What one queue's adapter brings to each entry: the queue's relay and the
// running estimate of its calls' lengths.
struct Entry {
  engine::Relay& relay;
  engine::CallLengths& lengths;
};

// Takes the interpreter lock for one item. Returns false when the
// interpreter is exiting: the thread must then stay out for good.
bool enter_item(const Entry& e) {
  engine::EntryToken& token = engine::EntryToken::process();
  t_entry.turn.before_entry(token, e.lengths);
  if (!t_entry.attached) {
    PyGILState_STATE outer;
    if (!gate_ensure(&outer)) return false;
    // This thread state stays ours; the per-item entries restore it.
    t_entry.outer = outer;
    t_entry.attached = true;
    t_entry.ts = PyEval_SaveThread();
  }
  e.relay.worker_wants();
  // Not PyGILState_Ensure: the thread state is known, and each item then
  // costs a lock hand-over only.
  if (!gate_restore(t_entry.ts)) {
    e.relay.worker_released();
    return false;
  }
  e.relay.worker_took();
  t_entry.turn.call_starts(token, e.lengths);
  return true;
}

// After an item, with the interpreter lock given back.
void left_item(const Entry& e) noexcept {
  e.relay.worker_released();
  t_entry.turn.call_ended(engine::EntryToken::process(), e.lengths);
}

void release_token() noexcept { t_entry.turn.give_up(engine::EntryToken::process()); }

void detach_thread() noexcept {
  release_token();
  if (!t_entry.attached) return;
  t_entry.attached = false;
  try {
    if (!gate_restore(t_entry.ts)) return;  // exiting: the state dies with the process
  } catch (...) {
    if (engine::caught_forced_unwind()) throw;
    return;
  }
  PyGILState_Release(t_entry.outer);  // the last release deletes the state
}

// Runs fn() with the interpreter lock held for one item. Returns false
// (without running fn) when the interpreter is exiting. Whatever fn throws
// is rethrown only after the lock has been given back: a thread must never
// leave with it.
template <class Fn>
bool in_interpreter(const Entry& entry, Fn&& fn) {
  if (!enter_item(entry)) return false;
  std::exception_ptr error;
  try {
    std::forward<Fn>(fn)();
  } catch (...) {
    if (engine::caught_forced_unwind()) throw;
    error = std::current_exception();
  }
  (void)PyEval_SaveThread();
  left_item(entry);
  if (error) std::rethrow_exception(error);
  return true;
}

// ---- texts -----------------------------------------------------------------------

// UTF-8 of `s` with lone surrogates written as their three-byte forms and
// then read back, so each byte of such a form becomes U+FFFD.
std::string lossy_utf8(PyObject* s) {
  Ref strict = Ref::steal(PyUnicode_AsUTF8String(s));
  if (!strict) {
    PyErr_Clear();
    Ref raw = Ref::steal(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    if (!raw) {
      PyErr_Clear();
      return "<exception str() failed>";
    }
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(raw.get(), &p, &n) < 0) {
      PyErr_Clear();
      return "<exception str() failed>";
    }
    Ref fixed = Ref::steal(PyUnicode_DecodeUTF8(p, n, "replace"));
    if (fixed) strict = Ref::steal(PyUnicode_AsUTF8String(fixed.get()));
    if (!strict) {
      PyErr_Clear();
      return "<exception str() failed>";
    }
  }
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(strict.get(), &p, &n) < 0) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  return std::string(p, static_cast<std::size_t>(n));
}

std::string text_of_exception(PyObject* exc) {
  std::string text = type_qualname(exc);
  Ref s = Ref::steal(PyObject_Str(exc));
  if (!s) {
    PyErr_Clear();  // the second exception is discarded
    return text + ": <exception str() failed>";
  }
  return text + ": " + lossy_utf8(s.get());
}

void print_traceback(PyObject* type, PyObject* value, PyObject* tb) {
  Ref mod = Ref::steal(PyImport_ImportModule("traceback"));
  if (mod) {
    Ref r = Ref::steal(PyObject_CallMethod(mod.get(), "print_exception", "OOO", type,
                                           value ? value : Py_None, tb ? tb : Py_None));
  }
  PyErr_Clear();
}

// ---- references released on any thread ------------------------------------------------

// Drops one reference from a thread that may or may not hold the interpreter
// lock: a Python thread (which holds it; Ensure nests) or a worker thread.
// Once the interpreter exits, the object is left to the dying process.
void release_anywhere(PyObject* obj) {
  if (obj == nullptr || interpreter_closing()) return;
  PyGILState_STATE st;
  try {
    if (!gate_ensure(&st)) return;
  } catch (...) {
    if (engine::caught_forced_unwind()) throw;
    return;
  }
  Py_DECREF(obj);
  PyGILState_Release(st);
}

class CallableHolder {
 public:
  explicit CallableHolder(PyObject* callable) noexcept : callable_(callable) {
    Py_INCREF(callable_);
  }
  CallableHolder(const CallableHolder&) = delete;
  CallableHolder& operator=(const CallableHolder&) = delete;

  // The last share may go on any thread: the Python thread that started the
  // queue or the last worker thread.
  ~CallableHolder() { release_anywhere(callable_); }

  PyObject* get() const noexcept { return callable_; }

 private:
  PyObject* callable_;
};

// A Python object riding on a result record. The record may be dropped on a
// worker thread (a send into a closed result channel), by a close on a
// Python thread, or with the channel by whichever thread lets it go last.
class ObjectAttachment final : public engine::Attachment {
 public:
  explicit ObjectAttachment(Ref obj) noexcept : obj_(obj.release()) {}
  ObjectAttachment(const ObjectAttachment&) = delete;
  ObjectAttachment& operator=(const ObjectAttachment&) = delete;
  ~ObjectAttachment() override { release_anywhere(obj_); }

  Ref take() noexcept { return Ref::steal(std::exchange(obj_, nullptr)); }

 private:
  PyObject* obj_;
};

// Builds (id, data), or (data,), and calls the worker. Returns the call's
// result, or an empty Ref with the exception pending: the callable's own, or
// the MemoryError of arguments that could not be built, which fails this
// item like any exception of the callable (the next item may well fit).
Ref call_worker(PyObject* callable, std::uint64_t id, const engine::Bytes& data, CallStyle style) {
  const bool with_id = style == CallStyle::id_and_data;
  Ref bytes =
      Ref::steal(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
  if (!bytes) return Ref();
  Ref pid = with_id ? Ref::steal(PyLong_FromUnsignedLongLong(id)) : Ref();
  if (with_id && !pid) return Ref();
  Ref args = Ref::steal(PyTuple_New(with_id ? 2 : 1));
  if (!args) return Ref();
  if (with_id) PyTuple_SetItem(args.get(), 0, pid.release());     // steals
  PyTuple_SetItem(args.get(), with_id ? 1 : 0, bytes.release());  // steals
  return Ref::steal(PyObject_Call(callable, args.get(), nullptr));
}

// The exception text of a MemoryError, for an item whose own copy (of its
// result, of a message) could not be made: std::bad_alloc is one item's
// failure, as a MemoryError of the callable is.
std::string memory_error_text() {
  PyErr_NoMemory();
  return take_exception_text();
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
  release_token();
  PyThreadState* ts = PyEval_SaveThread();
  (void)engine::write_stderr_line(
      "brask_queue: the worker raised brask_queue.InternalFailure; ending its thread");
  PyEval_RestoreThread(ts);
  print_traceback(type.get(), value.get(), trace.get());
  throw engine::InternalError("the worker raised the internal-failure exception");
}

bool pending_is_internal_failure() {
  PyObject* ift = internal_failure_type_if_created();
  return ift != nullptr && PyErr_ExceptionMatches(ift);
}

// ---- the two adapters ---------------------------------------------------------------

class WorkerAdapter final : public engine::WorkerFn {
 public:
  WorkerAdapter(PyObject* callable, CallStyle style, std::shared_ptr<engine::Relay> relay)
      : callable_(callable), style_(style), relay_(std::move(relay)) {}

  engine::Verdict call(std::uint64_t id, engine::Bytes data) override {
    std::string line;
    bool entered = in_interpreter({*relay_, lengths_}, [&] {
      try {
        Ref ret = call_worker(callable_.get(), id, data, style_);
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
    if (!line.empty()) {
      idle();  // the write may wait for a reader: nobody else may wait behind it
      (void)engine::write_stderr_line(line);
    }
    return engine::Verdict::processed;
  }

  void idle() noexcept override { release_token(); }
  void thread_exit() noexcept override { detach_thread(); }

 private:
  CallableHolder callable_;
  CallStyle style_;
  std::shared_ptr<engine::Relay> relay_;
  engine::CallLengths lengths_;
};

// The exception that stands for a return value that could not be converted.
Ref conversion_exception(const std::string& message) {
  Ref text = Ref::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  Ref exc =
      text ? Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, text.get(), nullptr)) : Ref();
  if (!exc) PyErr_Clear();  // the record keeps its text either way
  return exc;
}

class ResultAdapter final : public engine::ResultWorkerFn {
 public:
  ResultAdapter(PyObject* callable, CallStyle style, bool keep_exception,
                std::shared_ptr<engine::Relay> relay)
      : callable_(callable),
        style_(style),
        keep_exception_(keep_exception),
        relay_(std::move(relay)) {}

  engine::WorkOutcome call(std::uint64_t id, engine::Bytes data) override {
    engine::WorkOutcome out;
    bool entered = in_interpreter({*relay_, lengths_}, [&] {
      Ref exception;
      try {
        Ref ret = call_worker(callable_.get(), id, data, style_);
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
          if (keep_exception_) exception = conversion_exception(out.message);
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

  void idle() noexcept override { release_token(); }
  void thread_exit() noexcept override { detach_thread(); }

 private:
  CallableHolder callable_;
  CallStyle style_;
  bool keep_exception_;
  std::shared_ptr<engine::Relay> relay_;
  engine::CallLengths lengths_;
};

// Rule 3 of the conversion: a non-str sequence of integers 0..255.
bool sequence_of_byte_values(PyObject* obj, engine::Bytes* out) {
  Ref it = Ref::steal(PyObject_GetIter(obj));
  if (!it) return false;
  engine::Bytes buf;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) return false;
      break;
    }
    Ref idx = PyLong_Check(item.get()) ? std::move(item) : Ref::steal(PyNumber_Index(item.get()));
    if (!idx) return false;
    long v = PyLong_AsLong(idx.get());
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < 0 || v > 255) return false;
    buf.push_back(static_cast<char>(static_cast<unsigned char>(v)));
  }
  *out = std::move(buf);
  return true;
}

}  // namespace

std::string take_exception_text(bool* is_internal) { return take_exception(nullptr, is_internal); }

std::string take_exception(Ref* exception, bool* is_internal) {
  PyObject* t = nullptr;
  PyObject* v = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  if (t == nullptr) return "SystemError: attempted to fetch exception but none was set";
  PyErr_NormalizeException(&t, &v, &tb);
  Ref type = Ref::steal(t);
  Ref value = Ref::steal(v);
  Ref trace = Ref::steal(tb);
  if (is_internal != nullptr) {
    PyObject* ift = internal_failure_type_if_created();
    *is_internal = ift != nullptr && PyErr_GivenExceptionMatches(type.get(), ift);
  }
  if (!value) return type_qualname(type.get()) + ": <exception str() failed>";
  std::string text = text_of_exception(value.get());
  if (exception != nullptr) {
    // Before 3.12 a fetched exception does not carry its traceback yet.
    if (trace) PyException_SetTraceback(value.get(), trace.get());
    *exception = std::move(value);
  }
  return text;
}

Ref take_attached_exception(engine::ProcessedResult& record) {
  auto* attached = dynamic_cast<ObjectAttachment*>(record.attachment.get());
  if (attached == nullptr) return Ref();
  Ref exc = attached->take();
  record.attachment.reset();
  return exc;
}

bool extract_result_bytes(PyObject* obj, engine::Bytes* out, std::string* error_text) {
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_Check(obj)) {
    if (PyBytes_AsStringAndSize(obj, &p, &n) == 0) {
      out->assign(p, static_cast<std::size_t>(n));
      return true;
    }
    *error_text = take_exception_text();
    return false;
  }
  if (PyByteArray_Check(obj)) {
    out->assign(PyByteArray_AsString(obj), static_cast<std::size_t>(PyByteArray_Size(obj)));
    return true;
  }
  bool is_str = PyUnicode_Check(obj);
  if (!is_str && PySequence_Check(obj)) {
    if (sequence_of_byte_values(obj, out)) return true;
    PyErr_Clear();  // this rule does not apply; its error is discarded
  }
  if (is_str) {
    Ref b = Ref::steal(PyUnicode_AsUTF8String(obj));
    if (b && PyBytes_AsStringAndSize(b.get(), &p, &n) == 0) {
      out->assign(p, static_cast<std::size_t>(n));
      return true;
    }
    *error_text = take_exception_text();
    return false;
  }
  if (obj == Py_None) {
    *error_text = "TypeError: 'None' is not an instance of 'str'";
  } else {
    *error_text = "TypeError: '" + type_qualname(obj) + "' object is not an instance of 'str'";
  }
  return false;
}

void reset_entry_after_fork() noexcept {
  engine::EntryToken::process().reset();
  t_entry = ThreadEntry{};
  engine::reset_stderr_lock_after_fork();
}

std::shared_ptr<engine::WorkerFn> make_worker_adapter(PyObject* callable,
                                                      std::shared_ptr<engine::Relay> relay) {
  AdapterOptions options;
  options.relay = std::move(relay);
  return make_worker_adapter_with(callable, options);
}

std::shared_ptr<engine::ResultWorkerFn> make_result_adapter(PyObject* callable,
                                                            std::shared_ptr<engine::Relay> relay) {
  AdapterOptions options;
  options.relay = std::move(relay);
  return make_result_adapter_with(callable, options);
}

namespace {

// An adapter made without its queue's relay still takes the lock through
// one, which then sees no caller's runs.
std::shared_ptr<engine::Relay> relay_of(const AdapterOptions& options) {
  return options.relay ? options.relay : std::make_shared<engine::Relay>();
}

}  // namespace

std::shared_ptr<engine::WorkerFn> make_worker_adapter_with(PyObject* callable,
                                                           const AdapterOptions& options) {
  return std::make_shared<WorkerAdapter>(callable, options.style, relay_of(options));
}

std::shared_ptr<engine::ResultWorkerFn> make_result_adapter_with(PyObject* callable,
                                                                 const AdapterOptions& options) {
  return std::make_shared<ResultAdapter>(callable, options.style, options.keep_exception,
                                         relay_of(options));
}

}  // namespace brask::py
