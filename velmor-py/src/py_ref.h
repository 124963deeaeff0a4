#pragma once
// PyRef: the one owned reference to a Python object.
//
// How to use: a C-API call that returns a new reference is wrapped with
// PyRef::steal (or PyRef::checked, which turns NULL into PyRaised); a borrowed
// pointer that must outlive its lender is kept with PyRef::borrow. Hand the
// reference back to CPython with release(). Borrowed PyObject* stay function
// parameters and are never stored.
//
// Not thread-safe: use and destroy only with the interpreter lock held.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "py_error.h"

namespace velmor::py {

class PyRef {
 public:
  PyRef() = default;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef(std::move(other)).swap(*this);
    return *this;
  }
  // Once the interpreter shuts down, CPython ends a daemon thread that waits
  // for the lock by unwinding it through our frames, without the lock. The
  // references it drops as it unwinds are left to the ending process: a
  // reference count touched without the lock is not.
  ~PyRef() {
    if (obj_ != nullptr && (!_Py_IsFinalizing() || PyGILState_Check())) Py_DECREF(obj_);
  }

  // Takes over a new reference (may be NULL).
  static PyRef steal(PyObject* obj) { return PyRef(obj); }
  // Adds a reference to a borrowed object (may be NULL).
  static PyRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return PyRef(obj);
  }
  // Takes over the result of a C-API call: NULL means the call set an error.
  static PyResult<PyRef> checked(PyObject* obj) {
    if (obj == nullptr) return error_already_set();
    return PyRef(obj);
  }

  PyObject* get() const { return obj_; }
  // Gives the reference back to the caller, leaving this one empty.
  [[nodiscard]] PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }
  void swap(PyRef& other) noexcept { std::swap(obj_, other.obj_); }

 private:
  explicit PyRef(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

}  // namespace velmor::py
