#pragma once
// PyWorkflow: the Python class of a built workflow: its id, its definition
// hash and its definition tree, shared read-only with every run and worker.
// Made only by PyFlowBuilder.build; it never changes.
//
// How to use (engines and workers): take the argument with
//   auto wf = to_workflow(state, obj);            // TypeError naming PyWorkflow
//   auto reading = (*wf)->flag.shared();          // hold for the call
// then copy `(*wf)->value.definition_hash` and the `continuation` handle.

#include <string>

#include "module_state.h"
#include "object.h"
#include "velmor/core/workflow.h"

namespace velmor::py {

struct WorkflowValue {
  std::string workflow_id;
  std::string definition_hash;
  core::SharedContinuation continuation;
};

extern PyType_Spec workflow_spec;

PyResult<Object<WorkflowValue>*> to_workflow(const ModuleState& state, PyObject* obj);

}  // namespace velmor::py
