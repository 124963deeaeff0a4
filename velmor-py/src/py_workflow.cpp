/*
 * Defines the Python type of a built workflow: two read-only string properties over its value,
 * deallocation through the shared object helper, and a checked downcast used by callers that take
 * a workflow argument.
 */
#include "py_workflow.h"

#include "convert.h"
#include "properties.h"

namespace velmor::py {
namespace {

using Value = WorkflowValue;

PyGetSetDef getset[] = {
    {"workflow_id", field_getter<Value, &Value::workflow_id, py_str>, nullptr, nullptr, nullptr},
    {"definition_hash", field_getter<Value, &Value::definition_hash, py_str>, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("A Python-exposed workflow.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Value>)},
    {Py_tp_getset, getset},
    {0, nullptr},
};

}  // namespace

// Checks obj against the type held in this module state's Workflow slot; any other object fails
// with an error naming PyWorkflow.
PyResult<Object<WorkflowValue>*> to_workflow(const ModuleState& state, PyObject* obj) {
  return downcast<Value>(obj, state.type(ClassId::Workflow), "PyWorkflow");
}

// Instantiation is disallowed, so only native code makes these objects; the basic size covers the
// Object wrapper around WorkflowValue.
PyType_Spec workflow_spec = {
    "builtins.PyWorkflow",
    static_cast<int>(sizeof(Object<Value>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

}  // namespace velmor::py
