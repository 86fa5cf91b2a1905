// Linked only into the portable build (the zig toolchain), whose C++ runtime
// is LLVM's libc++abi, linked statically, on top of the system's libgcc_s
// unwinder.
//
// A worker thread that asks for the interpreter lock while the interpreter
// finalises is ended by pthread_exit, which unwinds the thread with a forced
// unwind: a foreign exception that the worker's catch (...) handlers see and
// pass on with `throw;`. libc++abi rethrows every foreign exception with
// _Unwind_RaiseException, which starts a new search for a handler, finds
// none, and so calls std::terminate: the process aborts instead of exiting.
// The GNU runtime rethrows with _Unwind_Resume_or_Rethrow, which goes on with
// the forced unwind; the link wraps __cxa_rethrow (-Wl,--wrap) to do the same.
//
// __cxa_begin_catch is wrapped too, only to remember which foreign exception
// this thread caught: libc++abi keeps no pointer to it that its public
// interface returns.

#include <cxxabi.h>
#include <unwind.h>

#include <cstdint>
#include <cstdlib>

namespace {

// The per-thread exception state that the C++ ABI defines: its first member
// is the stack of caught exceptions.
struct EhGlobals {
  void* caught_exceptions;
  unsigned int uncaught_exceptions;
};

// The vendor and language of libc++abi's own exceptions ("CLNGC++"); the last
// byte tells a primary from a dependent exception.
constexpr std::uint64_t kCxxClass = 0x434C4E47432B2B00;
constexpr std::uint64_t kVendorAndLanguage = 0xFFFFFFFFFFFFFF00;

thread_local _Unwind_Exception* t_caught_foreign = nullptr;

}  // namespace

extern "C" {

EhGlobals* __cxa_get_globals();
void* __real___cxa_begin_catch(void* exception) noexcept;
[[noreturn]] void __real___cxa_rethrow();

void* __wrap___cxa_begin_catch(void* exception) noexcept {
  auto* header = static_cast<_Unwind_Exception*>(exception);
  if ((header->exception_class & kVendorAndLanguage) != kCxxClass) t_caught_foreign = header;
  return __real___cxa_begin_catch(exception);
}

[[noreturn]] void __wrap___cxa_rethrow() {
  EhGlobals* globals = __cxa_get_globals();
  // A foreign exception is the only one caught while it is handled (libc++abi
  // terminates on any other), and the current exception type of none.
  if (globals->caught_exceptions != nullptr && abi::__cxa_current_exception_type() == nullptr &&
      t_caught_foreign != nullptr) {
    _Unwind_Exception* foreign = t_caught_foreign;
    t_caught_foreign = nullptr;
    // As libc++abi does for a foreign rethrow: the handler's end then leaves
    // the exception alone.
    globals->caught_exceptions = nullptr;
    _Unwind_Resume_or_Rethrow(foreign);
    std::abort();  // the unwinder found no frame to go on to
  }
  __real___cxa_rethrow();
}

}  // extern "C"
