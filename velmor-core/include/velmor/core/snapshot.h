#pragma once
// WorkflowSnapshot: the whole durable state of one workflow instance (which
// definition it runs, where it stands, what each finished step produced, and
// whether it runs, has ended or is paused), with the small value types that
// travel with it. The runtime changes a snapshot only through its methods,
// except that executors and the worker clear task_deadline directly; stores
// and the JSON codec read and build the fields as plain data.
//
// Methods that move a run never fail: in a state where a move does not apply
// they leave the snapshot exactly as it was, updated_at included. Every method
// that reads the time takes the clock as its last parameter.
//
// Not thread-safe: one thread at a time (a snapshot has a single owner: a run,
// a worker task, or a store's map under the store's lock).

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "velmor/core/variant_access.h"
#include "velmor/core/bytes.h"
#include "velmor/core/clock.h"
#include "velmor/core/date_time.h"
#include "velmor/core/duration.h"
#include "velmor/core/task.h"
#include "velmor/core/workflow_status.h"

namespace velmor::core {

// One step's stored output. The map key it is stored under and task_id hold
// the same id.
struct TaskResult {
  std::string task_id;
  Bytes output;

  friend bool operator==(const TaskResult&, const TaskResult&) = default;
};

// Keyed by task id (or branch id). Iteration order carries no meaning; the
// ordered map only makes written documents reproducible.
using TaskResultMap = std::map<std::string, TaskResult, std::less<>>;

// Where an InProgress or Paused run stands.
struct ExecutionPosition : VariantAccess<ExecutionPosition> {
  // Fresh snapshot, no position recorded yet.
  struct NotStarted {
    friend bool operator==(const NotStarted&, const NotStarted&) = default;
  };
  // The task that runs next.
  struct AtTask {
    std::string task_id;
    friend bool operator==(const AtTask&, const AtTask&) = default;
  };
  // A fork parked while one of its branches waits until wake_at, with the
  // results of the branches that finished.
  struct AtFork {
    std::string fork_id;
    TaskResultMap completed_branches;
    DateTime wake_at;
    friend bool operator==(const AtFork&, const AtFork&) = default;
  };
  // A join node with the results of its fork's branches.
  struct AtJoin {
    std::string join_id;
    TaskResultMap completed_branches;
    friend bool operator==(const AtJoin&, const AtJoin&) = default;
  };
  // Parked at a delay; next_task_id is absent when the delay ends the workflow.
  struct AtDelay {
    std::string delay_id;
    DateTime entered_at;
    DateTime wake_at;
    std::optional<std::string> next_task_id;
    friend bool operator==(const AtDelay&, const AtDelay&) = default;
  };
  // Parked until an event named signal_name arrives; wake_at ends the wait's
  // timeout when it has one.
  struct AtSignal {
    std::string signal_id;
    std::string signal_name;
    std::optional<DateTime> wake_at;
    std::optional<std::string> next_task_id;
    friend bool operator==(const AtSignal&, const AtSignal&) = default;
  };

  using Variant = std::variant<NotStarted, AtTask, AtFork, AtJoin, AtDelay, AtSignal>;
  Variant value;

  ExecutionPosition() = default;  // NotStarted
  ExecutionPosition(NotStarted v) : value(std::move(v)) {}
  ExecutionPosition(AtTask v) : value(std::move(v)) {}
  ExecutionPosition(AtFork v) : value(std::move(v)) {}
  ExecutionPosition(AtJoin v) : value(std::move(v)) {}
  ExecutionPosition(AtDelay v) : value(std::move(v)) {}
  ExecutionPosition(AtSignal v) : value(std::move(v)) {}


  // The variant name: "NotStarted", "AtTask", "AtFork", "AtJoin", "AtDelay" or "AtSignal".
  std::string_view variant_name() const;
  // The id of the node the position stands at (task, fork, join, delay or
  // signal wait); nothing at NotStarted.
  std::optional<std::string_view> node_id() const;

