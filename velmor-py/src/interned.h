#pragma once
// Interned Python strings made once per process, for attribute, method and
// module names that the codec and the task call use on every call.
//
// How to use: `static PyObject* cell = nullptr;` next to the caller, then
// `auto name = interned(cell, "dumps");`. The cell keeps its string for the
// life of the process; a failed attempt (memory exhausted) leaves it empty,
// so the next call tries again.
//
// Not thread-safe: call with the interpreter lock held.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "py_error.h"

namespace velmor::py {

inline PyResult<PyObject*> interned(PyObject*& cell, const char* text) {
  if (cell == nullptr) {
    cell = PyUnicode_InternFromString(text);
    if (cell == nullptr) return error_already_set();
  }
  return cell;
}

}  // namespace velmor::py
