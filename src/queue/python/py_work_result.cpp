/*
 * Wraps one finished queue item as a read-only Python object. wrap_work_result() moves the
 * engine's record and the worker's exception into a newly allocated instance, and the getters then
 * build Python values from that record on each read. Access from Python goes through
 * with_result(), which checks the instance before its memory is read as a ResultObject.
 * Deallocation undoes by hand what the wrapping built by hand.
 */
#include "python/py_work_result.h"

#include <new>
#include <string>
#include <utility>

#include "python/adapter.h"
#include "python/boundary.h"
#include "python/convert.h"
#include "python/py_class.h"
#include "python/py_ref.h"
#include "python/py_text.h"
#include "python/py_values.h"

namespace brask::py {
namespace {

ClassSlot g_result_type;

struct ResultObject {
  PyObject_HEAD
  engine::ProcessedResult record;
  PyObject* exception;  // owned; nullptr when the item did not fail
};

void result_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<ResultObject*>(self);
  // Taken out of the field first and dropped only after the record is destroyed: releasing an
  // exception can free its traceback and frames, and so run arbitrary Python code.
  Ref exception = Ref::steal(std::exchange(o->exception, nullptr));
  // The record was built with placement new in wrap_work_result(), so nothing else runs its
  // destructor.
  o->record.~ProcessedResult();
  exception.reset();
  free_instance(self);
}

template <class Fn>
PyObject* with_result(PyObject* self, Fn&& fn) {
  return guarded_call([&]() -> PyObject* {
    // Must come before the cast, which itself checks nothing.
    if (!check_instance(self, g_result_type, "Result")) return nullptr;
    return fn(*reinterpret_cast<ResultObject*>(self));
  });
}

PyObject* result_id(PyObject* self, void*) {
  return with_result(self,
                     [](ResultObject& o) { return PyLong_FromUnsignedLongLong(o.record.id); });
}

PyObject* result_result(PyObject* self, void*) {
  return with_result(self, [](ResultObject& o) {
    // Copies the record's bytes into a new object on each read; an empty result gives b"".
    return PyBytes_FromStringAndSize(o.record.result.data(),
                                     static_cast<Py_ssize_t>(o.record.result.size()));
  });
}

PyObject* result_error(PyObject* self, void*) {
  return with_result(
      self, [](ResultObject& o) { return o.record.error ? new_str(*o.record.error) : new_none(); });
}

PyObject* result_exception(PyObject* self, void*) {
  return with_result(self, [](ResultObject& o) {
    PyObject* e = o.exception != nullptr ? o.exception : Py_None;
    // The getter hands out a new reference, for None as well, while the instance keeps its own.
    Py_INCREF(e);
    return e;
  });
}

PyObject* result_is_error(PyObject* self, PyObject*) {
  // Decided by the error text alone: an error without an attached exception still gives True, with
  // `exception` reading None.
  return with_result(self,
                     [](ResultObject& o) { return PyBool_FromLong(o.record.error.has_value()); });
}

PyObject* result_repr(PyObject* self) {
  return with_result(self,
                     [](ResultObject& o) { return new_str(describe_result("Result", o.record)); });
}

PyGetSetDef g_result_getset[] = {
    {"id", result_id, nullptr, "The id that submit() gave the item", nullptr},
    {"result", result_result, nullptr, "What the worker returned, as bytes (empty on failure)",
     nullptr},
    {"error", result_error, nullptr, "The failure's text, or None", nullptr},
    {"exception", result_exception, nullptr,
     "The exception the worker raised (with its __traceback__), or None", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_result_methods[] = {
    {"is_error", result_is_error, METH_NOARGS,
     "is_error($self)\n--\n\nTrue when processing the item failed"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr ClassSpec kResultClass = {"brask_queue._workqueue.Result",
                                    static_cast<int>(sizeof(ResultObject)),
                                    Py_TPFLAGS_DEFAULT,
                                    "The outcome of one submitted item",
                                    refuse_new,
                                    result_dealloc,
                                    result_repr,
                                    g_result_getset,
                                    g_result_methods};

}  // namespace

PyTypeObject* work_result_type() { return class_once(&g_result_type, kResultClass); }

PyObject* wrap_work_result(engine::ProcessedResult&& record) {
  engine::ProcessedResult owned = std::move(record);
  // Taken before anything can fail, so that the early returns below release it through the Ref.
  Ref exception = take_attached_exception(owned);
  PyTypeObject* type = work_result_type();
  if (type == nullptr) return nullptr;
  PyObject* self = alloc_instance(type);
  if (self == nullptr) return nullptr;
  // No exit may come between the allocation and the next two statements, since result_dealloc()
  // destroys the record and reads the exception field unconditionally.
  auto* o = reinterpret_cast<ResultObject*>(self);
  ::new (&o->record) engine::ProcessedResult(std::move(owned));
  o->exception = exception.release();
  return self;
}

}  // namespace brask::py
