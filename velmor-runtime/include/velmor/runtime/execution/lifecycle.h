#pragma once
// A durable run and a durable resume from start to end: preparing the
// snapshot (a new one, or the stored one with its parked position settled),
// the checkpointing walk, and finalisation into the status reported to the
// caller. Written once against the store interfaces; every store behaves the
// same here.
//
// Thread-safe as far as the store is: each call owns its snapshot.

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "velmor/core/bytes.h"
#include "velmor/core/clock.h"
#include "velmor/core/date_time.h"
#include "velmor/core/snapshot.h"
#include "velmor/core/workflow.h"
#include "velmor/core/workflow_status.h"
#include "velmor/persistence/backend.h"
#include "velmor/runtime/error.h"
#include "velmor/runtime/execution/helpers.h"
#include "velmor/runtime/held_run.h"
#include "velmor/runtime/task_executor.h"

namespace velmor::runtime::lifecycle {

// What a run or resume reports: the status, and the final output beside a
// completed one.
using RunOutcome = std::pair<core::WorkflowStatus, std::optional<core::Bytes>>;

// A new InProgress snapshot at AtTask(first_task_id), saved. Replaces whatever
// the store holds under the instance id; stored events stay and reach the new
// run (requests too, unless the save drops them: run_held's does).
[[nodiscard]] RuntimeResult<core::WorkflowSnapshot> prepare_run(
    std::string_view instance_id, std::string_view definition_hash, core::Bytes input,
    std::string_view first_task_id, persistence::SnapshotStore& store, const core::Clock& clock);

// Turns the walk's result into the outcome: an output completes the run;
// cancelled and paused read their details back from the store; waiting and
// awaiting-signal report where the run parked; every other error fails the
// run. A completed or failed status is reported only when the store holds
// it: when the save that ends the run fails and the store does not hold the
// run ended, the error is RunNotEnded (the run stays at its last
// checkpoint).
[[nodiscard]] RuntimeResult<RunOutcome> finalize_execution(RuntimeResult<core::Bytes> walk_result,
                                                           core::WorkflowSnapshot& snapshot,
                                                           persistence::SnapshotStore& store,
                                                           const core::Clock& clock);

// prepare_run, the checkpointing walk from the tree's root, finalize_execution.
// first_task_id is WorkflowContinuation::first_task_id of the root.
[[nodiscard]] RuntimeResult<RunOutcome> run_durable(
    persistence::SignalStore& store, const core::WorkflowContinuation& tree,
    std::string_view definition_hash, std::string_view instance_id, std::string_view first_task_id,
    core::Bytes input, const TaskExecutor& executor, const core::Clock& clock);

// Where an InProgress snapshot stands parked.
struct ResumeParkedPosition {
  struct Delay {
    std::string delay_id;
    core::DateTime wake_at;
    std::optional<std::string> next_task_id;
  };
  struct Fork {
    std::string fork_id;
    core::DateTime wake_at;
  };
  struct Signal {
    std::string signal_id;
    std::string signal_name;
    std::optional<core::DateTime> wake_at;  // the wait's timeout
    std::optional<std::string> next_task_id;
  };
  std::variant<Delay, Fork, Signal> value;

  // Nothing unless the snapshot is InProgress at AtDelay, AtFork or AtSignal.
  static std::optional<ResumeParkedPosition> extract(const core::WorkflowSnapshot& snapshot);

