#pragma once
// ModuleState: what the module keeps for its methods: the class type objects,
// the exception types and the interned parameter names.
//
// How to use: methods, slots, getters and setters read
// `state_of_type(Py_TYPE(self))` (tp_new: the type it is given). Then
// `state.type(ClassId::X)` makes or tests objects of a class and
// `state.name(Name::x)` gives an interned parameter name.
//
// Methods are plain METH_FASTCALL | METH_KEYWORDS (or METH_NOARGS), never
// METH_METHOD: CPython 3.12's defining-class methods crash the interpreter on
// `Class.method.__get__(obj)` and lose `__doc__` once bound. None of the
// classes can be subclassed, so the type of `self` is the defining class.
//
// The type objects are process-wide (types.h): the first module object they
// were created with is the one these lookups find, and it lives as long as
// the types do.
//
// Not thread-safe: use with the interpreter lock held.

#include "exceptions.h"
#include "names.h"
#include "py_error.h"

namespace velmor::py {

// One entry per class of the module. The order of registration is kept in
// module.cpp.
enum class ClassId {
  RetryPolicy,
  TaskMetadata,
  FlowBuilder,
  Workflow,
  WorkflowEngine,
  WorkflowStatus,
  InMemoryBackend,
  PostgresBackend,
  DurableEngine,
  Worker,
  WorkerHandle,
};
inline constexpr int kClassCount = 11;

struct ModuleState {
  // Strong references, visited by the module's traverse and dropped by clear.
  PyObject* types[kClassCount];
  PyObject* exceptions[kExceptionCount];
  PyObject* names[kNameCount];
  bool ready;

  PyTypeObject* type(ClassId id) const {
    return reinterpret_cast<PyTypeObject*>(types[static_cast<int>(id)]);
  }
  PyObject* name(Name n) const { return names[static_cast<int>(n)]; }
};

// The module definition; its identity is what PyType_GetModuleByDef looks for.
extern PyModuleDef module_def;

PyResult<ModuleState*> state_of_module(PyObject* module);
PyResult<ModuleState*> state_of_type(PyTypeObject* type);

}  // namespace velmor::py
