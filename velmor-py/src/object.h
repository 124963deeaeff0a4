#pragma once
// Object<T>: the Python object of one of the module's classes, a thin shell
// around a C++ value with its borrow flag.
//
// How to use: a class file picks its value type T and puts
//   {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<T>)}
// in its slots, with basicsize sizeof(Object<T>). Objects are made with
// new_object<T>(type, value) (tp_new or any factory); arguments are taken with
// downcast<T>(obj, type, "PyName"), and the value is read or changed under
// obj->flag.shared() / obj->flag.exclusive() (borrow.h). Setters start with
// refuse_delete(value). The objects are not tracked by the cyclic garbage
// collector: a value must hold no Python references that could form a cycle.
//
// Not thread-safe: call with the interpreter lock held.

#include <new>
#include <string_view>
#include <utility>

#include "borrow.h"
#include "messages.h"
#include "py_error.h"
#include "py_ref.h"

namespace velmor::py {

template <class T>
struct Object {
  PyObject ob_base;
  BorrowFlag flag;
  T value;
};

template <class T>
Object<T>* as_object(PyObject* obj) {
  return reinterpret_cast<Object<T>*>(obj);
}

// A new object of `type` holding `value`.
template <class T>
PyResult<PyRef> new_object(PyTypeObject* type, T value) {
  PyObject* raw = type->tp_alloc(type, 0);
  if (raw == nullptr) return error_already_set();
  auto* obj = as_object<T>(raw);
  new (&obj->flag) BorrowFlag();
  try {
    new (&obj->value) T(std::move(value));
  } catch (...) {
    obj->flag.~BorrowFlag();
    type->tp_free(raw);
    Py_DECREF(type);
    throw;
  }
  return PyRef::steal(raw);
}

template <class T>
void dealloc_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* obj = as_object<T>(self);
  obj->value.~T();
  obj->flag.~BorrowFlag();
  type->tp_free(self);
  Py_DECREF(type);  // heap-type instances own a reference to their type
}

// `obj` as an Object<T> when it is an instance of `type`; else the TypeError
// "'{type}' object is not an instance of '{expected}'".
template <class T>
PyResult<Object<T>*> downcast(PyObject* obj, PyTypeObject* type, std::string_view expected) {
  if (!PyObject_TypeCheck(obj, type)) return set_not_instance(obj, expected);
  return as_object<T>(obj);
}

// A copy of the value, taken under a shared borrow.
template <class T>
PyResult<T> copy_value(Object<T>* obj) {
  auto reading = obj->flag.shared();
  if (!reading) return Unexpected(reading.error());
  return T(obj->value);
}

// Setters receive NULL when Python deletes the attribute.
inline PyResult<void> refuse_delete(PyObject* value) {
  if (value == nullptr) return set_error(PyExc_AttributeError, messages::kNoDeleter);
  return {};
}

}  // namespace velmor::py
