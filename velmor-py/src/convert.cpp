/*
 * Implements the conversions between Python objects and C++ values: readers that leave the Python
 * error set on failure, and builders that return new references.
 */
#include "convert.h"

#include <climits>

#include "messages.h"

namespace velmor::py {

PyResult<std::string> to_string(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return set_not_instance(obj, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
  if (text == nullptr) return error_already_set();
  return std::string(text, static_cast<std::size_t>(size));
}

PyResult<double> to_f64(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  // -1.0 is also a valid value, so only -1.0 together with a pending error counts as a failure.
  double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) return error_already_set();
  return value;
}

PyResult<std::uint32_t> to_u32(PyObject* obj) {
  // Beyond a C long this call raises its own OverflowError, so only values that fit reach the
  // range check below; for example, -1 then fails as below zero.
  long value = PyLong_AsLong(obj);
  if (value == -1 && PyErr_Occurred()) return error_already_set();
  if (value < 0 || static_cast<unsigned long>(value) > UINT32_MAX) {
    return set_error(PyExc_OverflowError, messages::kOutOfRangeIntegral);
  }
  return static_cast<std::uint32_t>(value);
}

PyResult<core::Duration> seconds_to_duration(double seconds, std::string_view refusal) {
  auto duration = core::Duration::from_secs_f64(seconds);
  if (!duration) return set_error(PyExc_ValueError, refusal);
  return *duration;
}

PyResult<void> check_list_like(PyObject* obj) {
  if (PyUnicode_Check(obj)) return set_error(PyExc_TypeError, messages::kStrIsNotAList);
  if (!PySequence_Check(obj)) return set_not_instance(obj, "Sequence");
  return {};
}

std::size_t size_hint(PyObject* obj) {
  Py_ssize_t size = PyObject_Size(obj);
  if (size < 0) {
    // The error must be cleared, since to_list checks PyErr_Occurred after iterating and would
    // otherwise report it; the reserve then just asks for nothing.
    PyErr_Clear();
    return 0;
  }
  return static_cast<std::size_t>(size);
}

PyResult<PyRef> py_str(std::string_view text) {
  return PyRef::checked(
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyResult<PyRef> py_float(double value) { return PyRef::checked(PyFloat_FromDouble(value)); }

PyResult<PyRef> py_int(std::uint64_t value) {
  return PyRef::checked(PyLong_FromUnsignedLongLong(value));
}

PyRef py_none() { return PyRef::borrow(Py_None); }

PyResult<PyRef> py_str_list(const std::vector<std::string>& items) {
  auto list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto item = py_str(items[i]);
    if (!item) return Unexpected(item.error());
    // SET_ITEM takes over the reference, so the item is released into the list. If a later item
    // fails, the partly filled list is dropped with NULL slots, which list deallocation skips.
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

}  // namespace velmor::py