  // Settles the parked position: pending cancel and pause requests first,
  // then a queued event or the wake time. Nothing means the run goes on (the
  // snapshot moved on and was saved where needed); an outcome is reported at
  // once: cancelled, paused, still waiting, or completed with the output it
  // recorded when the parked node was the last one.
  [[nodiscard]] RuntimeResult<std::optional<RunOutcome>> resolve(core::WorkflowSnapshot& snapshot,
                                                                 std::string_view instance_id,
                                                                 persistence::SignalStore& store,
                                                                 const core::Clock& clock) &&;
};

// The last completed node's output, or the initial input when nothing has
// completed; refuses a run that offers neither (or is not in progress).
[[nodiscard]] RuntimeResult<core::Bytes> get_resume_input(const core::WorkflowSnapshot& snapshot);

struct ResumeOutcome {
  // The walk carries on with this snapshot and input.
  struct Ready {
    core::WorkflowSnapshot snapshot;
    core::Bytes input;
  };
  // The stored run had ended: Completed, Failed or Cancelled.
  struct Finished {
    core::WorkflowStatus status;
  };
  // Report at once: a paused run, or what settling the parked position gave.
  struct Halted {
    RunOutcome outcome;
  };
  std::variant<Ready, Finished, Halted> value;
};

// Loads the stored snapshot, refuses another definition, reports an ended or
// paused run, settles a parked position and finds the walk's input (the
// run's initial input, which the walk starts from at the root; the result of
// get_resume_input when the snapshot keeps none, whose refusals apply always).
[[nodiscard]] RuntimeResult<ResumeOutcome> prepare_resume(std::string_view instance_id,
                                                          std::string_view definition_hash,
                                                          persistence::SignalStore& store,
                                                          const core::Clock& clock);
// prepare_resume after its load, on a snapshot read already.
[[nodiscard]] RuntimeResult<ResumeOutcome> prepare_loaded(core::WorkflowSnapshot snapshot,
                                                          std::string_view definition_hash,
                                                          persistence::SignalStore& store,
                                                          const core::Clock& clock);

// prepare_resume, then the checkpointing walk from the tree's root and
// finalize_execution; an ended run is reported without running anything (a
// completed one with its stored final output).
[[nodiscard]] RuntimeResult<RunOutcome> resume_durable(
    persistence::SignalStore& store, const core::WorkflowContinuation& tree,
    std::string_view definition_hash, std::string_view instance_id, const TaskExecutor& executor,
    const core::Clock& clock, const helpers::WalkOptions& options = {});
// resume_durable on a snapshot read already.
[[nodiscard]] RuntimeResult<RunOutcome> resume_loaded(
    persistence::SignalStore& store, const core::WorkflowContinuation& tree,
    std::string_view definition_hash, core::WorkflowSnapshot snapshot,
    const TaskExecutor& executor, const core::Clock& clock,
    const helpers::WalkOptions& options = {});

// The outcome of a run that someone else carries on: in progress, no output.
RunOutcome still_in_progress();

// A durable engine's run and resume, one runner per run: each first takes
// the run over (HeldRun::take_over; a run starts afresh at the first task,
// and the requests stored for the run it replaces go) and then carries it on
// under the hold. A run that someone else holds is left alone: nothing runs,
// nothing is replaced, and the outcome is still_in_progress(); the same when
// the hold is lost on the way. A run that another call started and carried on
// between this one's first look and its claim is reported as that call left
// it (its final status, or in progress). A resume that found nothing stored
// fails with the store's not-found error, also when a run was started since.
// A tree with a repeated node id is refused with
// WorkflowError::DuplicateTaskId before anything is stored: results are keyed
// by id, so a repeated one would silently skip a node.
// The walk works on the keeper's store, whose keeper renews the claims. When
// a WalkInterrupted that names a task still running ends the walk, the claim
// stays (renewed) until that task has returned (HeldRun::keep_until). Before
// it takes the run, a call releases the claims on the run that an earlier
// call through the same keeper let go while the store was away
// (ClaimKeeper::release_waiting).
[[nodiscard]] RuntimeResult<RunOutcome> run_held(
    ClaimKeeper& keeper, const RunHolder& holder, const core::WorkflowContinuation& tree,
    std::string_view definition_hash, std::string_view instance_id, std::string_view first_task_id,
    core::Bytes input, const TaskExecutor& executor, const core::Clock& clock);
[[nodiscard]] RuntimeResult<RunOutcome> resume_held(ClaimKeeper& keeper,
                                                    const RunHolder& holder,
                                                    const core::WorkflowContinuation& tree,
                                                    std::string_view definition_hash,
                                                    std::string_view instance_id,
                                                    const TaskExecutor& executor,
                                                    const core::Clock& clock);

}  // namespace velmor::runtime::lifecycle
