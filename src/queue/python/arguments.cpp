/*
 * Matches the arguments of a Python call to the parameters of a Signature, whichever of two
 * calling conventions brought them. parse_arguments() fills one slot per parameter, positionals
 * first and keywords after, then looks for required slots still empty; a mismatch ends in
 * TypeError. A call that arrives as a flat array goes through fastcall_as_tuple() to get the tuple
 * and dict that parse_arguments() takes. The slots borrow from those two, so both must outlive the
 * use of the slots.
 */
#include "python/arguments.h"

#include <cstdlib>
#include <string>

#include "python/py_ref.h"
#include "python/py_text.h"

namespace brask::py {

namespace {

// Joins the names the way the interpreter's message does: 'a' and 'b' for two, 'a', 'b', and 'c'
// for three.
std::string quoted_list(const Signature& sig, const int* idx, int k) {
  std::string s;
  for (int i = 0; i < k; ++i) {
    if (i > 0) {
      if (k == 2) {
        s += " and ";
      } else {
        s += (i == k - 1) ? ", and " : ", ";
      }
    }
    s += "'";
    s += sig.names[idx[i]];
    s += "'";
  }
  return s;
}

}  // namespace

bool parse_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, Parsed& out) {
  for (int i = 0; i < sig.count; ++i) out[i] = nullptr;

  Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  if (npos < 0) return false;
  const int max_pos = sig.positional < 0 ? sig.count : sig.positional;
  if (npos > max_pos) {
    std::string msg = std::string(sig.full_name) + " takes ";
    // With 1 required and 3 allowed, four positionals read "takes from 1 to 3 positional arguments
    // but 4 were given".
    if (sig.required >= max_pos) {
      msg += std::to_string(max_pos);
    } else {
      msg += "from " + std::to_string(sig.required) + " to " + std::to_string(max_pos);
    }
    msg += " positional arguments but " + std::to_string(npos) + (npos == 1 ? " was" : " were") +
           " given";
    raise_text(PyExc_TypeError, msg);
    return false;
  }
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      int match = -1;
      if (PyUnicode_Check(key)) {
        for (int i = 0; i < sig.count; ++i) {
          if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
            match = i;
            break;
          }
        }
      }
      if (match < 0) {
        // Formatted by the interpreter: the name may hold characters (lone
        // surrogates) that have no UTF-8 form.
        Ref name = Ref::steal(PyObject_Str(key));
        if (!name) return false;
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.full_name,
                     name.get());
        return false;
      }
      // Filled already, by a positional: f(1, a=2) where a is the first parameter.
      if (out[match] != nullptr) {
        raise_text(PyExc_TypeError, std::string(sig.full_name) +
                                        " got multiple values for argument '" + sig.names[match] +
                                        "'");
        return false;
      }
      out[match] = value;
    }
  }

  int missing[kMaxParameters];
  int k = 0;
  // Runs after the keywords, since a required parameter may have been given by name.
  for (int i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) missing[k++] = i;
  }
  if (k > 0) {
    raise_text(PyExc_TypeError, std::string(sig.full_name) + " missing " + std::to_string(k) +
                                    " required positional " + (k == 1 ? "argument" : "arguments") +
                                    ": " + quoted_list(sig, missing, k));
    return false;
  }
  return true;
}

bool fastcall_methods() noexcept {
#if defined(Py_LIMITED_API)
  // "3.11.7 (main, ...)": Py_Version, the number, is only there from 3.11.
  static const bool has = [] {
    const char* v = Py_GetVersion();
    char* rest = nullptr;
    long major = std::strtol(v, &rest, 10);
    // Compared as numbers, not text, so that 3.9 sorts below 3.10: "3.11.7" gives 3, then 11 from
    // just past the dot.
    long minor = (rest != nullptr && *rest == '.') ? std::strtol(rest + 1, nullptr, 10) : 0;
    return major > 3 || (major == 3 && minor >= 10);
  }();
  return has;
#else
  return true;
#endif
}

bool fastcall_as_tuple(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** tuple,
                       PyObject** kwargs) {
  *tuple = nullptr;
  *kwargs = nullptr;
  Ref t = Ref::steal(PyTuple_New(nargs));
  if (!t) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    // The caller keeps its references in the array, so the tuple needs one of its own to steal.
    Py_INCREF(args[i]);
    PyTuple_SetItem(t.get(), i, args[i]);  // steals the new reference
  }
  Ref d;
  Py_ssize_t nkw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
  if (nkw > 0) {
    d = Ref::steal(PyDict_New());
    if (!d) return false;
    // Keyword values follow the positionals in the same array: with nargs 2, the first name's
    // value is args[2].
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      if (PyDict_SetItem(d.get(), PyTuple_GetItem(kwnames, i), args[nargs + i]) < 0) return false;
    }
  }
  *tuple = t.release();
  *kwargs = d.release();
  return true;
}

}  // namespace brask::py
