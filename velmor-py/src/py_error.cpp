/*
 * Builds and raises Python exceptions for the PyResult error model. new_exception makes an
 * exception object from a type and a text, and each public helper sets the result as the current
 * error and returns Unexpected(PyRaised{}) so that callers can propagate it.
 * set_error_from_pending chains the new error to the one already pending. remap_argument_error
 * rewrites a pending TypeError so that it names its parameter. display_text renders str() of any
 * object as UTF-8 for use in such messages.
 */
#include "py_error.h"

#include "messages.h"
#include "py_ref.h"

namespace velmor::py {
namespace {

// Returns the error result of whichever step fails, either making the str or calling
// type(message), and that step's Python error stays pending.
PyResult<PyRef> new_exception(PyObject* type, std::string_view text) {
  auto message = PyRef::checked(
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!message) return Unexpected(message.error());
  return PyRef::checked(PyObject_CallOneArg(type, message->get()));
}

// The view points into holder's string or into the type's tp_name, so holder must outlive it.
// Whenever the qualified name or its UTF-8 form cannot be had, the error is cleared and tp_name is
// used instead.
std::string_view type_qualname(PyObject* obj, PyRef& holder) {
  holder = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (!holder) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(holder.get(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  return {text, static_cast<std::size_t>(size)};
}

}  // namespace

Unexpected set_error(PyObject* type, std::string_view text) {
  // If building the exception fails, that failure becomes the pending error, so the caller still
  // gets Unexpected with some error set.
  auto exc = new_exception(type, text);
  if (exc) PyErr_SetRaisedException(exc->release());
  return Unexpected(PyRaised{});
}

Unexpected error_already_set() {
  // This keeps the rule behind PyRaised: whenever Unexpected is returned, some exception is set.
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  }
  return Unexpected(PyRaised{});
}

Unexpected set_error_from_pending(PyObject* type, std::string_view text) {
  // The pending error is taken out of the indicator, so the new exception is created while no
  // error is set.
  PyObject* pending = PyErr_GetRaisedException();
  if (pending == nullptr) return set_error(type, text);
  auto exc = new_exception(type, text);
  if (!exc) {
    // The taken error is dropped, and the creation failure is what stays pending.
    Py_DECREF(pending);
    return Unexpected(exc.error());
  }
  // Each setter steals one reference, so one extra reference is taken to give each its own.
  Py_INCREF(pending);
  PyException_SetCause(exc->get(), pending);  // steals
  PyException_SetContext(exc->get(), pending);  // steals
  PyErr_SetRaisedException(exc->release());
  return Unexpected(PyRaised{});
}

Unexpected set_not_instance(PyObject* obj, std::string_view expected) {
  // None gets its own message rather than the name of its type, 'NoneType'.
  if (obj == Py_None) return set_error(PyExc_TypeError, messages::none_not_an_instance(expected));
  // holder owns the name that type_qualname's view points into, and it lives until the message has
  // been built.
  PyRef holder;
  return set_error(PyExc_TypeError,
                   messages::not_an_instance(type_qualname(obj, holder), expected));
}

void remap_argument_error(std::string_view name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  // The original error is taken out before display_text and new_exception run, so both run with no
  // error set. The PyRef releases it at the end of the function.
  PyRef original = PyRef::steal(PyErr_GetRaisedException());
  auto remapped =
      new_exception(PyExc_TypeError, messages::argument_error(name, display_text(original.get())));
  if (!remapped) return;  // that failure is the error now
  // Only the original's __cause__ is carried over. Its text goes into the new message, and its
  // __context__ is not copied.
  if (PyObject* cause = PyException_GetCause(original.get())) {
    PyException_SetCause(remapped->get(), cause);  // steals the new reference
  }
  PyErr_SetRaisedException(remapped->release());
}

std::string display_text(PyObject* obj) {
  auto text = PyRef::steal(PyObject_Str(obj));
  if (!text) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
    return std::string(utf8, static_cast<std::size_t>(size));
  }
  // A lone surrogate has no UTF-8 form: write its code units as they stand
  // and replace each ill-formed byte with U+FFFD, as a lossy UTF-8 reading
  // of those bytes does.
  PyErr_Clear();
  auto raw = PyRef::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
  PyRef lossy;
  if (raw) {
    lossy = PyRef::steal(
        PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.get()), PyBytes_GET_SIZE(raw.get()), "replace"));
  }
  // Every failure on this path, whether encoding, decoding or reading UTF-8, ends at the same
  // placeholder with the error cleared.
  const char* utf8 = lossy ? PyUnicode_AsUTF8AndSize(lossy.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace velmor::py
