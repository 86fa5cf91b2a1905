/*
 * Carries calls between the interpreter and the engine: arguments in, failures out, and the state
 * a call holds meanwhile. Arguments are first matched to parameters by parse_arguments(), then
 * turned into C++ values by the converters. Failures come back as a pending Python exception,
 * through raise_current_exception() for C++ exceptions and raise_status() for engine statuses.
 * Borrow tracks the users of an instance in one atomic count, and SignalCheckingHook retakes the
 * interpreter lock briefly during a wait so that Python signal handlers can run.
 */
#include "python/entry.h"

#include <cstring>
#include <string>

namespace brask::py {

// ---- failures ------------------------------------------------------------------

namespace {
// Created on first use and kept for the life of the process.
PyObject* g_internal_failure_type = nullptr;
}  // namespace

// Null until the first internal failure has been raised. The reference is borrowed from the
// global, and asking does not create the type.
PyObject* internal_failure_type_if_created() noexcept { return g_internal_failure_type; }

void raise_internal_failure(const char* message) noexcept {
  if (g_internal_failure_type == nullptr) {
    // Derived directly from BaseException: an `except Exception` written for
    // the user's own failures must not swallow a broken queue.
    g_internal_failure_type = PyErr_NewExceptionWithDoc(
        "brask_queue.InternalFailure",
        "A failure inside brask_queue itself (not in the caller's code or data).",
        PyExc_BaseException, nullptr);
    if (g_internal_failure_type == nullptr) return;  // that error stays set
  }
  // "replace" lets a message that is not valid UTF-8 still reach the user, with substitutes for
  // the bad bytes.
  Ref text = Ref::steal(
      PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "replace"));
  if (!text) return;
  PyErr_SetObject(g_internal_failure_type, text.get());
}

// Call it from inside a catch handler: the bare throw needs a current exception, or the process
// terminates. PythonErrorSet means that the Python error is pending already, so its clause leaves
// that error as it is. bad_alloc must be caught before its base std::exception, or running out of
// memory would be reported as an internal failure.
void raise_current_exception() noexcept {
  try {
    throw;
  } catch (const PythonErrorSet&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    raise_internal_failure("unknown internal failure");
  }
}

// Returns nullptr on every path, so a method can return its result directly. An interrupted wait
// is expected to have left its own exception pending, such as one raised by a signal handler, and
// that one is kept. Other statuses become a TypeError with the status message.
PyObject* raise_status(const engine::Status& status) noexcept {
  if (status.is_interrupted()) {
    if (!PyErr_Occurred()) raise_internal_failure("wait interrupted without an exception");
    return nullptr;
  }
  const std::string& m = status.message();
  Ref text =
      Ref::steal(PyUnicode_DecodeUTF8(m.data(), static_cast<Py_ssize_t>(m.size()), "replace"));
  if (text) PyErr_SetObject(PyExc_TypeError, text.get());
  return nullptr;
}

// Reports failure by throwing PythonErrorSet with the Python error left pending, so callers need a
// handler above them such as raise_current_exception(). A string with a lone surrogate fails this
// way, as it has no UTF-8 form.
std::string utf8_of(PyObject* str) {
  Ref b = Ref::steal(PyUnicode_AsUTF8String(str));
  if (!b) throw PythonErrorSet{};
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(b.get(), &p, &n) < 0) throw PythonErrorSet{};
  // Copied by length, so embedded null characters survive, and before the bytes object is let go.
  return std::string(p, static_cast<std::size_t>(n));
}

// Gives a fallback text instead of failing, because its callers are already building the message
// of another error.
std::string type_qualname(PyObject* obj) {
  Ref name =
      Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  if (name && PyUnicode_Check(name.get())) {
    Ref b = Ref::steal(PyUnicode_AsUTF8String(name.get()));
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (b && PyBytes_AsStringAndSize(b.get(), &p, &n) == 0) {
      return std::string(p, static_cast<std::size_t>(n));
    }
  }
  // The lookup or the encoding may have left an error behind; it must not linger beside the
  // TypeError the caller is about to raise.
  PyErr_Clear();
  return "<failed to extract type name>";
}

