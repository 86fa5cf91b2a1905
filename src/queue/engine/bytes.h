// Bytes: the owned byte string of items and results.
//
// Most items are small, and every one crosses the queue twice (as an item
// and as a result). A string of up to kInline bytes lives inside the object
// itself, so a small item costs no allocation on its way through the queue;
// a longer one is allocated once. The standard string's own inline buffer
// holds 15 bytes, just short of a 16-byte item.
//
// Moves never allocate and never fail, so Bytes travels through the
// channels' rings like any other item. A moved-from Bytes is empty.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace brask::engine {

class Bytes {
 public:
  static constexpr std::size_t kInline = 24;

  Bytes() noexcept = default;
  Bytes(const char* p, std::size_t n) { assign(p, n); }
  Bytes(std::string_view s) : Bytes(s.data(), s.size()) {}    // NOLINT: implicit on purpose
  Bytes(const std::string& s) : Bytes(s.data(), s.size()) {}  // NOLINT
  Bytes(const char* s) : Bytes(std::string_view(s)) {}        // NOLINT

  Bytes(const Bytes& o) : Bytes(o.data(), o.size()) {}
  Bytes(Bytes&& o) noexcept { steal(o); }
  Bytes& operator=(const Bytes& o) {
    if (this != &o) assign(o.data(), o.size());
    return *this;
  }
  Bytes& operator=(Bytes&& o) noexcept {
    if (this != &o) {
      release();
      steal(o);
    }
    return *this;
  }
  ~Bytes() { release(); }

  // Replaces the content with a copy of [p, p + n). Throws std::bad_alloc.
  void assign(const char* p, std::size_t n) {
    char* dst = room_for(n);
    if (n != 0) std::memcpy(dst, p, n);
    size_ = n;
  }

  // Makes the content n bytes long, their values unspecified, and returns
  // where to write them. Throws std::bad_alloc.
  char* resize_for_overwrite(std::size_t n) {
    char* dst = room_for(n);
    size_ = n;
    return dst;
  }

  void push_back(char c) {
    std::size_t n = size_;
    if (n < kInline) {
      inline_[n] = c;
    } else if (n == kInline || n == heap_.capacity) {
      // Out of room: move to a heap buffer of twice the size.
      std::size_t cap = 2 * n;
      char* p = static_cast<char*>(std::malloc(cap));
      if (p == nullptr) throw std::bad_alloc();
      std::memcpy(p, data(), n);
      p[n] = c;
      release();
      heap_ = {p, cap};
    } else {
      heap_.ptr[n] = c;
    }
    size_ = n + 1;
  }

  void clear() noexcept {
    release();
    size_ = 0;
  }

  const char* data() const noexcept { return on_heap() ? heap_.ptr : inline_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data(), size_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const Bytes& a, const Bytes& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::ostream& operator<<(std::ostream& os, const Bytes& b) { return os << b.view(); }

 private:
  // The content is on the heap exactly when it is longer than kInline.
  bool on_heap() const noexcept { return size_ > kInline; }
  std::size_t capacity() const noexcept { return on_heap() ? heap_.capacity : kInline; }
  char* mutable_data() noexcept { return on_heap() ? heap_.ptr : inline_; }

  // Storage for n bytes, keeping none of the old content; size_ is left to
  // the caller, which sets it to n.
  char* room_for(std::size_t n) {
    if (n <= kInline) {
      release();
      return inline_;
    }
    if (on_heap() && n <= heap_.capacity) return heap_.ptr;
    char* p = static_cast<char*>(std::malloc(n));
    if (p == nullptr) throw std::bad_alloc();
    release();
    heap_ = {p, n};
    return p;
  }

  void release() noexcept {
    if (on_heap()) std::free(heap_.ptr);
  }

  void steal(Bytes& o) noexcept {
    size_ = o.size_;
    std::memcpy(static_cast<void*>(&inline_), static_cast<const void*>(&o.inline_), kInline);
    o.size_ = 0;
  }

  struct Heap {
    char* ptr;
    std::size_t capacity;
  };

  std::size_t size_ = 0;
  union {
    char inline_[kInline];
    Heap heap_;
  };
};

static_assert(sizeof(Bytes) == sizeof(std::size_t) + Bytes::kInline);

}  // namespace brask::engine
