#include "python/py_values.h"

#include <atomic>
#include <new>
#include <string>
#include <utility>

#include "python/borrow.h"
#include "python/boundary.h"
#include "python/convert.h"
#include "python/py_ref.h"
#include "python/py_text.h"

namespace brask::py {
namespace {

template <class Record>
struct ValueObject {
  PyObject_HEAD
  Record record;
  // Nothing takes an exclusive borrow of a value object; the state exists so
  // that every entry follows the same protocol as the queue's.
  std::atomic<std::int64_t> borrow;
};

using StatsObject = ValueObject<engine::QueueStats>;
using ResultObject = ValueObject<engine::ProcessedResult>;

PyTypeObject* g_stats_type = nullptr;
PyTypeObject* g_result_type = nullptr;

template <class Record>
void value_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<ValueObject<Record>*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  o->record.~Record();
  o->borrow.~atomic();
  auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  tp_free(self);
  Py_DECREF(tp);
}

template <class Record>
PyObject* wrap(PyTypeObject* type, Record&& record) {
  if (type == nullptr) return nullptr;
  auto tp_alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = tp_alloc(type, 0);
  if (self == nullptr) return nullptr;  // the record is dropped by the caller's frame
  auto* o = reinterpret_cast<ValueObject<std::decay_t<Record>>*>(self);
  ::new (&o->record) std::decay_t<Record>(std::forward<Record>(record));
  ::new (&o->borrow) std::atomic<std::int64_t>(0);
  return self;
}

// Entry for every getter, is_error and repr: type check, shared borrow,
// and the C++ boundary.
template <class Record, class Fn>
PyObject* enter_value(PyObject* self, PyTypeObject* type, const char* wanted, Fn&& fn) {
  return guarded_call([&]() -> PyObject* {
    if (!check_instance(self, type, wanted)) return nullptr;
    auto* o = reinterpret_cast<ValueObject<Record>*>(self);
    Borrow b;
    if (!b.shared(o->borrow)) return nullptr;
    return fn(o->record);
  });
}

// ---- PyQueueStats --------------------------------------------------------------

template <std::uint64_t engine::QueueStats::*Field>
PyObject* stats_get(PyObject* self, void*) {
  return enter_value<engine::QueueStats>(
      self, g_stats_type, "PyQueueStats",
      [](const engine::QueueStats& s) { return PyLong_FromUnsignedLongLong(s.*Field); });
}

PyObject* stats_repr(PyObject* self) {
  return enter_value<engine::QueueStats>(
      self, g_stats_type, "PyQueueStats", [](const engine::QueueStats& s) {
        std::string r = "QueueStats(total_pushed=" + std::to_string(s.total_pushed) +
                        ", total_processed=" + std::to_string(s.total_processed) +
                        ", total_errors=" + std::to_string(s.total_errors) +
                        ", active_workers=" + std::to_string(s.active_workers) + ")";
        return new_str(r);
      });
}

PyGetSetDef g_stats_getset[] = {
    {"total_pushed", stats_get<&engine::QueueStats::total_pushed>, nullptr, "", nullptr},
    {"total_processed", stats_get<&engine::QueueStats::total_processed>, nullptr, "", nullptr},
    {"total_errors", stats_get<&engine::QueueStats::total_errors>, nullptr, "", nullptr},
    {"active_workers", stats_get<&engine::QueueStats::active_workers>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_stats_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python wrapper for QueueStats")},
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc<engine::QueueStats>)},
    {Py_tp_repr, reinterpret_cast<void*>(stats_repr)},
    {Py_tp_getset, g_stats_getset},
    {0, nullptr},
};

PyType_Spec g_stats_spec = {
    "brask_queue._brask_queue.PyQueueStats",
    static_cast<int>(sizeof(StatsObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    g_stats_slots,
};

// ---- PyProcessedResult ------------------------------------------------------------

PyObject* result_id(PyObject* self, void*) {
  return enter_value<engine::ProcessedResult>(
      self, g_result_type, "PyProcessedResult",
      [](const engine::ProcessedResult& r) { return PyLong_FromUnsignedLongLong(r.id); });
}

PyObject* result_result(PyObject* self, void*) {
  return enter_value<engine::ProcessedResult>(
      self, g_result_type, "PyProcessedResult", [](const engine::ProcessedResult& r) {
        return PyBytes_FromStringAndSize(r.result.data(), static_cast<Py_ssize_t>(r.result.size()));
      });
}

PyObject* result_error(PyObject* self, void*) {
  return enter_value<engine::ProcessedResult>(
      self, g_result_type, "PyProcessedResult",
      [](const engine::ProcessedResult& r) { return r.error ? new_str(*r.error) : new_none(); });
}

PyObject* result_is_error(PyObject* self, PyObject*) {
  return enter_value<engine::ProcessedResult>(
      self, g_result_type, "PyProcessedResult",
      [](const engine::ProcessedResult& r) { return PyBool_FromLong(r.error.has_value()); });
}

PyObject* result_repr(PyObject* self) {
  return enter_value<engine::ProcessedResult>(
      self, g_result_type, "PyProcessedResult", [](const engine::ProcessedResult& r) {
        return new_str(describe_result("ProcessedResult", r));
      });
}

PyGetSetDef g_result_getset[] = {
    {"id", result_id, nullptr, "Item ID that was processed", nullptr},
    {"result", result_result, nullptr, "Result data (empty if error occurred)", nullptr},
    {"error", result_error, nullptr, "Error message if one occurred", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_result_methods[] = {
    {"is_error", result_is_error, METH_NOARGS,
     "is_error($self)\n--\n\nCheck if result represents an error"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_result_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python wrapper for ProcessedResult")},
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc<engine::ProcessedResult>)},
    {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
    {Py_tp_getset, g_result_getset},
    {Py_tp_methods, g_result_methods},
    {0, nullptr},
};

PyType_Spec g_result_spec = {
    "brask_queue._brask_queue.PyProcessedResult",
    static_cast<int>(sizeof(ResultObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    g_result_slots,
};

PyTypeObject* create_once(PyTypeObject** slot, PyType_Spec* spec) {
  if (*slot == nullptr) {
    *slot = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
  }
  return *slot;
}

}  // namespace

PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  Ref qualname =
      Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__"));
  if (!module || !qualname) return nullptr;
  PyErr_Format(PyExc_TypeError, "cannot create '%U.%U' instances", module.get(), qualname.get());
  return nullptr;
}

std::string describe_result(const char* name, const engine::ProcessedResult& r) {
  std::string s = std::string(name) + "(id=" + std::to_string(r.id);
  if (r.error) {
    s += ", error=" + *r.error + ")";
  } else {
    s += ", result=" + std::to_string(r.result.size()) + " bytes)";
  }
  return s;
}

PyTypeObject* queue_stats_type() { return create_once(&g_stats_type, &g_stats_spec); }
PyTypeObject* processed_result_type() { return create_once(&g_result_type, &g_result_spec); }

PyObject* wrap_stats(const engine::QueueStats& stats) {
  return wrap(queue_stats_type(), engine::QueueStats(stats));
}

PyObject* wrap_result(engine::ProcessedResult&& record) {
  engine::ProcessedResult owned = std::move(record);
  return wrap(processed_result_type(), std::move(owned));
}

}  // namespace brask::py
