#include "exceptions.h"

#include "messages.h"
#include "velmor/core/panic.h"

namespace velmor::py {
namespace {

struct ExceptionSpec {
  const char* short_name;
  const char* qualified_name;
  const char* doc;
};

constexpr ExceptionSpec kSpecs[kExceptionCount] = {
    {"WorkflowError", "_velmor.WorkflowError", "Base exception for Velmor workflow errors."},
    {"TaskError", "_velmor.TaskError", "A task failed during execution."},
    {"BackendError", "_velmor.BackendError", "A persistence backend operation failed."},
};

// Process-wide cells, filled once under the interpreter lock and never
// emptied: the types must stay identical across imports of the module (the
// module refuses sub-interpreters, so one interpreter owns them).
PyObject* g_exceptions[kExceptionCount] = {};
PyObject* g_panic_exception = nullptr;

}  // namespace

const char* exception_name(ExceptionId id) { return kSpecs[static_cast<int>(id)].short_name; }

PyObject* exception_type(ExceptionId id) {
  const int index = static_cast<int>(id);
  if (g_exceptions[index] != nullptr) return g_exceptions[index];
  PyObject* base = id == ExceptionId::WorkflowError ? PyExc_RuntimeError
                                                     : exception_type(ExceptionId::WorkflowError);
  const ExceptionSpec& spec = kSpecs[index];
  PyObject* type = PyErr_NewExceptionWithDoc(spec.qualified_name, spec.doc, base, nullptr);
  if (type == nullptr) {
    PyErr_Clear();
    core::panic(std::string(messages::kExceptionTypeFailed));
  }
  // Creating the type runs no Python code that could have filled the cell
  // meanwhile, but keep the first one stored should that ever change.
  if (g_exceptions[index] != nullptr) {
    Py_DECREF(type);
    return g_exceptions[index];
  }
  g_exceptions[index] = type;
  return type;
}

Unexpected raise_error(ExceptionId id, std::string_view text) {
  return set_error(exception_type(id), text);
}

void set_panic_error(std::string_view text) noexcept {
  if (g_panic_exception == nullptr) {
    g_panic_exception = PyErr_NewExceptionWithDoc(
        "_velmor.PanicException",
        "An internal invariant of Velmor broke; the operation was stopped.",
        PyExc_BaseException, nullptr);
    if (g_panic_exception == nullptr) PyErr_Clear();
  }
  PyObject* type = g_panic_exception != nullptr ? g_panic_exception : PyExc_SystemError;
  PyObject* message =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message == nullptr) return;  // MemoryError is set
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

}  // namespace velmor::py
