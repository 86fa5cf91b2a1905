#include "python/py_values.h"

#include <atomic>
#include <new>
#include <string>
#include <utility>

#include "python/borrow.h"
#include "python/boundary.h"
#include "python/convert.h"
#include "python/py_class.h"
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

// Instances of one class freed lately, their memory kept for the next ones.
// A consumer that takes results one by one frees each before it takes the
// next, so a few kept blocks spare it an allocation and a free per result,
// which measured about a fifth of what taking a small result costs. Used
// only with the interpreter lock held (every allocation and deallocation of
// a Python object is); the blocks live as long as the classes, for the
// process's life.
class InstancePool {
 public:
  // A bare instance of `type`, as alloc_instance makes one (its C++ members
  // not constructed yet); nullptr with the exception set.
  PyObject* take(PyTypeObject* type) {
    if (count_ == 0) return alloc_instance(type);
    // Sets the class and the reference count, and takes the reference to the
    // class that each instance of a heap type holds.
    return PyObject_Init(kept_[--count_], type);
  }
  // An instance whose C++ members are destroyed: kept, or freed if the pool
  // is full.
  void give_back(PyObject* self) {
    if (count_ == kKeep) {
      free_instance(self);
      return;
    }
    kept_[count_++] = self;
    Py_DECREF(Py_TYPE(self));  // as free_instance does: the instance is gone
  }

 private:
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer every instance is freed, so that a use of a
  // freed one is caught rather than served by a kept block.
  static constexpr int kKeep = 0;
#else
  static constexpr int kKeep = 16;
#endif
  PyObject* kept_[kKeep > 0 ? kKeep : 1] = {};
  int count_ = 0;
};

// One pool per record type: a block is reused only for the class it was
// allocated for, whose size it has.
template <class Record>
InstancePool& pool_of() {
  static InstancePool pool;
  return pool;
}

template <class Record>
void value_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<ValueObject<Record>*>(self);
  o->record.~Record();
  o->borrow.~atomic();
  pool_of<Record>().give_back(self);
}

template <class Record>
PyObject* wrap(PyTypeObject* type, Record&& record) {
  if (type == nullptr) return nullptr;
  PyObject* self = pool_of<std::decay_t<Record>>().take(type);
  if (self == nullptr) return nullptr;  // the record is dropped by the caller's frame
  auto* o = reinterpret_cast<ValueObject<std::decay_t<Record>>*>(self);
  ::new (&o->record) std::decay_t<Record>(std::forward<Record>(record));
  ::new (&o->borrow) std::atomic<std::int64_t>(0);
  return self;
}

// The class of a value object: made only by a queue, and read-only.
template <class Record>
constexpr ClassSpec value_class(const char* name, const char* doc, reprfunc repr,
                                PyGetSetDef* getset, PyMethodDef* methods) {
  return {name,
          static_cast<int>(sizeof(ValueObject<Record>)),
          Py_TPFLAGS_DEFAULT,
          doc,
          refuse_new,
          value_dealloc<Record>,
          repr,
          getset,
          methods};
}

// Admission of every getter, is_error and repr: type check, shared borrow,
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

constexpr ClassSpec kStatsClass = value_class<engine::QueueStats>(
    "brask_queue._brask_queue.PyQueueStats", "Python wrapper for QueueStats", stats_repr,
    g_stats_getset, nullptr);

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

constexpr const char* kIsErrorDoc = "is_error($self)\n--\n\nCheck if result represents an error";

PyObject* result_repr(PyObject* self) {
  return enter_value<engine::ProcessedResult>(
      self, g_result_type, "PyProcessedResult", [](const engine::ProcessedResult& r) {
        return new_str(describe_result("ProcessedResult", r));
      });
}

PyMethodDef g_result_methods[] = {
    {"is_error", result_is_error, METH_NOARGS, kIsErrorDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_result_getset[] = {
    {"id", result_id, nullptr, "Item ID that was processed", nullptr},
    {"result", result_result, nullptr, "Result data (empty if error occurred)", nullptr},
    {"error", result_error, nullptr, "Error message if one occurred", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr ClassSpec kResultClass = value_class<engine::ProcessedResult>(
    "brask_queue._brask_queue.PyProcessedResult", "Python wrapper for ProcessedResult", result_repr,
    g_result_getset, g_result_methods);

}  // namespace

std::string describe_result(const char* name, const engine::ProcessedResult& r) {
  std::string s = std::string(name) + "(id=" + std::to_string(r.id);
  if (r.error) {
    s += ", error=" + *r.error + ")";
  } else {
    s += ", result=" + std::to_string(r.result.size()) + " bytes)";
  }
  return s;
}

PyTypeObject* queue_stats_type() { return class_once(&g_stats_type, kStatsClass); }
PyTypeObject* processed_result_type() { return class_once(&g_result_type, kResultClass); }

PyObject* wrap_stats(const engine::QueueStats& stats) {
  return wrap(queue_stats_type(), engine::QueueStats(stats));
}

PyObject* wrap_result(engine::ProcessedResult&& record) {
  // Moved once, into the instance; on failure the caller's record is
  // dropped with the caller's frame.
  return wrap(processed_result_type(), std::move(record));
}

}  // namespace brask::py
