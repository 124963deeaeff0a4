// One offered task from the stored snapshot to the settlement: the checks,
// the claim, the guards and the run under a heartbeat.

#include <cxxabi.h>

#include <exception>
#include <utility>

#include "velmor/runtime/messages.h"
#include "velmor/runtime/worker.h"
#include "worker_heartbeat.h"
#include "worker_timing.h"

namespace velmor::runtime {
namespace {

using core::WorkflowError;
using core::WorkflowStatus;

// The longest claim lifetime a store is handed: i64::MAX milliseconds.
constexpr core::Duration kMaxClaimTtl{9'223'372'036'854'775, 807'000'000};

template <class T>
std::unexpected<RuntimeError> backend_error(persistence::BackendResult<T>& failed) {
  return std::unexpected(RuntimeError(std::move(failed.error())));
}

// The executor's call. A C++ exception thrown by the task is the worker's
// form of a panic: caught here and settled as a failed task.
TaskOutcome call_executor(const TaskExecutor& executor, const core::AvailableTask& task) {
  try {
    auto result = executor(task.task_id, task.input, TaskInputKind::kValue);
    if (!result) return {TaskOutcome::Failed{RuntimeError(std::move(result.error()))}};
    return {TaskOutcome::Output{std::move(*result)}};
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind
  } catch (const std::exception& e) {
    return {TaskOutcome::Panicked{std::string(e.what())}};
  } catch (...) {
    return {TaskOutcome::Panicked{std::nullopt}};
  }
}

}  // namespace

RuntimeResult<void> ActiveTaskClaim::release() && {
  auto released = store_->release_task_claim(instance_id_, task_id_, worker_id_);
  if (!released) return backend_error(released);
  return {};
}

void ActiveTaskClaim::release_quietly() && {
  (void)std::move(*this).release();
}

std::optional<core::Duration> PooledWorker::effective_claim_ttl() const {
  if (!claim_ttl || *claim_ttl > kMaxClaimTtl) return std::nullopt;
  return claim_ttl;
}

WorkflowStatus PooledWorker::load_paused_status(std::string_view instance_id) const {
  WorkflowStatus::Paused status;
  if (auto stored = backend->load_snapshot(instance_id)) {
    if (auto details = stored->state.pause_details()) {
      status = {std::move(details->first), std::move(details->second)};
    }
  }
  return status;
}

WorkflowStatus PooledWorker::load_cancelled_status(std::string_view instance_id) const {
  WorkflowStatus::Cancelled status;
  if (auto stored = backend->load_snapshot(instance_id)) {
    if (auto details = stored->state.cancellation_details()) {
      status = {std::move(details->first), std::move(details->second)};
    }
  }
  return status;
}

RuntimeResult<std::optional<ActiveTaskClaim>> PooledWorker::claim_task(
    const core::AvailableTask& task) const {
  auto claimed =
      backend->claim_task(task.instance_id, task.task_id, worker_id, effective_claim_ttl());
  if (!claimed) return backend_error(claimed);
  if (!*claimed) return std::optional<ActiveTaskClaim>();
  return std::optional<ActiveTaskClaim>(std::in_place, backend, task.instance_id, task.task_id,
                                        worker_id);
}

RuntimeResult<std::optional<WorkflowStatus>> PooledWorker::check_post_claim_guards(
    const core::AvailableTask& task) const {
  auto cancelled = backend->check_and_cancel(task.instance_id, task.task_id);
  if (!cancelled) return backend_error(cancelled);
  if (*cancelled) return load_cancelled_status(task.instance_id);
  auto paused = backend->check_and_pause(task.instance_id);
  if (!paused) return backend_error(paused);
  if (*paused) return load_paused_status(task.instance_id);
  return std::optional<WorkflowStatus>();
}

TaskOutcome PooledWorker::execute_with_deadline_ext(const core::WorkflowContinuation& tree,
                                                    const TaskExecutor& executor,
                                                    const core::AvailableTask& task,
                                                    core::WorkflowSnapshot& snapshot,
                                                    const ActiveTaskClaim& claim) const {
  std::optional<core::TaskDeadline> deadline;
  if (auto timeout = tree.get_task_timeout(task.task_id)) {
    snapshot.set_task_deadline(task.task_id, *timeout, *clock);
    // Best effort: the deadline is kept in memory for this run either way.
    (void)backend->save_snapshot(snapshot);
    snapshot.refresh_task_deadline(*clock);
    deadline = snapshot.task_deadline;
  }

  TaskOutcome outcome;
  if (auto ttl = effective_claim_ttl()) {
    auto timed_out = [&] {
      return TaskOutcome{TaskOutcome::TimedOut{RuntimeError(WorkflowError::TaskTimedOut{
          deadline->task_id, core::Duration::from_millis(deadline->timeout_ms)})}};
    };
    // A running task cannot be cut short, so a deadline already reached
    // (a timeout under a millisecond) fails the attempt without running it.
    if (deadline && clock->now() >= deadline->deadline) {
      snapshot.task_deadline.reset();
      return timed_out();
    }
    Heartbeat heartbeat(claim, *ttl, worker_timing::half(*ttl), deadline, *clock, clock_recheck);
    outcome = call_executor(executor, task);
    bool passed = heartbeat.stop();
    // An output that arrives at or after the deadline is late: it must not
    // pass for a punctual one, whatever the renewal ticks happened to see.
    if (deadline && (passed || clock->now() >= deadline->deadline)) outcome = timed_out();
  } else {
    // Without a claim lifetime there is no renewal and no deadline check.
    outcome = call_executor(executor, task);
  }
  snapshot.task_deadline.reset();
  return outcome;
}

RuntimeResult<WorkflowStatus> PooledWorker::execute_external_task(
    std::string_view definition_hash, const core::WorkflowContinuation& tree,
    const TaskExecutor& executor, const core::AvailableTask& task) const {
  auto offered = backend->load_snapshot(task.instance_id);
  if (!offered) return backend_error(offered);
  if (definition_hash != task.definition_hash) {
    return std::unexpected(RuntimeError(
        WorkflowError::DefinitionMismatch{std::string(definition_hash), task.definition_hash}));
  }
  if (!find_task_id_in_continuation(tree, task.task_id)) {
    return std::unexpected(RuntimeError(WorkflowError::TaskNotFound{task.task_id}));
  }
  if (offered->get_task_result(task.task_id)) return WorkflowStatus::InProgress{};

  auto claimed = claim_task(task);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (!*claimed) return WorkflowStatus::InProgress{};
  ActiveTaskClaim claim = std::move(**claimed);

  // Read again under the claim: another worker may have run the task and
  // released its claim since the snapshot above was read. Running on the
  // older copy would run the task twice and overwrite the other's progress.
  auto snapshot = backend->load_snapshot(task.instance_id);
  if (!snapshot) {
    std::move(claim).release_quietly();
    return backend_error(snapshot);
  }
  // Likewise a failure recorded meanwhile schedules the next attempt for later.
  auto retry = snapshot->task_retries.find(task.task_id);
  bool retry_not_due = retry != snapshot->task_retries.end() &&
                       retry->second.next_retry_at > clock->now();
  if (!snapshot->state.is<core::WorkflowSnapshotState::InProgress>() ||
      snapshot->get_task_result(task.task_id) || retry_not_due) {
    std::move(claim).release_quietly();
    return WorkflowStatus::InProgress{};
  }

  auto guards = check_post_claim_guards(task);
  // A store error here leaves the claim to expire in the store.
  if (!guards) return std::unexpected(std::move(guards.error()));
  if (*guards) {
    std::move(claim).release_quietly();
    return std::move(**guards);
  }

  auto outcome = execute_with_deadline_ext(tree, executor, task, *snapshot, claim);
  return settle_execution_result_ext(tree, task, *snapshot, std::move(claim), std::move(outcome));
}

}  // namespace velmor::runtime
