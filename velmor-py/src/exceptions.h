#pragma once
// The module's exception types: WorkflowError (based on RuntimeError), and
// TaskError and BackendError (both based on WorkflowError), plus the panic
// exception that reports a broken internal invariant.
//
// How to use: `raise_error(ExceptionId::BackendError, text)` from a helper
// returning PyResult. The types are created once per process, on first need,
// and shared by every module object and raising site, so an error raised
// through one import of the module is caught by another import's class.
// They are never freed.
//
// Not thread-safe: call with the interpreter lock held.

#include <string_view>

#include "py_error.h"

namespace velmor::py {

// In registration order.
enum class ExceptionId { WorkflowError, TaskError, BackendError };
inline constexpr int kExceptionCount = 3;

// The short name under which the module exposes the type.
const char* exception_name(ExceptionId id);

// The type object (borrowed; lives for the process). A failure to create it is
// a broken invariant: throws velmor::core::Panic, which the entry guard raises.
PyObject* exception_type(ExceptionId id);

// Sets `type(text)` for one of the module's exception types.
Unexpected raise_error(ExceptionId id, std::string_view text);

// Sets the panic exception "_velmor.PanicException" (based on BaseException,
// so that `except Exception` does not swallow a bug) with the given text.
// Falls back to SystemError when that type cannot be created.
void set_panic_error(std::string_view text) noexcept;

}  // namespace velmor::py
