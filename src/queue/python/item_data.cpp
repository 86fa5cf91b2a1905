#include "python/item_data.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "python/convert.h"
#include "python/object_attachment.h"
#include "python/py_text.h"
#include "python/unlocked_wait.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace brask::py {
namespace {

#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older headers lack the name
#endif

// False once the kernel has refused MADV_POPULATE_WRITE (before Linux 5.14).
std::atomic<bool> g_can_populate{true};

// Faults in the pages of `dest` that the copy will land on first, in one
// call, when they are fresh. A buffer of this size is often fresh memory:
// the allocator maps blocks this large on their own, or grows its heap for
// them, and gives the pages back when they are freed. The copy would then
// fault each 4 KiB page in on its own, and on a virtual machine a fault
// costs microseconds: for 256 KiB, 190 us in one call against 305 us page
// by page (this project's measurement). Whether the pages are fresh is
// judged by the last one, where a grown heap's new pages are; asking costs
// about as much as copying 50 KiB, and populating pages that are already
// there as much as copying them, so neither is done for resident ones.
// Only the buffer's own whole pages are touched, and only as the copy will
// write them: nothing of the process's allocator or of other memory changes.
void fault_in_fresh_pages(char* dest, std::size_t n) noexcept {
  if (!g_can_populate.load(std::memory_order_relaxed)) return;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto begin = (reinterpret_cast<std::uintptr_t>(dest) + page - 1) & ~(page - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(dest) + n) & ~(page - 1);
  if (end <= begin || end - begin < 4 * page) return;
  unsigned char resident = 0;
  if (mincore(reinterpret_cast<void*>(end - page), page, &resident) != 0 || (resident & 1) != 0) {
    return;
  }
  if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) != 0 &&
      errno == EINVAL) {
    g_can_populate.store(false, std::memory_order_relaxed);
  }
}
#else
void fault_in_fresh_pages(char*, std::size_t) noexcept {}
#endif

// Copies `view` into `dest` with the interpreter lock released. Not
// noexcept: a thread that the exiting interpreter ends as it takes the lock
// back unwinds through here.
void copy_unlocked(char* dest, std::string_view view, engine::Relay* relay) {
  // Once the interpreter exits, a thread that gives the lock up may be ended
  // as it takes it back: the copy is then made with the lock held.
  if (interpreter_closing()) {
    std::memcpy(dest, view.data(), view.size());
    return;
  }
  // Not run_unlocked: that would make the caller poll for the workers to let
  // the lock go before it asks for it. A copy this long is no hand-over that
  // polling could speed up, and a worker that holds the lock then is busy
  // with an item that the caller need not wait for.
  if (relay != nullptr) relay->caller_released(relay_party());
  PyThreadState* ts = PyEval_SaveThread();
  fault_in_fresh_pages(dest, view.size());
  std::memcpy(dest, view.data(), view.size());
  PyEval_RestoreThread(ts);
}

}  // namespace

bool convert_item_data(PyObject* obj, const char* name, engine::Bytes* data,
                       std::unique_ptr<engine::Attachment>* carried, engine::Relay* relay,
                       LargeItem large) {
  if (!PyBytes_Check(obj)) return convert_bytes(obj, name, data);  // its TypeError
  std::string_view view;
  if (!bytes_view(obj, &view)) return false;
  if (view.size() < kCarriedItemBytes) {
    data->assign(view.data(), view.size());
    return true;
  }
  if (large == LargeItem::share_exact_bytes && PyBytes_CheckExact(obj)) {
    *carried = std::make_unique<ObjectAttachment>(Ref::borrow(obj));
    return true;
  }
  Ref copy = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(view.size())));
  if (!copy) return false;
  char* dest = PyBytes_AsString(copy.get());
  if (dest == nullptr) return false;
  // The caller's reference may be one that another thread can drop while
  // the lock is released (an item of a keyword dictionary): the copy holds
  // its own.
  Ref source = Ref::borrow(obj);
  copy_unlocked(dest, view, relay);
  *carried = std::make_unique<ObjectAttachment>(std::move(copy));
  return true;
}

}  // namespace brask::py
