#pragma once
// Conversions between Python objects and C++ values.
//
// How to use: Python to C++: each to_* takes a borrowed object and returns the
// value or PyResult's failure with the Python error set; wrap each call with
// `argument(name, to_x(obj))` (py_error.h) so that a TypeError names the
// parameter. `optional(obj, to_x)` gives nothing for an omitted (nullptr) or
// None argument. `to_list(obj, convert_item)` takes any sequence except a str.
// C++ to Python: the py_* functions return a new reference.
//
// Not thread-safe: call with the interpreter lock held.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "py_error.h"
#include "py_ref.h"
#include "velmor/core/duration.h"

namespace velmor::py {

// A str (subclasses included), as UTF-8; a lone surrogate gives CPython's
// UnicodeEncodeError.
PyResult<std::string> to_string(PyObject* obj);
// A float is read directly; anything else goes through __float__ or __index__.
PyResult<double> to_f64(PyObject* obj);
// An int (bool included) from 0 to 4,294,967,295; outside that OverflowError.
PyResult<std::uint32_t> to_u32(PyObject* obj);
// Float seconds (from to_f64) as a duration, rounded to the nearest
// nanosecond, ties to even; -0.0 is zero. A negative value, NaN, an infinity
// or 2^64 seconds or more is refused with ValueError `refusal`.
PyResult<core::Duration> seconds_to_duration(double seconds, std::string_view refusal);

// Refuses a str, then anything that is not a sequence, with a TypeError.
PyResult<void> check_list_like(PyObject* obj);
// How many items to expect, or 0 when the object cannot say (the error of
// asking is dropped).
std::size_t size_hint(PyObject* obj);

// Converts every item of a sequence (not a str), in iteration order; the first
// failure ends the conversion.
template <class Convert>
auto to_list(PyObject* obj, Convert convert_item)
    -> PyResult<std::vector<typename std::invoke_result_t<Convert, PyObject*>::value_type>> {
  using T = typename std::invoke_result_t<Convert, PyObject*>::value_type;
  if (auto ok = check_list_like(obj); !ok) return Unexpected(ok.error());
  std::vector<T> items;
  items.reserve(size_hint(obj));
  auto iter = PyRef::checked(PyObject_GetIter(obj));
  if (!iter) return Unexpected(iter.error());
  while (PyObject* raw = PyIter_Next(iter->get())) {
    PyRef item = PyRef::steal(raw);
    auto converted = convert_item(item.get());
    if (!converted) return Unexpected(converted.error());
    items.push_back(std::move(*converted));
  }
  if (PyErr_Occurred()) return error_already_set();
  return items;
}

inline PyResult<std::vector<std::string>> to_string_list(PyObject* obj) {
  return to_list(obj, to_string);
}

// Nothing for an omitted argument (nullptr) or None; else `convert(obj)`.
template <class Convert>
auto optional(PyObject* obj, Convert convert)
    -> PyResult<std::optional<typename std::invoke_result_t<Convert, PyObject*>::value_type>> {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  auto value = convert(obj);
  if (!value) return Unexpected(value.error());
  return std::optional(std::move(*value));
}

PyResult<PyRef> py_str(std::string_view text);
PyResult<PyRef> py_float(double value);
PyResult<PyRef> py_int(std::uint64_t value);
PyRef py_none();
PyResult<PyRef> py_str_list(const std::vector<std::string>& items);

// None for nothing, else `to_py(*value)`.
template <class T, class ToPy>
PyResult<PyRef> py_optional(const std::optional<T>& value, ToPy to_py) {
  if (!value) return py_none();
  return to_py(*value);
}

}  // namespace velmor::py
