// One offered run, carried on by the worker: the claim on the offered task,
// the re-read under it, and the walk as a resume would make it.

#include <cxxabi.h>

#include <exception>
#include <utility>

#include "velmor/core/panic.h"
#include "velmor/runtime/execution/lifecycle.h"
#include "velmor/runtime/held_run.h"
#include "velmor/runtime/messages.h"
#include "velmor/runtime/worker.h"

namespace velmor::runtime {
namespace {

using core::WorkflowError;
using core::WorkflowStatus;

// The longest claim lifetime a store is handed: i64::MAX milliseconds.
constexpr core::Duration kMaxClaimTtl{9'223'372'036'854'775, 807'000'000};

// The executor's call, with a C++ exception thrown by the task taken as the
// task's failure: the worker's form of a panicking task, which must not end
// the worker.
TaskExecutor guarded(const TaskExecutor& executor) {
  return [&executor](std::string_view task_id, const core::Bytes& input,
                     TaskInputKind kind) -> std::expected<core::Bytes, TaskError> {
    try {
      return executor(task_id, input, kind);
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must unwind
    } catch (const std::exception& e) {
      return std::unexpected(TaskError{RuntimeError(WorkflowError::TaskPanicked{e.what()}).display()});
    } catch (...) {
      return std::unexpected(TaskError{
          RuntimeError(WorkflowError::TaskPanicked{std::string(messages::kUnknownPanicPayload)})
              .display()});
    }
  };
}

// Whether the stored run still waits at the offered task: in progress,
// standing at it, its retry (if any) due. A result stored for the task does
// not make it done: the walk passes it by and carries the run on from it.
bool still_ready(const core::WorkflowSnapshot& snapshot, std::string_view task_id,
                 const core::Clock& clock) {
  if (snapshot.standing_node() != std::optional<std::string_view>(task_id)) return false;
  auto retry = snapshot.task_retries.find(task_id);
  return retry == snapshot.task_retries.end() || retry->second.next_retry_at <= clock.now();
}

}  // namespace

bool PooledWorker::find_task_id_in_continuation(const core::WorkflowContinuation& node,
                                                std::string_view id) {
  // Chains are followed in a loop; only fork branches recurse. A fork's own
  // id is never matched.
  for (const core::WorkflowContinuation* at = &node; at != nullptr;) {
    if (const auto* fork = at->as_fork()) {
      for (const auto& branch : fork->branches) {
        if (branch && find_task_id_in_continuation(*branch, id)) return true;
      }
      at = fork->join.get();
      continue;
    }
    if (at->id() == id) return true;
    at = at->next();
  }
  return false;
}

std::optional<core::Duration> PooledWorker::effective_claim_ttl() const {
  if (!claim_ttl || *claim_ttl > kMaxClaimTtl) return std::nullopt;
  return claim_ttl;
}

RuntimeResult<WorkflowStatus> PooledWorker::execute_external_task(
    std::string_view definition_hash, const core::WorkflowContinuation& tree,
    const TaskExecutor& executor, const core::AvailableTask& task,
    std::function<bool()> between_steps) const {
  if (!find_task_id_in_continuation(tree, task.task_id)) {
    return std::unexpected(RuntimeError(WorkflowError::TaskNotFound{task.task_id}));
  }
  if (!keeper) core::panic(std::string(messages::kWorkerWithoutKeeper));
  HeldRun held(*keeper, RunHolder{worker_id, effective_claim_ttl(), std::nullopt});
  auto claimed = held.hold(task.instance_id, task.task_id);
  if (!claimed) return std::unexpected(RuntimeError(std::move(claimed.error())));
  if (!*claimed) return WorkflowStatus::InProgress{};

  // Read again under the claim: since the search looked, another runner may
  // have run the task and moved on, or failed it and set a later retry.
  auto snapshot = backend->load_snapshot(task.instance_id);
  if (!snapshot) return std::unexpected(RuntimeError(std::move(snapshot.error())));
  if (snapshot->definition_hash != definition_hash) {
    // The instance was started afresh by another workflow since the search.
    return std::unexpected(RuntimeError(
        WorkflowError::DefinitionMismatch{std::string(definition_hash), snapshot->definition_hash}));
  }
  if (!still_ready(*snapshot, task.task_id, *clock)) return WorkflowStatus::InProgress{};

  held.set_checkpoint_hook(std::move(between_steps));
  const TaskExecutor run_task = guarded(executor);
  helpers::WalkOptions options{worker_id};
  auto outcome = lifecycle::resume_loaded(held, tree, definition_hash, std::move(*snapshot),
                                          run_task, *clock, options);
  if (held.lost()) return WorkflowStatus::InProgress{};
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(outcome->first);
}

}  // namespace velmor::runtime
