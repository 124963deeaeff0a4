/*
 * Builds one fork branch's task chain from its pairs, and refuses an empty branch before any node
 * is made.
 */
#include "branch_chain.h"

#include "messages.h"

namespace velmor::py {

PyResult<core::SharedContinuation> build_branch_chain(const BranchPairs& branch) {
  if (branch.empty()) return set_error(PyExc_ValueError, messages::kEachBranchNeedsATask);
  core::OwnedContinuation chain;
  // The pairs are walked backwards. For pairs a, b, node b is made first with an empty next, then
  // node a wraps b.
  for (auto it = branch.rbegin(); it != branch.rend(); ++it) {
    const auto& [task_id, metadata] = *it;
    chain = core::WorkflowContinuation::task(task_id, metadata.timeout, metadata.retries,
                                             std::move(chain));
  }
  return core::SharedContinuation(std::move(chain));
}

}  // namespace velmor::py
