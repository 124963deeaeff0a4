#pragma once
// The chain of task nodes for one fork branch, built when a workflow is built.

#include "builder_task.h"
#include "py_error.h"
#include "velmor/core/workflow.h"

namespace velmor::py {

// The branch's first task node, each node's `next` being the node of the
// following pair; timeout and retry policy come from each pair's metadata,
// the rest of the metadata stays behind. An empty branch is refused with
// ValueError "Each branch must have at least one task".
PyResult<core::SharedContinuation> build_branch_chain(const BranchPairs& branch);

}  // namespace velmor::py
