/*
 * Step helpers for the checkpointing walk: guards that apply pending cancel and pause requests,
 * per-task execution with deadlines and stored-result skipping, a retry loop that records failures
 * in the snapshot, and parking at delays and signal waits. A task step runs the guards, arms the
 * deadline, retries the attempt, moves the position to the next node and saves, then runs the
 * guards again. The snapshot's single task_deadline is state shared by these helpers: it is armed
 * before an attempt, refreshed, checked after the executor returns, and cleared on success or
 * retry. Parked runs are later checked here for requests and wake time.
 */
#include "velmor/runtime/execution/helpers.h"

#include <utility>

#include "velmor/runtime/messages.h"

namespace velmor::runtime::helpers {
namespace {

using core::Bytes;
using core::Clock;
using core::DateTime;
using core::Duration;
using core::WorkflowError;
using core::WorkflowSnapshot;

// The timeout is rebuilt from the deadline's stored milliseconds.
RuntimeError timed_out(const core::TaskDeadline& deadline) {
  return WorkflowError::TaskTimedOut{deadline.task_id, Duration::from_millis(deadline.timeout_ms)};
}

// When the snapshot's deadline has passed: clears it and answers the timeout
// it describes. Otherwise nothing, and the deadline stays.
std::optional<RuntimeError> take_passed_deadline(WorkflowSnapshot& snapshot, const Clock& clock) {
  // A deadline equal to now counts as passed.
  if (!snapshot.task_deadline || clock.now() < snapshot.task_deadline->deadline) {
    return std::nullopt;
  }
  auto error = timed_out(*snapshot.task_deadline);
  snapshot.task_deadline.reset();
  return error;
}

// Names the first task of the successor so that a parked position records where to go on; gives
// nothing when the node is last.
std::optional<std::string> next_first_task_id(const core::OwnedContinuation& next) {
  if (!next) return std::nullopt;
  return std::string(next->first_task_id());
}

}  // namespace

// Turns an applied request into a Cancelled or Paused error for the walk. The interrupted task id,
// which is nullopt outside tasks, is passed on to the store.
RuntimeResult<void> check_guards(persistence::SignalStore& store, std::string_view instance_id,
                                 std::optional<std::string_view> interrupted_at_task) {
  auto applied = store.apply_pending_request(instance_id, interrupted_at_task);
  if (!applied) return std::unexpected(RuntimeError(std::move(applied.error())));
  switch (*applied) {
    case persistence::AppliedRequest::Cancelled:
      return std::unexpected(RuntimeError(WorkflowError::Cancelled{}));
    case persistence::AppliedRequest::Paused:
      return std::unexpected(RuntimeError(WorkflowError::Paused{}));
    case persistence::AppliedRequest::None:
      break;
  }
  return {};
}

// Without a policy a failure is never retried.
bool may_retry(const core::RetryPolicy* retry_policy, const WorkflowSnapshot& snapshot,
               std::string_view task_id) {
  // retries_exhausted counts recorded failures, of which there are none
  // before the first: max_retries 0 must be read here.
  return retry_policy && retry_policy->max_retries > 0 && !snapshot.retries_exhausted(task_id);
}

// Arms a deadline and saves it only for a task that has a timeout and no stored result, so a task
// passed by its stored result never gets one.
RuntimeResult<void> set_deadline_if_needed(WorkflowSnapshot& snapshot,
                                           persistence::SnapshotStore& store,
                                           std::string_view task_id,
                                           std::optional<Duration> timeout, const Clock& clock) {
  if (!timeout || snapshot.get_task_result(task_id)) return {};
  snapshot.set_task_deadline(std::string(task_id), *timeout, clock);
  if (auto saved = store.save_snapshot(snapshot); !saved) {
    return std::unexpected(RuntimeError(std::move(saved.error())));
  }
  return {};
}

RuntimeResult<Bytes> execute_or_skip_task(std::string_view task_id, const Bytes& input,
                                          TaskInputKind input_kind, WorkflowSnapshot& snapshot,
                                          const TaskExecutor& executor, const Clock& clock) {
  // A stored result wins, and any leftover deadline is dropped.
  if (auto* stored = snapshot.get_task_result(task_id)) {
    snapshot.task_deadline.reset();
    return stored->output;
  }
  // Only a deadline armed earlier is checked and refreshed; without one the attempt runs with no
  // time limit.
  if (snapshot.task_deadline) {
    if (auto error = take_passed_deadline(snapshot, clock)) return std::unexpected(*error);
    // The attempt gets its whole timeout from now.
    snapshot.refresh_task_deadline(clock);
    // A running task cannot be cut short, so a timeout under a millisecond
    // (a deadline reached at once) fails the attempt without running it.
    if (auto error = take_passed_deadline(snapshot, clock)) return std::unexpected(*error);
  }
  auto output = executor(task_id, input, input_kind);
  if (!output) return std::unexpected(RuntimeError(std::move(output.error())));
  // The timeout is checked only after the executor returns: an attempt that succeeds late still
  // fails with TaskTimedOut and its output is discarded.
  if (auto error = take_passed_deadline(snapshot, clock)) return std::unexpected(*error);
  snapshot.task_deadline.reset();
  // The result is marked in the snapshot only; the caller saves it.
  snapshot.mark_task_completed(std::string(task_id), *output, clock);
  return std::move(*output);
}

// Loops over attempts, and success clears the task's retry state. A failure that may be retried is
// recorded, which yields the time of the next try, and the deadline is cleared. With a store the
// snapshot is saved, and for a deferring worker the run returns Waiting instead of sleeping.
// Otherwise the loop sleeps until that time and re-arms the deadline before the next attempt.
RuntimeResult<Bytes> retry_with_checkpoint(
    std::string_view task_id, const core::RetryPolicy* retry_policy,
    std::optional<Duration> timeout, WorkflowSnapshot& snapshot, persistence::SnapshotStore* store,
    const Attempt& attempt, const Clock& clock, std::optional<std::string_view> deferring_worker) {
  for (;;) {
    auto result = attempt(snapshot);
    if (result) {
      snapshot.clear_retry_state(task_id);
      return result;
    }
    // When retries are over or not allowed, the failure is returned as it is.
    if (!may_retry(retry_policy, snapshot, task_id)) return result;

    auto next_retry_at = snapshot.record_retry(task_id, *retry_policy, result.error().display(),
                                               deferring_worker, clock);
    // The failed attempt's deadline must not carry over to the next attempt.
    snapshot.task_deadline.reset();
    if (store) {
      if (auto saved = store->save_snapshot(snapshot); !saved) {
        return std::unexpected(RuntimeError(std::move(saved.error())));
      }
      if (deferring_worker) {
        // The run waits for its retry, left to a later search.
        WorkflowError waiting = WorkflowError::Waiting{next_retry_at};
        return std::unexpected<RuntimeError>(std::move(waiting));
      }
    }
    // A retry time already in the past means no sleep.
    if (clock.now() < next_retry_at) clock.sleep_until(next_retry_at);
    if (store) {
      // Re-arming needs a store to save to; the branch attempt arms its own deadline inside each
      // call instead.
      if (auto set = set_deadline_if_needed(snapshot, *store, task_id, timeout, clock); !set) {
        return std::unexpected(std::move(set.error()));
      }
    }
  }
}

// The final guard check runs after the save, so a cancel or pause requested while the task ran
// takes effect with the task's result already kept.
RuntimeResult<Bytes> execute_task_step(const core::WorkflowContinuation::Task& task,
                                       const Bytes& input, TaskInputKind input_kind,
                                       WorkflowSnapshot& snapshot, persistence::SignalStore& store,
                                       const TaskExecutor& executor, const Clock& clock,
                                       const WalkOptions& options) {
  if (auto guards = check_guards(store, snapshot.instance_id, task.id); !guards) {
    return std::unexpected(std::move(guards.error()));
  }
  if (auto set = set_deadline_if_needed(snapshot, store, task.id, task.timeout, clock); !set) {
    return std::unexpected(std::move(set.error()));
  }
  // A resumed walk passes the tasks done before by their stored results. The
  // run stands further on by then: moving it back to such a task's successor
  // would rewind it to a node that is done, where no search offers it again.
  const bool passed_by =
      snapshot.get_task_result(task.id) != nullptr &&
      snapshot.standing_node() != std::optional<std::string_view>(task.id);
  const core::RetryPolicy* policy = task.retry_policy ? &*task.retry_policy : nullptr;
  auto output = retry_with_checkpoint(
      task.id, policy, task.timeout, snapshot, &store,
      [&](WorkflowSnapshot& s) {
        return execute_or_skip_task(task.id, input, input_kind, s, executor, clock);
      },
      clock, options.deferring_worker);
  if (!output) return output;

  // Without a successor, or when the task was passed by, the position stays where it is; the
  // snapshot is saved either way.
  if (task.next && !passed_by) {
    snapshot.update_position(
        core::ExecutionPosition::AtTask{std::string(task.next->first_task_id())}, clock);
  }
  if (auto saved = store.save_snapshot(snapshot); !saved) {
    return std::unexpected(RuntimeError(std::move(saved.error())));
  }
  if (auto guards = check_guards(store, snapshot.instance_id, std::nullopt); !guards) {
    return std::unexpected(std::move(guards.error()));
  }
  return output;
}

// The branch form of a task attempt. A stored result is returned as it is. Otherwise a deadline is
// armed from the timeout in the branch copy only, the executor runs, and a successful result is
// saved to the store under the task id instead of being marked in the copy.
RuntimeResult<Bytes> branch_execute_or_skip_task(
    std::string_view task_id, std::optional<Duration> timeout, const Bytes& input,
    TaskInputKind input_kind, WorkflowSnapshot& branch_snapshot, persistence::SnapshotStore& store,
    std::string_view instance_id, const TaskExecutor& executor, const Clock& clock) {
  if (auto* stored = branch_snapshot.get_task_result(task_id)) return stored->output;
  // Unlike the main path, the deadline is set afresh on every attempt and is never checked before
  // the executor runs.
  if (timeout) branch_snapshot.set_task_deadline(std::string(task_id), *timeout, clock);
  auto output = executor(task_id, input, input_kind);
  if (!output) return std::unexpected(RuntimeError(std::move(output.error())));
  if (auto error = take_passed_deadline(branch_snapshot, clock)) return std::unexpected(*error);
  branch_snapshot.task_deadline.reset();
  if (auto saved = store.save_task_result(instance_id, task_id, *output); !saved) {
    return std::unexpected(RuntimeError(std::move(saved.error())));
  }
  return std::move(*output);
}

DateTime wake_time_after(DateTime now, Duration span) {
  // Near the end of the range "wake at the end of time" is the honest answer;
  // aborting the walk would strand the run half-way.
  return now.saturating_add(span);
}

// Positions the run at the delay with its start time, wake time and successor, records the input,
// and saves once. Returns Waiting, or the store error if the save failed.
RuntimeError park_at_delay(const core::WorkflowContinuation::Delay& delay, const Bytes& input,
                           WorkflowSnapshot& snapshot, persistence::SnapshotStore& store,
                           const Clock& clock) {
  auto now = clock.now();
  auto wake_at = wake_time_after(now, delay.duration);
  snapshot.update_position(
      core::ExecutionPosition::AtDelay{delay.id, now, wake_at, next_first_task_id(delay.next)},
      clock);
  // A delay's recorded result is the input it received: a resume after the
  // wake time carries on from it.
  snapshot.mark_task_completed(delay.id, input, clock);
  if (auto saved = store.save_snapshot(snapshot); !saved) return std::move(saved.error());
  return WorkflowError::Waiting{wake_at};
}

// First tries to take the store's event for the signal. An event already there becomes the wait's
// result, the position moves to the successor's first task, the snapshot is saved, and
// SignalConsumed tells the walk to go on. Otherwise the run parks at the signal with an optional
// wake time and returns AwaitingSignal.
RuntimeError park_at_signal(const core::WorkflowContinuation::AwaitSignal& wait,
                            WorkflowSnapshot& snapshot, persistence::SignalStore& store,
                            const Clock& clock) {
  auto event = store.consume_event(snapshot.instance_id, wait.signal_name);
  if (!event) return std::move(event.error());
  if (*event) {
    // Recorded under the wait node's id, never under the signal name.
    snapshot.mark_task_completed(wait.id, std::move(**event), clock);
    // With no successor the position is left as it was.
    if (wait.next) {
      snapshot.update_position(
          core::ExecutionPosition::AtTask{std::string(wait.next->first_task_id())}, clock);
    }
    if (auto saved = store.save_snapshot(snapshot); !saved) return std::move(saved.error());
    return WorkflowError::SignalConsumed{};
  }
  std::optional<DateTime> wake_at;
  if (wait.timeout) wake_at = wake_time_after(clock.now(), *wait.timeout);
  snapshot.update_position(core::ExecutionPosition::AtSignal{wait.id, wait.signal_name, wake_at,
                                                             next_first_task_id(wait.next)},
                           clock);
  if (auto saved = store.save_snapshot(snapshot); !saved) return std::move(saved.error());
  return WorkflowError::AwaitingSignal{wait.id, wait.signal_name, wake_at};
}

// Cancel is checked before pause, so when both are pending the run reports cancelled. The status
// takes its details from the reloaded snapshot when the state has them, and otherwise keeps
// default details.
RuntimeResult<std::optional<core::WorkflowStatus>> apply_parked_requests(
    persistence::SignalStore& store, std::string_view instance_id, std::string_view node_id) {
  auto cancelled = store.check_and_cancel(instance_id, node_id);
  if (!cancelled) return std::unexpected(RuntimeError(std::move(cancelled.error())));
  if (*cancelled) {
    // Unlike finalisation, a failed reload here is an error, not a status
    // without details.
    auto stored = store.load_snapshot(instance_id);
    if (!stored) return std::unexpected(RuntimeError(std::move(stored.error())));
    core::WorkflowStatus::Cancelled status;
    if (auto details = stored->state.cancellation_details()) {
      status = {std::move(details->first), std::move(details->second)};
    }
    return core::WorkflowStatus(std::move(status));
  }
  auto paused = store.check_and_pause(instance_id);
  if (!paused) return std::unexpected(RuntimeError(std::move(paused.error())));
  if (*paused) {
    auto stored = store.load_snapshot(instance_id);
    if (!stored) return std::unexpected(RuntimeError(std::move(stored.error())));
    core::WorkflowStatus::Paused status;
    if (auto details = stored->state.pause_details()) {
      status = {std::move(details->first), std::move(details->second)};
    }
    return core::WorkflowStatus(std::move(status));
  }
  return std::nullopt;
}

// Requests win over time: a cancel or pause is reported even after the wake time has passed.
// Otherwise a wake time still ahead keeps the run waiting, and one at or before now makes it
// ready.
RuntimeResult<ParkedCheckResult> check_parked_position(persistence::SignalStore& store,
                                                       std::string_view instance_id,
                                                       std::string_view node_id, DateTime wake_at,
                                                       const Clock& clock) {
  auto requested = apply_parked_requests(store, instance_id, node_id);
  if (!requested) return std::unexpected(std::move(requested.error()));
  if (auto& status = *requested) {
    // Any status other than cancelled is the paused one, since apply_parked_requests yields only
    // those two.
    if (status->is<core::WorkflowStatus::Cancelled>()) {
      return ParkedCheckResult{ParkedCheckResult::Cancelled{std::move(*status)}};
    }
    return ParkedCheckResult{ParkedCheckResult::Paused{std::move(*status)}};
  }
  if (clock.now() < wake_at) {
    return ParkedCheckResult{ParkedCheckResult::StillWaiting{std::string(node_id), wake_at}};
  }
  return ParkedCheckResult{ParkedCheckResult::Ready{}};
}

}  // namespace velmor::runtime::helpers
