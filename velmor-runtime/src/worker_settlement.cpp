// What a worker task's outcome does to its instance: a success is recorded,
// the position moves on and the snapshot is saved (and completed when every
// node has a result); a failure schedules a retry when the policy has one
// left, or ends the attempt. Also the tree walks that decide both.

#include <utility>

#include "velmor/runtime/messages.h"
#include "velmor/runtime/worker.h"

namespace velmor::runtime {
namespace {

using core::WorkflowContinuation;
using core::WorkflowError;
using core::WorkflowStatus;

// The successor of a Task, Delay or AwaitSignal node; null for a Fork.
const WorkflowContinuation* next_of(const WorkflowContinuation& node) {
  if (auto* t = node.as_task()) return t->next.get();
  if (auto* d = node.as_delay()) return d->next.get();
  if (auto* s = node.as_await_signal()) return s->next.get();
  return nullptr;
}

// Walks the tree depth first: every branch of a fork in order, then its
// join; chains iteratively, so a long chain costs no stack. `visit` sees
// each Task, Delay and AwaitSignal node and answers whether to stop the
// whole walk (true); the walk answers whether it was stopped.
template <class Visit>
bool walk(const WorkflowContinuation& start, Visit& visit) {
  for (auto* node = &start; node;) {
    if (auto* fork = node->as_fork()) {
      for (const auto& branch : fork->branches) {
        if (branch && walk(*branch, visit)) return true;
      }
      node = fork->join.get();
      continue;
    }
    if (visit(*node)) return true;
    node = next_of(*node);
  }
  return false;
}

// Stops only the chain in which the finished node stands; the other branches
// and the join are still walked.
void move_position(const WorkflowContinuation& start, std::string_view task_id,
                   core::WorkflowSnapshot& snapshot, const core::Clock& clock) {
  for (auto* node = &start; node;) {
    if (auto* fork = node->as_fork()) {
      for (const auto& branch : fork->branches) {
        if (branch) move_position(*branch, task_id, snapshot, clock);
      }
      node = fork->join.get();
      continue;
    }
    if (node->id() == task_id) {
      if (auto* next = next_of(*node)) {
        snapshot.update_position(
            core::ExecutionPosition::AtTask{std::string(next->first_task_id())}, clock);
      }
      return;
    }
    node = next_of(*node);
  }
}

RuntimeResult<void> commit_task_result(const PooledWorker& worker, const WorkflowContinuation& tree,
                                       const core::AvailableTask& task,
                                       core::WorkflowSnapshot& snapshot, ActiveTaskClaim claim,
                                       const core::Bytes& output) {
  snapshot.mark_task_completed(task.task_id, output, *worker.clock);
  worker.update_position_after_task(tree, task.task_id, snapshot);
  // A failed save leaves the claim to expire in the store.
  if (auto saved = worker.backend->save_snapshot(snapshot); !saved) {
    return std::unexpected(RuntimeError(std::move(saved.error())));
  }
  return std::move(claim).release();
}

RuntimeResult<WorkflowStatus> determine_post_task_status(const PooledWorker& worker,
                                                         const WorkflowContinuation& tree,
                                                         const core::AvailableTask& task,
                                                         core::WorkflowSnapshot& snapshot,
                                                         const core::Bytes& output) {
  auto& store = *worker.backend;
  auto cancelled = store.check_and_cancel(task.instance_id, std::nullopt);
  if (!cancelled) return std::unexpected(RuntimeError(std::move(cancelled.error())));
  if (*cancelled) return worker.load_cancelled_status(task.instance_id);
  auto paused = store.check_and_pause(task.instance_id);
  if (!paused) return std::unexpected(RuntimeError(std::move(paused.error())));
  if (*paused) return worker.load_paused_status(task.instance_id);
  if (PooledWorker::is_workflow_complete(tree, snapshot)) {
    snapshot.mark_completed(output, *worker.clock);
    if (auto saved = store.save_snapshot(snapshot); !saved) {
      return std::unexpected(RuntimeError(std::move(saved.error())));
    }
    return WorkflowStatus::Completed{};
  }
  return WorkflowStatus::InProgress{};
}

}  // namespace

bool PooledWorker::find_task_id_in_continuation(const WorkflowContinuation& node,
                                                std::string_view id) {
  auto matches = [&](const WorkflowContinuation& n) { return n.id() == id; };
  return walk(node, matches);
}

bool PooledWorker::is_workflow_complete(const WorkflowContinuation& node,
                                        const core::WorkflowSnapshot& snapshot) {
  auto missing = [&](const WorkflowContinuation& n) { return !snapshot.get_task_result(n.id()); };
  return !walk(node, missing);
}

void PooledWorker::update_position_after_task(const WorkflowContinuation& node,
                                              std::string_view task_id,
                                              core::WorkflowSnapshot& snapshot) const {
  move_position(node, task_id, snapshot, *clock);
}

std::optional<WorkflowStatus> PooledWorker::try_schedule_retry(const WorkflowContinuation& tree,
                                                               const core::AvailableTask& task,
                                                               core::WorkflowSnapshot& snapshot,
                                                               std::string_view error_text) const {
  auto* policy = tree.get_task_retry_policy(task.task_id);
  if (!policy || snapshot.retries_exhausted(task.task_id)) return std::nullopt;
  // The store's task search offers the task again once the retry is due.
  (void)snapshot.record_retry(task.task_id, *policy, error_text, worker_id, *clock);
  snapshot.task_deadline.reset();
  (void)backend->save_snapshot(snapshot);  // best effort
  return WorkflowStatus::InProgress{};
}

RuntimeResult<WorkflowStatus> PooledWorker::settle_execution_result_ext(
    const WorkflowContinuation& tree, const core::AvailableTask& task,
    core::WorkflowSnapshot& snapshot, ActiveTaskClaim claim, TaskOutcome outcome) const {
  if (auto* ok = std::get_if<TaskOutcome::Output>(&outcome.value)) {
    snapshot.clear_retry_state(task.task_id);
    if (auto committed =
            commit_task_result(*this, tree, task, snapshot, std::move(claim), ok->output);
        !committed) {
      return std::unexpected(std::move(committed.error()));
    }
    return determine_post_task_status(*this, tree, task, snapshot, ok->output);
  }
  if (auto* failed = std::get_if<TaskOutcome::Failed>(&outcome.value)) {
    auto retry = try_schedule_retry(tree, task, snapshot, failed->error.display());
    std::move(claim).release_quietly();
    if (retry) return std::move(*retry);
    // The stored snapshot keeps its last state: in progress at this task.
    return std::unexpected(std::move(failed->error));
  }
  if (auto* panicked = std::get_if<TaskOutcome::Panicked>(&outcome.value)) {
    std::string text = panicked->payload.value_or(std::string(messages::kUnknownPanicPayload));
    auto retry = try_schedule_retry(tree, task, snapshot, text);
    std::move(claim).release_quietly();
    if (retry) return std::move(*retry);
    return std::unexpected(RuntimeError(WorkflowError::TaskPanicked{std::move(text)}));
  }
  auto& timed_out = std::get<TaskOutcome::TimedOut>(outcome.value);
  auto text = timed_out.error.display();
  if (auto retry = try_schedule_retry(tree, task, snapshot, text)) {
    std::move(claim).release_quietly();
    return std::move(*retry);
  }
  snapshot.mark_failed(std::move(text), *clock);
  (void)backend->save_snapshot(snapshot);  // best effort
  std::move(claim).release_quietly();
  return std::unexpected(std::move(timed_out.error));
}

}  // namespace velmor::runtime
