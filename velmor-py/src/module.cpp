// The _velmor extension module: its definition, handed to CPython for
// multi-phase initialisation, and the execution step that registers the
// classes and exception types.
#include <array>
#include <string_view>

#include "class_types.h"
#include "convert.h"
#include "durable_engine.h"
#include "entry_guard.h"
#include "exceptions.h"
#include "messages.h"
#include "module_state.h"
#include "py_flow_builder.h"
#include "py_in_memory_backend.h"
#include "py_postgres_backend.h"
#include "py_retry_policy.h"
#include "py_task_metadata.h"
#include "py_workflow.h"
#include "py_workflow_status.h"
#include "py_worker.h"
#include "py_worker_handle.h"
#include "workflow_engine.h"
#include "velmor/core/panic.h"

namespace velmor::py {
namespace {

// Registration order, which is also the order of __all__.
const std::array<ClassSpec, kClassCount> kClasses = {{
    {ClassId::RetryPolicy, "PyRetryPolicy", &retry_policy_spec},
    {ClassId::TaskMetadata, "PyTaskMetadata", &task_metadata_spec},
    {ClassId::FlowBuilder, "PyFlowBuilder", &flow_builder_spec},
    {ClassId::Workflow, "PyWorkflow", &workflow_spec},
    {ClassId::WorkflowEngine, "PyWorkflowEngine", &workflow_engine_spec},
    {ClassId::WorkflowStatus, "PyWorkflowStatus", &workflow_status_spec},
    {ClassId::InMemoryBackend, "PyInMemoryBackend", &in_memory_backend_spec},
    {ClassId::PostgresBackend, "PyPostgresBackend", &postgres_backend_spec},
    {ClassId::DurableEngine, "PyDurableEngine", &durable_engine_spec},
    {ClassId::Worker, "PyWorker", &worker_spec},
    {ClassId::WorkerHandle, "PyWorkerHandle", &worker_handle_spec},
}};

constexpr std::array<ExceptionId, kExceptionCount> kExceptions = {
    ExceptionId::WorkflowError, ExceptionId::TaskError, ExceptionId::BackendError};

// Appends `name` to the module's __all__ (made on first use), then sets the
// attribute.
PyResult<void> add_entry(PyObject* module, const char* name, PyObject* value) {
  auto all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_already_set();
    PyErr_Clear();
    auto created = PyRef::checked(PyList_New(0));
    if (!created) return Unexpected(created.error());
    if (PyObject_SetAttrString(module, "__all__", created->get()) < 0) return error_already_set();
    all = std::move(*created);
  }
  if (!PyList_Check(all.get())) return set_not_instance(all.get(), "list");
  auto name_str = py_str(name);
  if (!name_str) core::panic(std::string(messages::kAppendToAllFailed));
  if (PyList_Append(all.get(), name_str->get()) < 0) {
    PyErr_Clear();
    core::panic(std::string(messages::kAppendToAllFailed));
  }
  if (PyObject_SetAttr(module, name_str->get(), value) < 0) return error_already_set();
  return {};
}

PyResult<void> intern_names(ModuleState& state) {
  for (int i = 0; i < kNameCount; ++i) {
    state.names[i] = PyUnicode_InternFromString(kNameTexts[i]);
    if (state.names[i] == nullptr) return error_already_set();
  }
  return {};
}

constexpr const char* kImportedFirst[] = {"json", "asyncio", "threading", "io", "atexit"};

int module_exec(PyObject* module) {
  return guard([&]() -> PyResult<void> {
    if (!PyModule_Check(module)) return set_not_instance(module, "module");
    // The slot below refuses isolated sub-interpreters only; the process-wide
    // types must not reach a legacy one either.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
      return set_error(PyExc_ImportError, messages::kNoSubinterpreters);
    }
    auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (state == nullptr) return error_already_set();
    if (auto ok = intern_names(*state); !ok) return ok;
    for (const ClassSpec& cls : kClasses) {
      auto type = class_type(module, cls);
      if (!type) return Unexpected(type.error());
      state->types[static_cast<int>(cls.id)] = Py_NewRef(*type);
      if (auto ok = add_entry(module, cls.name, *type); !ok) return ok;
    }
    for (ExceptionId id : kExceptions) {
      PyObject* type = exception_type(id);
      state->exceptions[static_cast<int>(id)] = Py_NewRef(type);
      if (auto ok = add_entry(module, exception_name(id), type); !ok) return ok;
    }
    // Every module a run may import (the codec's json, asyncio and threading
    // for coroutine tasks, io for a failure's traceback, atexit for a
    // worker's start) is imported here, on the importing thread. Made on a
    // run's thread, a first import could be under way when another thread
    // forks, and the child would wait for good on that module's import lock,
    // which a thread it does not have holds. Later imports of a module
    // already loaded take no lock.
    for (const char* name : kImportedFirst) {
      auto imported = PyRef::checked(PyImport_ImportModule(name));
      if (!imported) return Unexpected(imported.error());
    }
    state->ready = true;
    return {};
  });
}

ModuleState* raw_state(PyObject* module) {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* state = raw_state(module);
  if (state == nullptr) return 0;
  for (PyObject* type : state->types) Py_VISIT(type);
  for (PyObject* exc : state->exceptions) Py_VISIT(exc);
  return 0;
}

int module_clear(PyObject* module) {
  ModuleState* state = raw_state(module);
  if (state == nullptr) return 0;
  state->ready = false;
  for (PyObject*& type : state->types) Py_CLEAR(type);
  for (PyObject*& exc : state->exceptions) Py_CLEAR(exc);
  for (PyObject*& name : state->names) Py_CLEAR(name);
  return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    // The classes and exception types are shared process-wide across imports,
    // which only holds within one interpreter.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

}  // namespace

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_velmor",
    messages::kModuleDoc,
    sizeof(ModuleState),
    nullptr,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace velmor::py

PyMODINIT_FUNC PyInit__velmor() { return PyModuleDef_Init(&velmor::py::module_def); }