// Instances of subclasses pass as well as those of the exact type.
bool check_instance(PyObject* obj, PyTypeObject* type, const char* wanted) {
  if (PyObject_TypeCheck(obj, type)) return true;
  std::string msg = "'" + type_qualname(obj) + "' object is not an instance of '" + wanted + "'";
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

// ---- argument parsing ----------------------------------------------------------

namespace {

void raise_type_error(const std::string& msg) {
  Ref text =
      Ref::steal(PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace"));
  if (text) PyErr_SetObject(PyExc_TypeError, text.get());
}

std::string quoted_list(const Signature& sig, const int* idx, int k) {
  std::string s;
  for (int i = 0; i < k; ++i) {
    if (i > 0) {
      if (k == 2) {
        s += " and ";
      } else {
        s += (i == k - 1) ? ", and " : ", ";
      }
    }
    s += "'";
    s += sig.names[idx[i]];
    s += "'";
  }
  return s;
}

}  // namespace

// `out` needs room for sig.count entries and receives borrowed references, valid while args and
// kwargs live. The order matters: clearing the slots first lets a null slot mean "not given" in
// both the duplicate check and the search for missing ones. After a failure some slots may be
// filled already.
bool parse_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  for (int i = 0; i < sig.count; ++i) out[i] = nullptr;

  Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  if (npos < 0) return false;
  const int max_pos = sig.positional < 0 ? sig.count : sig.positional;
  if (npos > max_pos) {
    std::string msg = std::string(sig.full_name) + " takes ";
    // One number is enough when nothing positional is optional; otherwise the range is given, as
    // in "takes from 1 to 3 positional arguments but 4 were given".
    if (sig.required >= max_pos) {
      msg += std::to_string(max_pos);
    } else {
      msg += "from " + std::to_string(sig.required) + " to " + std::to_string(max_pos);
    }
    msg += " positional arguments but " + std::to_string(npos) + (npos == 1 ? " was" : " were") +
           " given";
    raise_type_error(msg);
    return false;
  }
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      int match = -1;
      if (PyUnicode_Check(key)) {
        // A linear search by name; a key that is not a string matches nothing and is reported as
        // unexpected.
        for (int i = 0; i < sig.count; ++i) {
          if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
            match = i;
            break;
          }
        }
      }
      if (match < 0) {
        // Formatted by the interpreter: the name may hold characters (lone
        // surrogates) that have no UTF-8 form.
        Ref name = Ref::steal(PyObject_Str(key));
        if (!name) return false;
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.full_name,
                     name.get());
        return false;
      }
      // Keys in a dict are unique, so a filled slot means that a positional argument got there
      // first.
      if (out[match] != nullptr) {
        raise_type_error(std::string(sig.full_name) + " got multiple values for argument '" +
                         sig.names[match] + "'");
        return false;
      }
      out[match] = value;
    }
  }

  int missing[8];
  int k = 0;
  // The second bound keeps the writes inside missing[]. With three required parameters a, b and c
  // and just b given, it collects 0 and 2, and the message ends in "'a' and 'c'".
  for (int i = 0; i < sig.required && i < 8; ++i) {
    if (out[i] == nullptr) missing[k++] = i;
  }
  if (k > 0) {
    raise_type_error(std::string(sig.full_name) + " missing " + std::to_string(k) +
                     " required positional " + (k == 1 ? "argument" : "arguments") + ": " +
                     quoted_list(sig, missing, k));
    return false;
  }
  return true;
}

// ---- conversion ----------------------------------------------------------------

namespace {

// Replaces a pending exception whose type is exactly TypeError by
// TypeError("argument '{name}': {str(old)}") that keeps old.__cause__.
// Other exceptions stay as they are.
void prefix_type_error(const char* name) {
  // Expects an exception to be pending. The match accepts subclasses of TypeError too, which is
  // why the exact type is compared again after the fetch.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* t = nullptr;
  PyObject* v = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  if (t != PyExc_TypeError) {  // a subclass: not ours to rename
    PyErr_Restore(t, v, tb);
    return;
  }
  // Makes sure that the value is a real exception instance, which the text and the cause are read
  // from.
  PyErr_NormalizeException(&t, &v, &tb);
  Ref type = Ref::steal(t);
  Ref old = Ref::steal(v);
  Ref trace = Ref::steal(tb);
  Ref text = Ref::steal(PyObject_Str(old.get()));
  // The old error is no longer pending here, so returning leaves the one that str() raised.
  if (!text) return;
  Ref msg = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!msg) return;
  Ref fresh = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, msg.get(), nullptr));
  if (!fresh) return;
  // Yields a new reference, or null without a cause; the setter takes that reference over, so
  // nothing is released here.
  if (PyObject* cause = PyException_GetCause(old.get())) {
    PyException_SetCause(fresh.get(), cause);  // steals
  }
  PyErr_SetObject(PyExc_TypeError, fresh.get());
}

