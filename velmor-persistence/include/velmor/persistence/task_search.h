#pragma once
// The rules every store's task search shares: at which node a run may be
// carried on now, the task offered there, and the order of the result. The
// stores differ in how they find, lock and settle runs; what they offer is
// decided here, once.
//
// Immutable: share freely across threads (plain functions).

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "velmor/core/claims.h"
#include "velmor/core/date_time.h"
#include "velmor/core/snapshot.h"

namespace velmor::persistence::task_search {

// A task offered to a worker, and whether that worker recorded the task's
// last failure.
struct Offer {
  core::AvailableTask task;
  bool failed_here = false;
};

// The node an in-progress run may be carried on from at `now`: the task or
// join at which it stands, unless a retry of it waits for a later time (a
// retry due exactly now is ready). A result stored for that node does not
// rule it out: the run was cut off before it moved on, and its next runner
// passes the node by. Nothing for a run standing anywhere else or not in
// progress.
std::optional<std::string_view> ready_node(const core::WorkflowSnapshot& snapshot,
                                           core::DateTime now);

// The task with the snapshot's instance id and definition hash. Its input is
// the last completed task's output when completed_count is not zero, else the
// initial input; nothing when that input is missing.
std::optional<core::AvailableTask> build_available_task(const core::WorkflowSnapshot& snapshot,
                                                        std::string_view task_id,
                                                        std::size_t completed_count);

// The offer of the task at `node` of an in-progress run to `worker_id`;
// nothing when its input is missing or the run is not in progress.
std::optional<Offer> offer_at(const core::WorkflowSnapshot& snapshot, std::string_view node,
                              std::string_view worker_id);

// The offered tasks with those whose last failure the asking worker recorded
// moved behind the others, so that another worker's attempt comes first;
// otherwise in the order found. The limit was applied before this.
std::vector<core::AvailableTask> in_offer_order(std::vector<Offer> offers);

}  // namespace velmor::persistence::task_search
