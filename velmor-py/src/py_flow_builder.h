#pragma once
// PyFlowBuilder: the Python class with which a program describes a workflow,
// call by call. Each call checks and converts its arguments at once and
// records one step; build() folds the steps into a PyWorkflow.

#include <string>
#include <vector>

#include "builder_task.h"
#include "py_error.h"

namespace velmor::py {

struct FlowBuilderValue {
  std::string name;  // the workflow id of every workflow built from it
  std::vector<BuilderTask::Step> tasks;  // only ever appended to
};

extern PyType_Spec flow_builder_spec;

}  // namespace velmor::py
