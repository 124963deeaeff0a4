#include "velmor/runtime/execution/lifecycle.h"

#include <utility>

#include "velmor/runtime/execution/executors.h"
#include "velmor/runtime/execution/helpers.h"
#include "velmor/runtime/messages.h"

namespace velmor::runtime::lifecycle {
namespace {

using core::Bytes;
using core::Clock;
using core::ExecutionPosition;
using core::WorkflowError;
using core::WorkflowSnapshot;
using core::WorkflowStatus;

RunOutcome status_only(WorkflowStatus status) {
  return {std::move(status), std::nullopt};
}

// The stored details of a run that a guard cancelled or paused. A failed
// reload only costs the details.
RunOutcome reload_interrupted_status(bool cancelled, std::string_view instance_id,
                                     persistence::SnapshotStore& store) {
  auto stored = store.load_snapshot(instance_id);
  if (cancelled) {
    WorkflowStatus::Cancelled status;
    if (stored) {
      if (auto details = stored->state.cancellation_details()) {
        status = {std::move(details->first), std::move(details->second)};
      }
    }
    return status_only(std::move(status));
  }
  WorkflowStatus::Paused status;
  if (stored) {
    if (auto details = stored->state.pause_details()) {
      status = {std::move(details->first), std::move(details->second)};
    }
  }
  return status_only(std::move(status));
}

// Where the run parked, for WorkflowStatus::Waiting: the fork's or the delay's id.
std::string parked_node_id(const WorkflowSnapshot& snapshot) {
  auto* in_progress = snapshot.state.get_if<core::WorkflowSnapshotState::InProgress>();
  if (!in_progress) return {};
  if (auto* fork = in_progress->position.get_if<ExecutionPosition::AtFork>()) return fork->fork_id;
  if (auto* delay = in_progress->position.get_if<ExecutionPosition::AtDelay>()) {
    return delay->delay_id;
  }
  return {};
}

RuntimeResult<void> save(const WorkflowSnapshot& snapshot, persistence::SnapshotStore& store) {
  if (auto saved = store.save_snapshot(snapshot); !saved) {
    return std::unexpected(RuntimeError(std::move(saved.error())));
  }
  return {};
}

// What a run parked at a delay or fork reports while it stays there: the
// status of a pending cancel or pause, or Waiting while the wake time is
// ahead. Nothing once the node may move on.
RuntimeResult<std::optional<WorkflowStatus>> held_status(persistence::SignalStore& store,
                                                         std::string_view instance_id,
                                                         std::string_view node_id,
                                                         core::DateTime wake_at,
                                                         const Clock& clock) {
  auto check = helpers::check_parked_position(store, instance_id, node_id, wake_at, clock);
  if (!check) return std::unexpected(std::move(check.error()));
  using Check = helpers::ParkedCheckResult;
  if (auto* c = std::get_if<Check::Cancelled>(&check->value)) return std::move(c->status);
  if (auto* p = std::get_if<Check::Paused>(&check->value)) return std::move(p->status);
  if (auto* w = std::get_if<Check::StillWaiting>(&check->value)) {
    return WorkflowStatus(WorkflowStatus::Waiting{w->node_id, w->wake_at});
  }
  return std::nullopt;
}

// Saves `snapshot`, which ends the run, and reports `ended` only when the
// store holds the run so: a caller that trusted a failed status the store
// does not hold would start the work again while the run, still at its last
// checkpoint, is carried on by someone else. A save whose commit went
// unanswered may have stored it all the same, which a read tells.
RuntimeResult<RunOutcome> end_run(const WorkflowSnapshot& snapshot,
                                  persistence::SnapshotStore& store, RunOutcome ended) {
  auto saved = store.save_snapshot(snapshot);
  if (saved) return ended;
  if (auto stored = store.load_snapshot(snapshot.instance_id)) {
    if (stored->state == snapshot.state) return ended;
  }
  return std::unexpected(RuntimeError(RunNotEnded{std::move(saved.error())}));
}

// A parked node is settled (its result recorded): the run moves to the next
// task, or, when the node was the last one, completes with that result. A
// checkpoint the store can never take (the event's payload makes it too
// large) ends the run failed with the store's refusal, as a task's output
// does in the walk (finalize_execution); any other failure leaves the run
// parked where it was, for a later resume.
RuntimeResult<std::optional<RunOutcome>> move_past_parked_node(
    WorkflowSnapshot& snapshot, std::string_view node_id,
    const std::optional<std::string>& next_task_id, persistence::SnapshotStore& store,
    const Clock& clock) {
  snapshot.move_past(node_id, next_task_id, clock);
  if (auto saved = store.save_snapshot(snapshot); !saved) {
    const bool final = saved.error().checkpoint_too_large;
    RuntimeError error(std::move(saved.error()));
    if (!final) return std::unexpected(std::move(error));
    auto ended = finalize_execution(std::unexpected(std::move(error)), snapshot, store, clock);
    if (!ended) return std::unexpected(std::move(ended.error()));
    return std::move(*ended);
  }
  if (next_task_id) return std::nullopt;
  // The output just recorded is the run's output; report it with the status.
  const auto* completed = snapshot.state.get_if<core::WorkflowSnapshotState::Completed>();
  return RunOutcome{WorkflowStatus::Completed{}, completed ? completed->final_output : Bytes()};
}

}  // namespace

RuntimeResult<WorkflowSnapshot> prepare_run(std::string_view instance_id,
                                            std::string_view definition_hash, Bytes input,
                                            std::string_view first_task_id,
                                            persistence::SnapshotStore& store, const Clock& clock) {
  auto snapshot = WorkflowSnapshot::with_initial_input(
      std::string(instance_id), std::string(definition_hash), std::move(input), clock);
  snapshot.update_position(ExecutionPosition::AtTask{std::string(first_task_id)}, clock);
  if (auto saved = save(snapshot, store); !saved) return std::unexpected(saved.error());
  return snapshot;
}

RuntimeResult<RunOutcome> finalize_execution(RuntimeResult<Bytes> walk_result,
                                             WorkflowSnapshot& snapshot,
                                             persistence::SnapshotStore& store,
                                             const Clock& clock) {
  if (walk_result) {
    snapshot.mark_completed(*walk_result, clock);
    return end_run(snapshot, store,
                   RunOutcome{WorkflowStatus::Completed{}, std::move(*walk_result)});
  }
  const RuntimeError& error = walk_result.error();
  if (auto* workflow = error.workflow_error()) {
    if (workflow->is<WorkflowError::Cancelled>()) {
      return reload_interrupted_status(true, snapshot.instance_id, store);
    }
    if (workflow->is<WorkflowError::Paused>()) {
      return reload_interrupted_status(false, snapshot.instance_id, store);
    }
    if (auto* waiting = workflow->get_if<WorkflowError::Waiting>()) {
      return status_only(WorkflowStatus::Waiting{parked_node_id(snapshot), waiting->wake_at});
    }
    if (auto* awaiting = workflow->get_if<WorkflowError::AwaitingSignal>()) {
      return status_only(WorkflowStatus::AwaitingSignal{awaiting->signal_id, awaiting->signal_name,
                                                        awaiting->wake_at});
    }
  }
  auto text = error.display();
  snapshot.mark_failed(text, clock);
  return end_run(snapshot, store, status_only(WorkflowStatus::Failed{std::move(text)}));
}

RuntimeResult<RunOutcome> run_durable(persistence::SignalStore& store,
                                      const core::WorkflowContinuation& tree,
                                      std::string_view definition_hash,
                                      std::string_view instance_id, std::string_view first_task_id,
                                      Bytes input, const TaskExecutor& executor,
                                      const Clock& clock) {
  auto snapshot = prepare_run(instance_id, definition_hash, input, first_task_id, store, clock);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto result = executors::execute_continuation_with_checkpointing(
      tree, std::move(input), *snapshot, store, executor, clock);
  return finalize_execution(std::move(result), *snapshot, store, clock);
}

std::optional<ResumeParkedPosition> ResumeParkedPosition::extract(
    const WorkflowSnapshot& snapshot) {
  auto* in_progress = snapshot.state.get_if<core::WorkflowSnapshotState::InProgress>();
  if (!in_progress) return std::nullopt;
  const auto& position = in_progress->position;
  if (auto* delay = position.get_if<ExecutionPosition::AtDelay>()) {
    return ResumeParkedPosition{Delay{delay->delay_id, delay->wake_at, delay->next_task_id}};
  }
  if (auto* fork = position.get_if<ExecutionPosition::AtFork>()) {
    return ResumeParkedPosition{Fork{fork->fork_id, fork->wake_at}};
  }
  if (auto* signal = position.get_if<ExecutionPosition::AtSignal>()) {
    return ResumeParkedPosition{
        Signal{signal->signal_id, signal->signal_name, signal->wake_at, signal->next_task_id}};
  }
  return std::nullopt;
}

RuntimeResult<std::optional<RunOutcome>> ResumeParkedPosition::resolve(
    WorkflowSnapshot& snapshot, std::string_view instance_id, persistence::SignalStore& store,
    const Clock& clock) && {
  if (auto* delay = std::get_if<Delay>(&value)) {
    auto held = held_status(store, instance_id, delay->delay_id, delay->wake_at, clock);
    if (!held) return std::unexpected(std::move(held.error()));
    if (*held) return status_only(std::move(**held));
    // The walk recorded the delay's result when it parked.
    return move_past_parked_node(snapshot, delay->delay_id, delay->next_task_id, store, clock);
  }

  if (auto* fork = std::get_if<Fork>(&value)) {
    auto held = held_status(store, instance_id, fork->fork_id, fork->wake_at, clock);
    if (!held) return std::unexpected(std::move(held.error()));
    if (*held) return status_only(std::move(**held));
    // The walk re-enters the fork and carries on from the stored branches.
    return std::nullopt;
  }

  auto& signal = std::get<Signal>(value);
  // A pending request wins over a queued event, which then stays queued.
  auto requested = helpers::apply_parked_requests(store, instance_id, signal.signal_id);
  if (!requested) return std::unexpected(std::move(requested.error()));
  if (*requested) return status_only(std::move(**requested));

  auto event = store.consume_event(instance_id, signal.signal_name);
  if (!event) return std::unexpected(RuntimeError(std::move(event.error())));
  if (*event) {
    snapshot.mark_task_completed(signal.signal_id, std::move(**event), clock);
  } else if (signal.wake_at && clock.now() >= *signal.wake_at) {
    // The wait timed out: the next node receives empty bytes.
    snapshot.mark_task_completed(signal.signal_id, Bytes(), clock);
  } else {
    return status_only(
        WorkflowStatus::AwaitingSignal{signal.signal_id, signal.signal_name, signal.wake_at});
  }
  return move_past_parked_node(snapshot, signal.signal_id, signal.next_task_id, store, clock);
}

RuntimeResult<Bytes> get_resume_input(const WorkflowSnapshot& snapshot) {
  auto cannot_resume = [](std::string_view reason) {
    return std::unexpected(RuntimeError(WorkflowError::CannotResume{std::string(reason)}));
  };
  auto* in_progress = snapshot.state.get_if<core::WorkflowSnapshotState::InProgress>();
  if (!in_progress) return cannot_resume(messages::kNotInProgress);
  if (!in_progress->completed_tasks.empty()) {
    if (auto output = snapshot.get_last_task_output()) return std::move(*output);
    return cannot_resume(messages::kNoTaskResults);
  }
  if (snapshot.initial_input) return *snapshot.initial_input;
  return cannot_resume(messages::kNoInitialInput);
}

RuntimeResult<ResumeOutcome> prepare_resume(std::string_view instance_id,
                                            std::string_view definition_hash,
                                            persistence::SignalStore& store, const Clock& clock) {
  auto loaded = store.load_snapshot(instance_id);
  if (!loaded) return std::unexpected(RuntimeError(std::move(loaded.error())));
  return prepare_loaded(std::move(*loaded), definition_hash, store, clock);
}

RuntimeResult<ResumeOutcome> prepare_loaded(WorkflowSnapshot snapshot,
                                            std::string_view definition_hash,
                                            persistence::SignalStore& store, const Clock& clock) {
  const std::string instance_id = snapshot.instance_id;
  if (snapshot.definition_hash != definition_hash) {
    return std::unexpected(RuntimeError(
        WorkflowError::DefinitionMismatch{std::string(definition_hash), snapshot.definition_hash}));
  }
  if (auto status = snapshot.state.as_terminal_status()) {
    // A paused run must be unpaused before a resume carries it on.
    if (status->is<WorkflowStatus::Paused>()) {
      return ResumeOutcome{ResumeOutcome::Halted{status_only(std::move(*status))}};
    }
    return ResumeOutcome{ResumeOutcome::Finished{std::move(*status)}};
  }
  if (auto parked = ResumeParkedPosition::extract(snapshot)) {
    auto settled = std::move(*parked).resolve(snapshot, instance_id, store, clock);
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (*settled) return ResumeOutcome{ResumeOutcome::Halted{std::move(**settled)}};
  }
  auto input = get_resume_input(snapshot);
  if (!input) return std::unexpected(std::move(input.error()));
  // The walk starts again at the root and takes every later node's input
  // from the stored results, so the input it needs is the root's own: the
  // run's initial input. The last result is not always that: after a process
  // ended inside a fork it is a branch's, which a root fork would hand to the
  // branches still to run, or a stored delay at the root would hand on.
  if (snapshot.initial_input) *input = *snapshot.initial_input;
  return ResumeOutcome{ResumeOutcome::Ready{std::move(snapshot), std::move(*input)}};
}

RuntimeResult<RunOutcome> resume_durable(persistence::SignalStore& store,
                                         const core::WorkflowContinuation& tree,
                                         std::string_view definition_hash,
                                         std::string_view instance_id, const TaskExecutor& executor,
                                         const Clock& clock, const helpers::WalkOptions& options) {
  auto loaded = store.load_snapshot(instance_id);
  if (!loaded) return std::unexpected(RuntimeError(std::move(loaded.error())));
  return resume_loaded(store, tree, definition_hash, std::move(*loaded), executor, clock, options);
}

RuntimeResult<RunOutcome> resume_loaded(persistence::SignalStore& store,
                                        const core::WorkflowContinuation& tree,
                                        std::string_view definition_hash, WorkflowSnapshot snapshot,
                                        const TaskExecutor& executor, const Clock& clock,
                                        const helpers::WalkOptions& options) {
  const std::string instance_id = snapshot.instance_id;
  auto prepared = prepare_loaded(std::move(snapshot), definition_hash, store, clock);
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  if (auto* ready = std::get_if<ResumeOutcome::Ready>(&prepared->value)) {
    auto result = executors::execute_continuation_with_checkpointing(
        tree, std::move(ready->input), ready->snapshot, store, executor, clock, options);
    return finalize_execution(std::move(result), ready->snapshot, store, clock);
  }
  if (auto* halted = std::get_if<ResumeOutcome::Halted>(&prepared->value)) {
    return std::move(halted->outcome);
  }
  auto& finished = std::get<ResumeOutcome::Finished>(prepared->value);
  if (!finished.status.is<WorkflowStatus::Completed>()) return status_only(finished.status);
  // A completed run reports its stored final output; if that cannot be read
  // now, the status still stands.
  std::optional<Bytes> output;
  if (auto stored = store.load_snapshot(instance_id)) {
    if (auto* completed = stored->state.get_if<core::WorkflowSnapshotState::Completed>()) {
      output = completed->final_output;
    }
  }
  return RunOutcome{std::move(finished.status), std::move(output)};
}

RunOutcome still_in_progress() {
  return status_only(WorkflowStatus::InProgress{});
}

namespace {

RuntimeResult<void> refuse_repeated_ids(const core::WorkflowContinuation& tree) {
  if (auto repeated = tree.repeated_id()) {
    return std::unexpected(RuntimeError(WorkflowError::DuplicateTaskId{std::move(*repeated)}));
  }
  return {};
}

// A walk under a hold that was lost on the way stopped without finishing:
// the run belongs to someone else now, and only they can say how it ends.
// A forked process's copy of a walk stopped at its first write: the run
// goes on in the parent.
RuntimeResult<RunOutcome> unless_lost(const HeldRun& held, RuntimeResult<RunOutcome> outcome) {
  if (held.of_another_process()) {
    return std::unexpected(
        RuntimeError(persistence::BackendError::backend(std::string(messages::kRunHeldByParent))));
  }
  if (held.lost()) return still_in_progress();
  return outcome;
}

// Runs the walk; when an interrupt ends it while its task still runs on
// another thread, the hold stays until that task has returned.
template <class Walk>
RuntimeResult<RunOutcome> keeping_hold_while_task_runs(HeldRun& held, Walk walk) {
  try {
    return walk();
  } catch (const WalkInterrupted& interrupted) {
    if (interrupted.still_running) held.keep_until(interrupted.still_running);
    throw;
  }
}

// What a run or resume that found another runner's walk reports: that
// walk's final status (a completed run with its output), or in progress.
RunOutcome outcome_of_other(const WorkflowSnapshot& snapshot) {
  auto status = snapshot.state.as_terminal_status();
  if (!status) return still_in_progress();
  std::optional<Bytes> output;
  if (auto* completed = snapshot.state.get_if<core::WorkflowSnapshotState::Completed>()) {
    output = completed->final_output;
  }
  return RunOutcome{std::move(*status), std::move(output)};
}

}  // namespace

RuntimeResult<RunOutcome> run_held(ClaimKeeper& keeper, const RunHolder& holder,
                                   const core::WorkflowContinuation& tree,
                                   std::string_view definition_hash, std::string_view instance_id,
                                   std::string_view first_task_id, Bytes input,
                                   const TaskExecutor& executor, const Clock& clock) {
  if (auto refused = refuse_repeated_ids(tree); !refused) return std::unexpected(refused.error());
  keeper.release_waiting(instance_id);
  HeldRun held(keeper, holder);
  auto taken = held.take_over(instance_id, first_task_id, HeldRun::Intent::StartAfresh);
  if (!taken) return std::unexpected(RuntimeError(std::move(taken.error())));
  switch (taken->taken) {
    case HeldRun::Taken::Held:
      break;
    case HeldRun::Taken::Overtaken:
      return outcome_of_other(*taken->snapshot);
    case HeldRun::Taken::Free:
    case HeldRun::Taken::HeldElsewhere:
      return still_in_progress();
  }
  // Requests stored for the run this one replaces do not reach it.
  held.start_afresh_at_next_save();
  return unless_lost(held, keeping_hold_while_task_runs(held, [&] {
                       return run_durable(held, tree, definition_hash, instance_id, first_task_id,
                                          std::move(input), executor, clock);
                     }));
}

RuntimeResult<RunOutcome> resume_held(ClaimKeeper& keeper, const RunHolder& holder,
                                      const core::WorkflowContinuation& tree,
                                      std::string_view definition_hash,
                                      std::string_view instance_id, const TaskExecutor& executor,
                                      const Clock& clock) {
  if (auto refused = refuse_repeated_ids(tree); !refused) return std::unexpected(refused.error());
  // A claim this engine could not release when an earlier call ended (the
  // store was away) would make this call find the run held, by itself.
  keeper.release_waiting(instance_id);
  HeldRun held(keeper, holder);
  auto taken = held.take_over(instance_id, tree.first_task_id(), HeldRun::Intent::Resume);
  if (!taken) return std::unexpected(RuntimeError(std::move(taken.error())));
  if (taken->taken == HeldRun::Taken::HeldElsewhere) return still_in_progress();
  // Not stored when it was read: a run started since is another caller's,
  // and this resume reports what it found.
  if (!taken->snapshot) {
    return std::unexpected(
        RuntimeError(persistence::BackendError::not_found(std::string(instance_id))));
  }
  return unless_lost(held, keeping_hold_while_task_runs(held, [&] {
                       return resume_loaded(held, tree, definition_hash,
                                            std::move(*taken->snapshot), executor, clock);
                     }));
}

}  // namespace velmor::runtime::lifecycle
