#pragma once
// Properties over a field of an Object<T>'s value.
//
// How to use: in the class's PyGetSetDef table
//   {"max_retries", field_getter<V, &V::max_retries, py_int>,
//    field_setter<V, &V::max_retries, to_u32>, nullptr, const_cast<char*>("max_retries")},
// The getter reads under a shared borrow and converts with `to_py`
// (field -> PyResult<PyRef>). The setter refuses deletion ("property has no
// deleter"), converts the new value first with `convert` (PyObject* ->
// PyResult<field>; a TypeError becomes the argument error named by the
// closure, the property's name), then replaces the field under the exclusive
// borrow, so a failed assignment keeps the old value.
//
// Not thread-safe: call with the interpreter lock held.

#include "convert.h"
#include "entry_guard.h"
#include "object.h"

namespace velmor::py {

template <class T, auto Field, auto ToPy>
PyObject* field_getter(PyObject* self, void* /*closure*/) {
  return guard([&]() -> PyResult<PyRef> {
    auto* obj = as_object<T>(self);
    auto reading = obj->flag.shared();
    if (!reading) return Unexpected(reading.error());
    return ToPy(obj->value.*Field);
  });
}

template <class T, auto Field, auto Convert>
int field_setter(PyObject* self, PyObject* value, void* closure) {
  return guard([&]() -> PyResult<void> {
    if (auto ok = refuse_delete(value); !ok) return ok;
    auto converted = argument(static_cast<const char*>(closure), Convert(value));
    if (!converted) return Unexpected(converted.error());
    auto* obj = as_object<T>(self);
    auto writing = obj->flag.exclusive();
    if (!writing) return Unexpected(writing.error());
    obj->value.*Field = std::move(*converted);
    return {};
  });
}

// Converters and writers for optional fields, usable as template arguments.
template <auto Convert>
inline constexpr auto optional_of = [](PyObject* obj) { return optional(obj, Convert); };

template <auto ToPy>
inline constexpr auto py_optional_of = [](const auto& value) { return py_optional(value, ToPy); };

}  // namespace velmor::py
