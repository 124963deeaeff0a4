#pragma once
// Creation of the module's class type objects: heap types made from a
// PyType_Spec once per process and reused by every later import of the module.
//
// How to use: a class file defines its PyType_Spec (named "builtins.<Name>",
// Py_TPFLAGS_DEFAULT, plus Py_TPFLAGS_DISALLOW_INSTANTIATION when it has no
// Py_tp_new) and module.cpp lists it in the registration table; everything
// else reaches the type through ModuleState::type.
//
// Not thread-safe: call with the interpreter lock held.

#include "module_state.h"
#include "py_error.h"

namespace velmor::py {

struct ClassSpec {
  ClassId id;
  const char* name;  // the class name, as the module exposes it
  PyType_Spec* spec;
};

// The class's type object (borrowed; lives for the process), created with
// `module` the first time. A failure is RuntimeError "An error occurred while
// initializing class {}" caused by the underlying error; nothing is stored
// then, so the next request tries again.
PyResult<PyObject*> class_type(PyObject* module, const ClassSpec& cls);

}  // namespace velmor::py
