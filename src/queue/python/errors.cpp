#include "python/errors.h"

#include <atomic>
#include <cstring>
#include <string_view>

#include "python/py_text.h"

namespace brask::py {
namespace {

// Created on first use and kept for the life of the process. The first use
// may be on several threads at once (worker threads without an interpreter
// lock among them): each makes a type, the first one kept is the one, and
// the others are dropped before anything is raised with them, so that every
// `except` of it catches every failure.
std::atomic<PyObject*> g_internal_failure_type{nullptr};

// acquire: pairs with the publishing exchange below.
PyObject* created_type() noexcept {
  return g_internal_failure_type.load(std::memory_order_acquire);
}

PyObject* internal_failure_type() noexcept {
  if (PyObject* type = created_type()) return type;
  PyObject* made = PyErr_NewExceptionWithDoc(
      "brask_queue.InternalFailure",
      "A failure inside brask_queue itself (not in the caller's code or data).",
      PyExc_BaseException, nullptr);
  if (made == nullptr) return nullptr;  // that error stays set
  PyObject* expected = nullptr;
  if (!g_internal_failure_type.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                                       std::memory_order_acquire)) {
    Py_DECREF(made);
    return expected;
  }
  return made;
}

}  // namespace

PyObject* internal_failure_type_if_created() noexcept { return created_type(); }

bool pending_is_internal_failure() noexcept {
  PyObject* type = created_type();
  return type != nullptr && PyErr_ExceptionMatches(type);
}

void raise_internal_failure(const char* message) noexcept {
  PyObject* type = internal_failure_type();
  if (type == nullptr) return;
  raise_text(type, std::string_view(message, std::strlen(message)));
}

PyObject* raise_status(const engine::Status& status) noexcept {
  if (status.is_interrupted()) {
    if (!PyErr_Occurred()) raise_internal_failure("wait interrupted without an exception");
    return nullptr;
  }
  return raise_text(PyExc_TypeError, status.message());
}

}  // namespace brask::py
