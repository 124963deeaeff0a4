#pragma once
// The one routine of the PostgreSQL task search that stands on its own: how a
// snapshot standing at a task becomes the task offered to a worker.
//
// Immutable: share freely across threads (a plain function).

#include <cstddef>
#include <optional>
#include <string_view>

#include "velmor/core/claims.h"
#include "velmor/core/snapshot.h"

namespace velmor::postgres::task_claim_store {

// The task with the snapshot's instance id and definition hash. Its input is
// the last completed task's output when completed_count is not zero, else the
// initial input; nothing when that input is missing.
std::optional<core::AvailableTask> build_available_task(const core::WorkflowSnapshot& snapshot,
                                                        std::string_view task_id,
                                                        std::size_t completed_count);

}  // namespace velmor::postgres::task_claim_store
