#pragma once
// The steps of the durable walk that run one Task node and park at delays and
// signal waits: the pause and cancel guards, the task's deadline, one attempt
// (reusing a stored result), the retry loop with its back-off wait, and the
// whole task step with its checkpoint. Every operation works on the caller's
// exclusive in-memory snapshot and reads the time through the given clock.
//
// Not thread-safe: one walk per snapshot; the store may be shared.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmor/core/bytes.h"
#include "velmor/core/clock.h"
#include "velmor/core/duration.h"
#include "velmor/core/snapshot.h"
#include "velmor/core/task.h"
#include "velmor/core/workflow.h"
#include "velmor/core/workflow_status.h"
#include "velmor/persistence/backend.h"
#include "velmor/runtime/error.h"
#include "velmor/runtime/task_executor.h"

namespace velmor::runtime::helpers {

// Asks the store to apply a pending cancel request, then (only when there was
// none) a pending pause request, in one guard check. An applied request ends
// the walk with WorkflowError::Cancelled or ::Paused without details: the
// store changed its own copy of the snapshot, never the walk's, and
// finalisation reads the details back from there.
[[nodiscard]] RuntimeResult<void> check_guards(persistence::SignalStore& store,
                                               std::string_view instance_id,
                                               std::optional<std::string_view> interrupted_at_task);

// Gives a task with a timeout and no stored result its deadline, and saves it.
[[nodiscard]] RuntimeResult<void> set_deadline_if_needed(core::WorkflowSnapshot& snapshot,
                                                         persistence::SnapshotStore& store,
                                                         std::string_view task_id,
                                                         std::optional<core::Duration> timeout,
                                                         const core::Clock& clock);

// One attempt of a task on the main path: a stored result is reused; a
// deadline already passed fails the attempt without running it; otherwise
// the deadline restarts, the executor runs, and an output that arrives at or
// after the deadline counts as a timeout (a synchronous task cannot be cut
// short, and a late result must not pass for a punctual one). A fresh output
// is recorded in the snapshot. No store call.
[[nodiscard]] RuntimeResult<core::Bytes> execute_or_skip_task(
    std::string_view task_id, const core::Bytes& input, TaskInputKind input_kind,
    core::WorkflowSnapshot& snapshot, const TaskExecutor& executor, const core::Clock& clock);

// One attempt, run again for each retry; it works on the snapshot the retry
// loop was given.
using Attempt = std::function<RuntimeResult<core::Bytes>(core::WorkflowSnapshot& snapshot)>;

// Whether a task that just failed may run again: it has a policy that allows
// retries (max_retries 0 allows none) and has not used them up.
bool may_retry(const core::RetryPolicy* retry_policy, const core::WorkflowSnapshot& snapshot,
               std::string_view task_id);

// How the main path treats a failed attempt that may be retried. By default
// the walk records it, waits for the retry time and tries again. With a
// deferring worker the failure is recorded as that worker's and saved, and
// the walk ends there with WorkflowError::Waiting until the retry time: the
// task is left to a later task search, so a worker never sits out a back-off.
struct WalkOptions {
  std::optional<std::string> deferring_worker;
};

// Runs attempts until one succeeds or the retry policy gives up. Each retried
// failure is recorded (and, with a store, saved together with a fresh
// deadline) and the thread waits until the recorded retry time, unless a
// deferring worker is given (see WalkOptions; requires a store). Without a
// store (inside a fork branch) nothing is saved between attempts.
[[nodiscard]] RuntimeResult<core::Bytes> retry_with_checkpoint(
    std::string_view task_id, const core::RetryPolicy* retry_policy,
    std::optional<core::Duration> timeout, core::WorkflowSnapshot& snapshot,
    persistence::SnapshotStore* store, const Attempt& attempt, const core::Clock& clock,
    std::optional<std::string_view> deferring_worker = std::nullopt);

// One Task node of the main path: guards, deadline, attempts with retries,
// position moved to the next node, checkpoint save, guards again.
[[nodiscard]] RuntimeResult<core::Bytes> execute_task_step(
    const core::WorkflowContinuation::Task& task, const core::Bytes& input,
    TaskInputKind input_kind, core::WorkflowSnapshot& snapshot, persistence::SignalStore& store,
    const TaskExecutor& executor, const core::Clock& clock, const WalkOptions& options = {});

// One attempt of a task inside a fork branch, on the branch's own copy of the
// stored snapshot: a stored result is reused; otherwise the executor runs
// without a race, a late output counts as a timeout, and a punctual one is
// written to the store (not to the copy).
[[nodiscard]] RuntimeResult<core::Bytes> branch_execute_or_skip_task(
    std::string_view task_id, std::optional<core::Duration> timeout, const core::Bytes& input,
    TaskInputKind input_kind, core::WorkflowSnapshot& branch_snapshot,
    persistence::SnapshotStore& store, std::string_view instance_id, const TaskExecutor& executor,
    const core::Clock& clock);

// A delay or signal timeout as a wake time from `now`; a wake time past the
// end of the date-time range saturates there: a wait that long never ends,
// which is what its builder asked for.
core::DateTime wake_time_after(core::DateTime now, core::Duration span);

// Parks the main path at a delay: records the delay's input as its result,
// moves the position to AtDelay, saves, and ends with WorkflowError::Waiting.
// Always an error.
[[nodiscard]] RuntimeError park_at_delay(const core::WorkflowContinuation::Delay& delay,
                                         const core::Bytes& input, core::WorkflowSnapshot& snapshot,
                                         persistence::SnapshotStore& store,
                                         const core::Clock& clock);

// Takes the oldest queued event of the wait's signal name. With one, records
// its payload under the wait node's id, moves on and saves, and answers
// WorkflowError::SignalConsumed (the walk carries on with the payload);
// without one, parks at AtSignal, saves, and answers ::AwaitingSignal.
// Always an error.
[[nodiscard]] RuntimeError park_at_signal(const core::WorkflowContinuation::AwaitSignal& wait,
                                          core::WorkflowSnapshot& snapshot,
                                          persistence::SignalStore& store,
                                          const core::Clock& clock);

// The verdict on a parked delay or fork at resume.
struct ParkedCheckResult {
  struct Cancelled {
    core::WorkflowStatus status;  // WorkflowStatus::Cancelled with the stored details
  };
  struct Paused {
    core::WorkflowStatus status;  // WorkflowStatus::Paused with the stored details
  };
  struct StillWaiting {
    std::string node_id;
    core::DateTime wake_at;
  };
  struct Ready {};
  std::variant<Cancelled, Paused, StillWaiting, Ready> value;
};

// At a parked node: applies a pending cancel request (interrupted at that
// node), then a pending pause request, and answers the status to report with
// the details read back from the store; nothing when neither was pending.
[[nodiscard]] RuntimeResult<std::optional<core::WorkflowStatus>> apply_parked_requests(
    persistence::SignalStore& store, std::string_view instance_id, std::string_view node_id);

// apply_parked_requests; without a request, compares now with the wake time.
[[nodiscard]] RuntimeResult<ParkedCheckResult> check_parked_position(
    persistence::SignalStore& store, std::string_view instance_id, std::string_view node_id,
    core::DateTime wake_at, const core::Clock& clock);

}  // namespace velmor::runtime::helpers