  friend bool operator==(const ExecutionPosition&, const ExecutionPosition&) = default;
};

// The run's state with the details each state keeps.
struct WorkflowSnapshotState : VariantAccess<WorkflowSnapshotState> {
  struct InProgress {
    ExecutionPosition position;
    TaskResultMap completed_tasks;
    // Names the entry most recently written by mark_task_completed.
    std::optional<std::string> last_completed_task_id;
    friend bool operator==(const InProgress&, const InProgress&) = default;
  };
  struct Completed {
    Bytes final_output;
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Failed {
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Cancelled {
    std::optional<std::string> reason;
    std::optional<std::string> cancelled_by;
    DateTime cancelled_at;
    TaskResultMap completed_tasks;
    // The node at which the run was stopped, when the canceller knew it.
    std::optional<std::string> interrupted_at_task;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct Paused {
    std::optional<std::string> reason;
    std::optional<std::string> paused_by;
    DateTime paused_at;
    TaskResultMap completed_tasks;
    ExecutionPosition position;
    std::optional<std::string> last_completed_task_id;
    friend bool operator==(const Paused&, const Paused&) = default;
  };

  using Variant = std::variant<InProgress, Completed, Failed, Cancelled, Paused>;
  Variant value;

  WorkflowSnapshotState() = default;  // InProgress at NotStarted
  WorkflowSnapshotState(InProgress v) : value(std::move(v)) {}
  WorkflowSnapshotState(Completed v) : value(std::move(v)) {}
  WorkflowSnapshotState(Failed v) : value(std::move(v)) {}
  WorkflowSnapshotState(Cancelled v) : value(std::move(v)) {}
  WorkflowSnapshotState(Paused v) : value(std::move(v)) {}


  // The state text stores and messages use: "InProgress", "Completed",
  // "Failed", "Cancelled" or "Paused".
  std::string_view state_text() const;

  // (reason, paused_by), present only for Paused.
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> pause_details()
      const;
  // (reason, cancelled_by), present only for Cancelled.
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>
  cancellation_details() const;
  // Absent for InProgress. A paused run counts as ended here: resume relies
  // on reporting it at once.
  std::optional<WorkflowStatus> as_terminal_status() const;
  // Completed, Failed or Cancelled: nothing can carry the run on (a paused
  // run can be unpaused).
  bool has_ended() const {
    return is<Completed>() || is<Failed>() || is<Cancelled>();
  }

  friend bool operator==(const WorkflowSnapshotState&, const WorkflowSnapshotState&) = default;
};

// The deadline of the task now running.
struct TaskDeadline {
  std::string task_id;
  // The instant at which the execution counts as timed out.
  DateTime deadline;
  // The task's timeout in whole milliseconds, kept so that the deadline can be restarted.
  std::uint64_t timeout_ms = 0;

  friend bool operator==(const TaskDeadline&, const TaskDeadline&) = default;
};

// Retry bookkeeping of one failed task.
struct TaskRetryState {
  // Failures recorded for the task so far.
  std::uint32_t attempts = 0;
  // Copy of the policy passed with the latest failure.
  RetryPolicy policy;
  std::string last_error;
  // Absent when the latest failure was recorded without a worker id.
  std::optional<std::string> last_failed_worker;
  DateTime next_retry_at;

  friend bool operator==(const TaskRetryState&, const TaskRetryState&) = default;
};

using TaskRetryMap = std::map<std::string, TaskRetryState, std::less<>>;

// The kind of a control request; one byte, usable as a map key.
enum class SignalKind : std::uint8_t { Cancel = 0, Pause = 1 };

// "Cancel" or "Pause", the text a store keeps for the kind.
std::string_view signal_kind_text(SignalKind kind);
// The kind named by signal_kind_text's text; nothing for any other text.
std::optional<SignalKind> signal_kind_from_text(std::string_view text);

// A stored pause or cancel request.
struct SignalRequest {
  std::optional<std::string> reason;
  std::optional<std::string> requested_by;
  DateTime requested_at;

  friend bool operator==(const SignalRequest&, const SignalRequest&) = default;
};

// A pause request as handed to WorkflowSnapshot::mark_paused.
struct PauseRequest {
  std::optional<std::string> reason;
  std::optional<std::string> requested_by;
  DateTime requested_at;

  // A request made now.
  static PauseRequest create(std::optional<std::string> reason,
                             std::optional<std::string> requested_by, const Clock& clock);
  // The stored request's three fields, unchanged.
  static PauseRequest from_signal(SignalRequest request);

  friend bool operator==(const PauseRequest&, const PauseRequest&) = default;
};

struct WorkflowSnapshot {
  std::string instance_id;
  std::string definition_hash;
  WorkflowSnapshotState state;
  // Whole Unix seconds.
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<Bytes> initial_input;
  std::optional<TaskDeadline> task_deadline;
  TaskRetryMap task_retries;

  // A new run: InProgress at NotStarted, created_at == updated_at (one
  // reading of the clock).
  static WorkflowSnapshot with_initial_input(std::string instance_id, std::string definition_hash,
                                             Bytes input, const Clock& clock);

  // InProgress only: replaces the position; touches.
  void update_position(ExecutionPosition position, const Clock& clock);
  // InProgress only: records (id, output), replacing an earlier result under
  // that id, and makes id the last completed task; touches.
  void mark_task_completed(std::string id, Bytes output, const Clock& clock);
  // Any state: drops the deadline and every retry state; touches.
  void mark_completed(Bytes final_output, const Clock& clock);
  void mark_failed(std::string error, const Clock& clock);
  // Drops the deadline, keeps the retry states and carries the completed
  // results over; touches. Callers apply it to InProgress snapshots; in any
  // other state it still cancels, carrying the results that state holds.
  void mark_cancelled(std::optional<std::string> reason, std::optional<std::string> cancelled_by,
                      std::optional<std::string> interrupted_at_task, const Clock& clock);
  // InProgress only: drops the deadline, keeps the retry states, pauses with
  // the request's reason and requester (its requested_at is not used); touches.
  void mark_paused(const PauseRequest& request, const Clock& clock);
  // Paused only: back to InProgress with the position and results kept; touches.
  void mark_unpaused(const Clock& clock);
  // Moves a run on past the parked node `node_id` (a delay or a signal wait,
  // its result recorded or not): to the task `next_task_id`, or, when the
  // node was the last, to Completed with the node's result as the output
  // (empty when it has none); touches.
  // Requires: the run is InProgress.
  void move_past(std::string_view node_id, const std::optional<std::string>& next_task_id,
                 const Clock& clock);

  // The result stored under id in InProgress, Cancelled or Paused; nothing
  // in Completed and Failed.
  const TaskResult* get_task_result(std::string_view id) const;
  std::optional<Bytes> get_task_result_bytes(std::string_view id) const;
  // InProgress only: the output of the last completed task, when stored.
  std::optional<Bytes> get_last_task_output() const;
  // The node an in-progress run stands at: the key of the claim that whoever
  // carries the run on holds. Nothing for a run that is not in progress or
  // has no position yet.
  std::optional<std::string_view> standing_node() const;

  // Records a failed attempt and returns when the next one is due:
  // initial_delay * backoff_multiplier^(attempts - 1), in whole milliseconds,
  // the power taken in single precision. max_delay is copied, not applied.
  // A due time past the date-time range saturates at its end rather than
  // aborting a durable run. Touches.
  DateTime record_retry(std::string_view task_id, const RetryPolicy& policy,
                        std::string_view error, std::optional<std::string_view> worker_id,
                        const Clock& clock);
  // True when the task has a retry state whose attempts reached its policy's max_retries.
  bool retries_exhausted(std::string_view task_id) const;
  // Forgets the task's retry state; does not touch.
  void clear_retry_state(std::string_view task_id);
  // deadline = now + timeout (saturating at the end of the range); does not touch.
  void set_task_deadline(std::string task_id, Duration timeout, const Clock& clock);
  // Restarts a set deadline from now with its stored timeout; does not touch.
  void refresh_task_deadline(const Clock& clock);

  // The snapshot's JSON document and its reader; the form, and what the
  // reader accepts and refuses, are described in snapshot_json.h.
  Bytes to_json() const;
  static std::expected<WorkflowSnapshot, std::string> from_json(std::string_view document);

  friend bool operator==(const WorkflowSnapshot&, const WorkflowSnapshot&) = default;

 private:
  void touch(const Clock& clock);
};

// Whole Unix seconds of t, rounded down; instants before the epoch give 0.
std::uint64_t unix_seconds_floor(DateTime t);

}  // namespace velmor::core
