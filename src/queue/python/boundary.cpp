/*
 * Sorts the C++ exception being handled by rethrowing it, then sets the Python exception that
 * matches its type.
 */
#include "python/boundary.h"

#include <exception>
#include <new>

#include "python/errors.h"

namespace brask::py {

void raise_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    raise_internal_failure("unknown internal failure");
  }
}

}  // namespace brask::py
