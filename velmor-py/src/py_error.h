#pragma once
// Python errors as values.
//
// How to use: a helper that can fail returns PyResult<T>. On failure the Python
// error indicator is set and the helper returns one of the Unexpected values
// below (`return set_error(PyExc_ValueError, text);`, or
// `return error_already_set();` after a C-API call failed). Callers propagate
// with `if (!r) return std::unexpected(r.error());`; the entry guard turns the
// failure into NULL/-1 at the boundary.
//
// Not thread-safe: call with the interpreter lock held.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <string>
#include <string_view>

namespace velmor::py {

// "The Python error indicator is set."
struct PyRaised {};

template <class T>
using PyResult = std::expected<T, PyRaised>;
using Unexpected = std::unexpected<PyRaised>;

// Sets `type(text)` as the current error.
Unexpected set_error(PyObject* type, std::string_view text);
// For a C-API call that failed: the error is already set. Sets SystemError
// when, against the C API's promise, none is.
Unexpected error_already_set();
// Raises `type(text)` whose __cause__ (and __context__) is the error that is
// pending now; with none pending it is a plain set_error.
Unexpected set_error_from_pending(PyObject* type, std::string_view text);

// TypeError "'{type}' object is not an instance of '{expected}'" ("'None' is
// not an instance of '{expected}'" for None).
Unexpected set_not_instance(PyObject* obj, std::string_view expected);

// The argument error: a pending TypeError becomes a new TypeError
// "argument '{name}': {text}" carrying the original's cause; any other pending
// error is left as it is.
void remap_argument_error(std::string_view name);

// Wraps a conversion result with the argument error of parameter `name`.
template <class T>
PyResult<T> argument(std::string_view name, PyResult<T> result) {
  if (!result) remap_argument_error(name);
  return result;
}

// str(obj) as UTF-8, each byte that a lone surrogate leaves ill-formed
// replaced with U+FFFD; "<exception str() failed>" when str() fails (the
// failure is cleared).
std::string display_text(PyObject* obj);

}  // namespace velmor::py
