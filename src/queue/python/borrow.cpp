#include "python/borrow.h"

namespace brask::py {

bool Borrow::shared(std::atomic<std::int64_t>& state) noexcept {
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

void Borrow::release() noexcept {
  if (state_ == nullptr) return;
  if (exclusive_) {
    state_->store(0, std::memory_order_release);
  } else {
    state_->fetch_sub(1, std::memory_order_release);
  }
  state_ = nullptr;
}

}  // namespace brask::py