// An int, or the result of __index__; nullptr with the exception set.
Ref as_index(PyObject* obj, const char* name) {
  // Takes a reference of its own, so both paths hand back a Ref that the caller may drop alike.
  if (PyLong_Check(obj)) return Ref::borrow(obj);
  Ref idx = Ref::steal(PyNumber_Index(obj));
  if (!idx) prefix_type_error(name);
  return idx;
}

}  // namespace

bool convert_bytes(PyObject* obj, const char* name, engine::Bytes* out) {
  if (!PyBytes_Check(obj)) {
    std::string msg = std::string("argument '") + name + "': ";
    if (obj == Py_None) {
      msg += "'None' is not an instance of 'bytes'";
    } else {
      msg += "'" + type_qualname(obj) + "' object is not an instance of 'bytes'";
    }
    raise_type_error(msg);
    return false;
  }
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(obj, &p, &n) < 0) return false;
  out->assign(p, static_cast<std::size_t>(n));
  return true;
}

bool convert_u8(PyObject* obj, const char* name, std::uint8_t* out) {
  Ref idx = as_index(obj, name);
  if (!idx) return false;
  long v = PyLong_AsLong(idx.get());
  // -1 alone proves nothing, as it may be the argument itself; that case falls through to the
  // range check and ends in OverflowError.
  if (v == -1 && PyErr_Occurred()) {
    prefix_type_error(name);
    return false;
  }
  if (v < 0 || v > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  *out = static_cast<std::uint8_t>(v);
  return true;
}

bool convert_u64(PyObject* obj, const char* name, std::uint64_t* out) {
  Ref idx = as_index(obj, name);
  if (!idx) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  // 2**64 - 1 has the same bits as the error mark, so it is refused only if an error is pending.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_type_error(name);
    return false;
  }
  *out = static_cast<std::uint64_t>(v);
  return true;
}

bool convert_bool(PyObject* obj, bool* out) {
  // Negative when the object's own __bool__ or __len__ raised; that exception stays as it is.
  int v = PyObject_IsTrue(obj);
  if (v < 0) return false;
  *out = v != 0;
  return true;
}

// ---- borrow state --------------------------------------------------------------

bool Borrow::shared(std::atomic<std::int64_t>& state) noexcept {
  // A relaxed first read is enough: the exchange below succeeds only if the count still equals v.
  // When it fails it reloads v, so an exclusive borrow taken meanwhile is seen on the next turn.
  std::int64_t v = state.load(std::memory_order_relaxed);
  for (;;) {
    if (v == -1) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return false;
    }
    // acquire: pairs with the release that ended an exclusive borrow.
    if (state.compare_exchange_weak(v, v + 1, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      state_ = &state;
      exclusive_ = false;
      return true;
    }
  }
}

// Succeeds from 0 alone, so one shared borrow is enough to refuse it, even one held by the same
// thread. The strong exchange matters because there is no loop: a spurious failure would be
// reported as a conflict.
bool Borrow::exclusive(std::atomic<std::int64_t>& state) noexcept {
  std::int64_t expected = 0;
  if (!state.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  state_ = &state;
  exclusive_ = true;
  return true;
}

// Clearing state_ makes a second call do nothing, so the count cannot drop twice for one borrow. A
// shared release takes 3 to 2; an exclusive one goes from -1 straight to 0. The release order lets
// the next borrower see what this one wrote.
void Borrow::release() noexcept {
  if (state_ == nullptr) return;
  if (exclusive_) {
    state_->store(0, std::memory_order_release);
  } else {
    state_->fetch_sub(1, std::memory_order_release);
  }
  state_ = nullptr;
}

// ---- waits without the interpreter lock ----------------------------------------

engine::Relay::Party relay_party() noexcept {
  // Its address is the identity, distinct among threads alive at the same time; the content is not
  // used.
  static thread_local char me;
  return reinterpret_cast<engine::Relay::Party>(&me);
}

engine::Clock::duration SignalCheckingHook::slice() const noexcept {
  // Signal handlers run at least this often during a wait.
  return std::chrono::milliseconds(50);
}

// Runs with the interpreter lock released and ts_ holding the saved thread state. The lock must be
// back before PyErr_CheckSignals(), which may run Python handlers, and is given up again before
// returning so that the wait goes on without it. False means that a handler raised: its exception
// stays pending in the thread state, where raise_status() finds it.
bool SignalCheckingHook::keep_waiting() {
  PyEval_RestoreThread(ts_);
  int rc = PyErr_CheckSignals();
  ts_ = PyEval_SaveThread();
  return rc == 0;
}

}  // namespace brask::py
