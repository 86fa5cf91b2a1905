// Matching a call's positional and keyword arguments to a method's
// parameters, with the interpreter's own messages for a mismatch.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brask::py {

// The most parameters a signature may have: the parsed arguments, and the
// names of missing ones, live in fixed arrays of this size.
inline constexpr int kMaxParameters = 8;

struct Signature {
  const char* full_name;     // e.g. "PyAsyncQueue.push()"
  const char* const* names;  // parameter names, in order
  int count;                 // number of parameters
  int required;              // the first `required` have no default
  int positional;            // the first `positional` may be given by position
                             // (-1: all); the rest are keyword-only
};

// The only way to make a Signature: its count is that of `names`, and no
// more than kMaxParameters.
template <int N>
constexpr Signature signature(const char* full_name, const char* const (&names)[N], int required,
                              int positional = -1) {
  static_assert(N <= kMaxParameters, "parse_arguments() has room for kMaxParameters parameters");
  return Signature{full_name, names, N, required, positional};
}

// The parsed arguments of one call, by parameter (borrowed; nullptr for an
// optional parameter not given).
using Parsed = PyObject* [kMaxParameters];

// Matches args/kwargs against `sig` into out[0..count). Returns false with
// TypeError set.
bool parse_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, Parsed& out);

}  // namespace brask::py
