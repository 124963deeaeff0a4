#pragma once
// The entry guard: the one way CPython enters our code.
//
// How to use: every slot, method, getter and setter is a single call
//   return guard([&]() -> PyResult<PyRef> { ... });     // PyObject* slot: NULL on error
//   return guard([&]() -> PyResult<void> { ... });      // int slot: -1 on error
// A PyRaised failure becomes NULL/-1 with the Python error left set. A C++
// exception never reaches CPython: velmor::core::Panic and any other exception
// become the panic exception (see exceptions.h), std::bad_alloc MemoryError.
// abi::__forced_unwind (thread cancellation) is rethrown, as it must be.
//
// Not thread-safe: call with the interpreter lock held.

#include <cxxabi.h>

#include <type_traits>
#include <utility>

#include "py_error.h"
#include "py_ref.h"

namespace velmor::py {

// Sets the Python error for the C++ exception being handled. Call only from
// inside a catch block.
void set_error_from_current_exception() noexcept;

template <class F>
PyObject* guard_object(F&& body) {
  try {
    PyResult<PyRef> result = std::forward<F>(body)();
    if (!result) return nullptr;
    return result->release();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

template <class F>
int guard_status(F&& body) {
  try {
    PyResult<void> result = std::forward<F>(body)();
    return result ? 0 : -1;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

// One name for both: picks the slot's C type from the body's result type.
template <class F>
auto guard(F&& body) {
  using Result = std::invoke_result_t<F>;
  if constexpr (std::is_same_v<Result, PyResult<void>>) {
    return guard_status(std::forward<F>(body));
  } else {
    static_assert(std::is_same_v<Result, PyResult<PyRef>>,
                  "an entry body returns PyResult<PyRef> or PyResult<void>");
    return guard_object(std::forward<F>(body));
  }
}

}  // namespace velmor::py
