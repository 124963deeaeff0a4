/*
 * Helpers for finding tasks a worker can run. ready_node decides whether a run is waiting at a
 * runnable node. offer_at turns that node into an AvailableTask and marks it if this worker was
 * the last to fail there. in_offer_order then ranks the offers so that such tasks come after all
 * the others.
 */
#include "velmor/persistence/task_search.h"

#include <algorithm>
#include <string>
#include <utility>

namespace velmor::persistence::task_search {

using core::ExecutionPosition;
using InProgress = core::WorkflowSnapshotState::InProgress;

// Returns the node only when the run is InProgress, stands at a task or a join, and has no retry
// scheduled for later than now; a retry due exactly at now already counts as ready, because now <
// next_retry_at is then false.
std::optional<std::string_view> ready_node(const core::WorkflowSnapshot& snapshot,
                                           core::DateTime now) {
  const auto* in_progress = snapshot.state.get_if<InProgress>();
  if (in_progress == nullptr) return std::nullopt;
  const ExecutionPosition& at = in_progress->position;
  if (!at.is<ExecutionPosition::AtTask>() && !at.is<ExecutionPosition::AtJoin>()) {
    return std::nullopt;
  }
  const std::string_view node = *at.node_id();
  auto retry = snapshot.task_retries.find(node);
  if (retry != snapshot.task_retries.end() && now < retry->second.next_retry_at) {
    return std::nullopt;
  }
  return node;
}

std::optional<core::AvailableTask> build_available_task(const core::WorkflowSnapshot& snapshot,
                                                        std::string_view task_id,
                                                        std::size_t completed_count) {
  // Once any task has completed, the input is the last task's output; before that it is the run's
  // initial input. A missing input means no task can be built.
  std::optional<core::Bytes> input =
      completed_count != 0 ? snapshot.get_last_task_output() : snapshot.initial_input;
  if (!input) return std::nullopt;
  return core::AvailableTask{snapshot.instance_id, std::string(task_id), snapshot.definition_hash,
                             std::move(*input)};
}

std::optional<Offer> offer_at(const core::WorkflowSnapshot& snapshot, std::string_view node,
                              std::string_view worker_id) {
  const auto* in_progress = snapshot.state.get_if<InProgress>();
  if (in_progress == nullptr) return std::nullopt;
  auto task = build_available_task(snapshot, node, in_progress->completed_tasks.size());
  if (!task) return std::nullopt;
  auto retry = snapshot.task_retries.find(node);
  // True only when a retry record exists for this node and names this very worker as the last one
  // to fail it.
  const bool failed_here =
      retry != snapshot.task_retries.end() && retry->second.last_failed_worker == worker_id;
  return Offer{std::move(*task), failed_here};
}

std::vector<core::AvailableTask> in_offer_order(std::vector<Offer> offers) {
  // stable_partition moves the offers not failed here to the front and keeps the order inside both
  // groups, so [A failed, B, C failed] becomes [B, A, C].
  std::stable_partition(offers.begin(), offers.end(),
                        [](const Offer& offer) { return !offer.failed_here; });
  std::vector<core::AvailableTask> tasks;
  tasks.reserve(offers.size());
  for (Offer& offer : offers) tasks.push_back(std::move(offer.task));
  return tasks;
}

}  // namespace velmor::persistence::task_search
