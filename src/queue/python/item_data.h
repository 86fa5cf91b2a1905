// How a pushed item's data travels to its worker.
//
// push copies the item's bytes out of the caller's object. A small item is
// copied into the item itself (engine::Bytes); a large one is copied once
// into a new bytes object that rides with the item (object_attachment.h) and
// that the worker hands to the callable as it is. The callable gets a bytes
// object of its own either way, that nobody else holds. The difference is
// where the copy of a large item runs: at the push, where it ran anyway,
// instead of a second time in the worker with the interpreter lock held,
// where it kept workers whose calls release the lock (hashing, compression)
// from running side by side.
//
// That copy is made with the interpreter lock released: the new bytes object
// is allocated with the lock held, but nobody else can see it until the push
// sends it, and the caller's bytes cannot change, so the copy itself needs
// no lock. A copy of that size costs tens to hundreds of microseconds (most
// of it the faults of fresh pages), which with the lock held kept every
// worker waiting through a run of pushes.
//
// A WorkQueue's submit makes no copy of a large bytes object at all: the
// object itself rides with the item (LargeItem::share_exact_bytes).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <memory>

#include "engine/async_queue.h"
#include "engine/relay.h"

namespace brask::py {

// Items of at least this many bytes ride as bytes objects. Below it the copy
// in the worker costs less than a microsecond, and an item in the engine's
// own form needs no interpreter lock wherever it is dropped.
inline constexpr std::size_t kCarriedItemBytes = 16 * 1024;

// What a large item's push does with the caller's object.
enum class LargeItem {
  // Copies it: the callable gets a bytes object that nobody else holds
  // (PyAsyncQueue.push).
  copy,
  // Hands the caller's own object on when it is exactly a bytes object,
  // as ThreadPoolExecutor hands on its arguments (WorkQueue.submit, and the
  // maps). Its bytes cannot change, so the callable sees what was submitted
  // either way; the copy cost the submitting thread 100-230 us of CPU per
  // 256 KiB item (a sixth of a sha256 of it here), taken from the cores of
  // the workers, which a map of large items keeps busy. A subclass is still
  // copied: it may carry state of its own.
  share_exact_bytes,
};

// As convert_bytes (convert.h), into the item's `data`, or for a large item
// into `*carried`; false with the exception set. `relay`, when given, is the
// queue's (engine/relay.h): it learns that the caller gives the lock up for
// a large item's copy, so that the workers need not wait for the end of the
// caller's run.
bool convert_item_data(PyObject* obj, const char* name, engine::Bytes* data,
                       std::unique_ptr<engine::Attachment>* carried, engine::Relay* relay,
                       LargeItem large = LargeItem::copy);

}  // namespace brask::py
