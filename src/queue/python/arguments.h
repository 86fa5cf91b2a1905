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

// ---- the vectorcall convention of methods ------------------------------------------

// METH_FASTCALL, which the 3.8 stable headers do not name. A method of that
// kind receives its arguments as the caller's own array, where one of
// METH_VARARGS receives them in a tuple that the interpreter builds and
// frees on every call: for a method called once per item, that tuple was a
// good part of what the call cost.
inline constexpr int kMethFastcall = 0x0080;

// Whether the running interpreter takes METH_FASTCALL methods from this
// build: every interpreter that has it in its stable ABI (3.10 on), and every
// interpreter a build without the limited API is made for. Asked once.
bool fastcall_methods() noexcept;

// The arguments of a METH_FASTCALL | METH_KEYWORDS call as a tuple and a dict
// (nullptr for none), for the path that matches them by parse_arguments().
// False with the exception set.
bool fastcall_as_tuple(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** tuple,
                       PyObject** kwargs);

}  // namespace brask::py
