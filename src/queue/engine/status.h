// Failure values of the engine.
//
// An operation that can fail in a way the caller is expected to handle
// returns a Status (or a Result<T>): success, an error message meant for the
// user, or "interrupted" (a wait hook asked to stop). Failures that the
// caller cannot handle -- a poisoned lock, a thread the OS refused to start,
// a ring that cannot exist in this address range -- are thrown as
// InternalError and caught at the edge of the engine (the binding boundary,
// or the top of a worker thread).
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace brask::engine {

// True inside a catch (...) handler that caught something other than a C++
// exception: in practice the forced unwind with which pthread_exit ends a
// thread (the interpreter does so to threads that want its lock while it
// finalises). Such an unwind must be rethrown and must reach the thread's
// start; this test avoids catching it by type, which binds a reference to an
// object that does not exist.
inline bool caught_forced_unwind() noexcept { return !std::current_exception(); }

class InternalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The outcomes of a wait that a caller must tell apart without reading text:
//   timeout      the deadline passed; nothing was sent or received;
//   closed       a send into a queue that was closed;
//   drained      a receive from a closed queue that has nothing left to give
//                and never will;
//   no_worker    a receive from an open queue that no running worker can
//                ever answer. It carries its message and counts as an error,
//                so callers that know only errors raise it as one;
//   broken       a send or receive on a queue that a worker broke (its
//                thread could not be made ready, WorkerThreadHooks::
//                thread_start): nothing it holds will ever be handed on.
class Status {
 public:
  enum class Code : unsigned char {
    ok,
    error,
    interrupted,
    timeout,
    closed,
    drained,
    no_worker,
    broken
  };

  static Status ok() { return Status(Code::ok, {}); }
  static Status error(std::string message) { return Status(Code::error, std::move(message)); }
  static Status interrupted() { return Status(Code::interrupted, {}); }
  static Status timeout() { return Status(Code::timeout, {}); }
  static Status closed() { return Status(Code::closed, {}); }
  static Status drained() { return Status(Code::drained, {}); }
  static Status broken() { return Status(Code::broken, {}); }
  static Status no_worker(std::string message) {
    return Status(Code::no_worker, std::move(message));
  }

  bool is_ok() const noexcept { return code_ == Code::ok; }
  bool is_error() const noexcept { return code_ == Code::error || code_ == Code::no_worker; }
  bool is_interrupted() const noexcept { return code_ == Code::interrupted; }
  Code code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code_;
  std::string message_;
};

// A value or a failure Status; `value` is engaged exactly when status is ok.
template <class T>
struct Result {
  Status status = Status::ok();
  std::optional<T> value;

  static Result success(T v) { return Result{Status::ok(), std::move(v)}; }
  static Result failure(Status s) { return Result{std::move(s), std::nullopt}; }
  bool is_ok() const noexcept { return status.is_ok(); }
};

}  // namespace brask::engine
