#include "python/errors.h"

#include <cstring>
#include <string_view>

#include "python/py_text.h"

namespace brask::py {
namespace {
// Created on first use and kept for the life of the process.
PyObject* g_internal_failure_type = nullptr;
}  // namespace

PyObject* internal_failure_type_if_created() noexcept { return g_internal_failure_type; }

bool pending_is_internal_failure() noexcept {
  return g_internal_failure_type != nullptr && PyErr_ExceptionMatches(g_internal_failure_type);
}

void raise_internal_failure(const char* message) noexcept {
  if (g_internal_failure_type == nullptr) {
    g_internal_failure_type = PyErr_NewExceptionWithDoc(
        "brask_queue.InternalFailure",
        "A failure inside brask_queue itself (not in the caller's code or data).",
        PyExc_BaseException, nullptr);
    if (g_internal_failure_type == nullptr) return;  // that error stays set
  }
  raise_text(g_internal_failure_type, std::string_view(message, std::strlen(message)));
}

PyObject* raise_status(const engine::Status& status) noexcept {
  if (status.is_interrupted()) {
    if (!PyErr_Occurred()) raise_internal_failure("wait interrupted without an exception");
    return nullptr;
  }
  return raise_text(PyExc_TypeError, status.message());
}

}  // namespace brask::py
