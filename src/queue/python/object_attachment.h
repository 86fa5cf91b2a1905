// A Python object riding on an item or a result record, through the engine,
// which only moves and drops it.
//
// The item or record may be dropped on a worker thread (a send into a closed
// result channel, a draining worker), by a close on a Python thread, or with
// its channel by whichever thread lets that go last: the reference is
// released wherever that happens (held_ref.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "engine/async_queue.h"
#include "python/held_ref.h"
#include "python/py_ref.h"

namespace brask::py {

class ObjectAttachment final : public engine::Attachment {
 public:
  explicit ObjectAttachment(Ref obj) noexcept : obj_(std::move(obj)) {}
  // Hands the reference over; call with the interpreter lock held.
  Ref take() noexcept { return obj_.take(); }

 private:
  HeldRef obj_;
};

// The object that `attachment` carries, taken out of it (which then holds
// nothing), or an empty Ref if it carries none. Call with the interpreter
// lock held.
inline Ref take_attached_object(engine::Attachment* attachment) noexcept {
  auto* attached = dynamic_cast<ObjectAttachment*>(attachment);
  return attached != nullptr ? attached->take() : Ref();
}

}  // namespace brask::py
