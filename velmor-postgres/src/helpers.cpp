#include "helpers.h"

#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "checked_batch.h"
#include "requests.h"
#include "velmor/persistence/messages.h"
#include "velmor/postgres/backend.h"

namespace velmor::postgres::helpers {
namespace {

using core::ExecutionPosition;
using core::WorkflowSnapshotState;

// The upsert of a save, whose row gets the ready_at `ready`: computed once,
// for the proposed row, and taken by the update when the row is there.
#define VELMOR_UPSERT_SNAPSHOT(ready, update)                                                   \
  "INSERT INTO velmor_workflow_snapshots "                                                      \
  "(instance_id, status, definition_hash, current_task_id, completed_task_count, data, error, " \
  "position_kind, delay_wake_at, awaited_signal, ready_at, kept_writes, completed_at, "         \
  "updated_at) "                                                                                \
  "VALUES ($1, $2, $3, $4, $5, $6, $7, $9, $10, $11, " ready                                    \
  ", 1, "                                                                                       \
  "CASE WHEN $8 THEN now() ELSE NULL END, now()) "                                              \
  "ON CONFLICT (instance_id) DO UPDATE SET " update

// The update of any save: every column.
#define VELMOR_SAVE_ALL \
  "status = $2, definition_hash = $3, current_task_id = $4, completed_task_count = $5, "       \
  "data = $6, error = $7, position_kind = $9, delay_wake_at = $10, awaited_signal = $11, "     \
  "ready_at = EXCLUDED.ready_at, "                                                             \
  "kept_writes = " VELMOR_NEXT_WRITE("velmor_workflow_snapshots") ", "                         \
  "completed_at = CASE WHEN $8 THEN now() ELSE velmor_workflow_snapshots.completed_at END, "   \
  "updated_at = now()"

// The update of a save of a run in progress whose row holds it in progress
// already, of the same workflow and with no error (SaveOptions::
// known_in_progress): it leaves those columns, and completed_at, as they are,
// so that the trigger kept for older builds' updates, which looks only at
// updates that set them, does not even look at it. A row that is not so
// refuses the save (a division by zero): it is then sent again whole.
#define VELMOR_SAVE_RUNNING                                                                   \
  "current_task_id = $4, completed_task_count = $5 / CASE WHEN "                              \
  "velmor_workflow_snapshots.status = $2 AND velmor_workflow_snapshots.definition_hash = $3 " \
  "AND velmor_workflow_snapshots.error IS NULL THEN 1 ELSE 0 END, "                           \
  "data = $6, position_kind = $9, delay_wake_at = $10, awaited_signal = $11, "                \
  "ready_at = EXCLUDED.ready_at, "                                                            \
  "kept_writes = " VELMOR_NEXT_WRITE("velmor_workflow_snapshots") ", updated_at = now()"

#define VELMOR_READY_OF_SAVE VELMOR_READY_AT("$12", "$13")

// At a signal wait ($11 the awaited signal): ready from its timeout or from
// the first queued event of its signal, but for the one this save takes
// ($14).
#define VELMOR_READY_AT_SIGNAL \
  "LEAST(" VELMOR_READY_OF_SAVE ", " VELMOR_FIRST_ARRIVAL("$1", "$11", "$14") ")"

constexpr std::string_view kUpsertSnapshot =
    VELMOR_UPSERT_SNAPSHOT(VELMOR_READY_OF_SAVE, VELMOR_SAVE_ALL);
constexpr std::string_view kUpsertRunning =
    VELMOR_UPSERT_SNAPSHOT(VELMOR_READY_OF_SAVE, VELMOR_SAVE_RUNNING);
constexpr std::string_view kUpsertAtSignal =
    VELMOR_UPSERT_SNAPSHOT(VELMOR_READY_AT_SIGNAL, VELMOR_SAVE_ALL);
constexpr std::string_view kUpsertRunningAtSignal =
    VELMOR_UPSERT_SNAPSHOT(VELMOR_READY_AT_SIGNAL, VELMOR_SAVE_RUNNING);

// Before the upsert of a save at a signal wait, each a statement of its own,
// so that the upsert's snapshot, and its read of the events, come after both:
// the run-events lock, when the run has no row yet (a concurrent writer of
// the first row waits there too, and an event's sender takes it before it
// looks for the row); then the row's lock, when it has one. An event's
// sender takes the same locks in the same order before it sends.
constexpr std::string_view kLockRunEventsOfFirstRow =
    "SELECT velmor_lock_run_events($1) WHERE NOT EXISTS ("
    "SELECT 1 FROM velmor_workflow_snapshots WHERE instance_id = $1)";
constexpr std::string_view kLockRow =
    "SELECT 1 FROM velmor_workflow_snapshots WHERE instance_id = $1 FOR UPDATE";

// The history row is copied from the row just written, so the document is
// sent, and handed to the server, once. The version is counted by the
// statement itself; the upsert before it holds the instance's row lock, so
// concurrent saves of one instance number their history rows one after the
// other.
constexpr std::string_view kInsertHistory =
    "INSERT INTO velmor_workflow_snapshot_history "
    "(instance_id, version, status, current_task_id, data) "
    "SELECT s.instance_id, "
    "(SELECT COALESCE(MAX(h.version), 0) + 1 "
    "FROM velmor_workflow_snapshot_history h WHERE h.instance_id = $1), "
    "s.status, s.current_task_id, s.data "
    "FROM velmor_workflow_snapshots s WHERE s.instance_id = $1";

// The task whose result the snapshot recorded last is done: a run that later
// fails or is cancelled must not report it failed or cancelled. A row in any
// other status becomes completed; a completed one keeps its time; a node
// without a task row (a delay, a signal wait) gets none.
constexpr std::string_view kCompleteTask =
    "UPDATE velmor_workflow_tasks SET status = 'completed', completed_at = now(), error = NULL "
    "WHERE instance_id = $1 AND task_id = $2 AND status <> 'completed'";

// A completed task stays completed when a later save stands at it again.
constexpr std::string_view kOpenTask =
    "INSERT INTO velmor_workflow_tasks (instance_id, task_id, status, started_at) "
    "VALUES ($1, $2, 'active', now()) "
    "ON CONFLICT (instance_id, task_id) DO UPDATE SET "
    "status = CASE WHEN velmor_workflow_tasks.status = 'completed' "
    "THEN velmor_workflow_tasks.status ELSE 'active' END, "
    "started_at = COALESCE(velmor_workflow_tasks.started_at, now())";

constexpr std::string_view kCloseTasks =
    "UPDATE velmor_workflow_tasks SET status = $1, completed_at = now(), error = $2 "
    "WHERE instance_id = $3 AND status = 'active'";

constexpr std::string_view kLockSnapshot =
    "SELECT data FROM velmor_workflow_snapshots WHERE instance_id = $1 FOR UPDATE";

std::optional<core::DateTime> wake_time(const ExecutionPosition& position) {
  if (const auto* delay = position.get_if<ExecutionPosition::AtDelay>()) return delay->wake_at;
  if (const auto* signal = position.get_if<ExecutionPosition::AtSignal>()) return signal->wake_at;
  // A parked fork's wake time stays in the document only.
  return std::nullopt;
}

// The task whose result a snapshot recorded last, while it has one.
std::optional<std::string_view> last_completed(const core::WorkflowSnapshot& snapshot) {
  if (const auto* running = snapshot.state.get_if<WorkflowSnapshotState::InProgress>()) {
    return running->last_completed_task_id;
  }
  if (const auto* paused = snapshot.state.get_if<WorkflowSnapshotState::Paused>()) {
    return paused->last_completed_task_id;
  }
  return std::nullopt;
}

// Since when an in-progress run at `position` can go on, as far as the
// snapshot tells: a task or a join since this write, or its retry's time
// when later; a delay since its wake time; a signal wait since its timeout
// (the store adds the arrival of a queued event). Nothing elsewhere.
void set_readiness(const core::WorkflowSnapshot& snapshot, const ExecutionPosition& position,
                   DerivedColumns& columns) {
  if (position.is<ExecutionPosition::AtTask>() || position.is<ExecutionPosition::AtJoin>()) {
    columns.ready_since_write = true;
    const auto retry = snapshot.task_retries.find(*position.node_id());
    if (retry != snapshot.task_retries.end()) columns.ready_from = retry->second.next_retry_at;
  } else if (position.is<ExecutionPosition::AtDelay>() ||
             position.is<ExecutionPosition::AtSignal>()) {
    columns.ready_from = wake_time(position);
  }
}

}  // namespace

SaveWrites snapshot_writes(const core::WorkflowSnapshot& snapshot, const core::Bytes& document,
                           const SaveOptions& options) {
  const DerivedColumns columns = derive_columns(snapshot);
  const bool at_signal = columns.awaited_signal.has_value();
  SaveWrites out;
  std::vector<Statement>& writes = out.statements;
  if (at_signal && !options.row_locked) {
    writes.push_back({kLockRunEventsOfFirstRow, {Param::text(snapshot.instance_id)}});
    writes.push_back({kLockRow, {Param::text(snapshot.instance_id)}});
  }
  Params upsert{Param::text(snapshot.instance_id),
                Param::text(columns.status),
                Param::text(snapshot.definition_hash),
                Param::optional_text(columns.current_task_id),
                Param::int32(columns.completed_task_count),
                Param::bytes(document),
                Param::optional_text(columns.error),
                Param::boolean(columns.terminal),
                Param::optional_text(columns.position_kind),
                Param::optional_timestamp(columns.delay_wake_at),
                Param::optional_text(columns.awaited_signal),
                Param::optional_timestamp(columns.ready_from),
                Param::boolean(columns.ready_since_write)};
  if (at_signal) {
    upsert.push_back(options.consumed_event
                         ? Param::int64(static_cast<std::int64_t>(*options.consumed_event))
                         : Param::null(PgType::Int8));
  }
  const bool running = options.known_in_progress && columns.status == "InProgress";
  out.upsert_at = writes.size();
  if (at_signal) {
    writes.push_back({running ? kUpsertRunningAtSignal : kUpsertAtSignal, std::move(upsert)});
  } else {
    writes.push_back({running ? kUpsertRunning : kUpsertSnapshot, std::move(upsert)});
  }
  writes.push_back({kInsertHistory, {Param::text(snapshot.instance_id)}});
  // Before the task opening: a run standing at a task that already has its
  // result keeps it completed.
  if (auto done = last_completed(snapshot)) {
    writes.push_back({kCompleteTask, {Param::text(snapshot.instance_id), Param::text(*done)}});
  }
  if (columns.current_task_id) {
    writes.push_back(
        {kOpenTask, {Param::text(snapshot.instance_id), Param::text(*columns.current_task_id)}});
  } else if (columns.closing_status) {
    writes.push_back({kCloseTasks,
                      {Param::text(*columns.closing_status), Param::optional_text(columns.error),
                       Param::text(snapshot.instance_id)}});
  }
  if (options.consumed_event) {
    out.event_at = writes.size();
    writes.push_back(checked_batch::take_event(*options.consumed_event, snapshot.instance_id));
  }
  // A run that has ended keeps no requests: they could never apply.
  if (columns.terminal) writes.push_back({requests::kDropAll, {Param::text(snapshot.instance_id)}});
  return out;
}

persistence::BackendResult<core::WorkflowSnapshot> decode_stored(std::string_view instance_id,
                                                                 std::string_view document) {
  auto snapshot = PostgresBackend::decode(document);
  if (snapshot && snapshot->instance_id != instance_id) {
    return std::unexpected(persistence::BackendError::serialization(
        persistence::messages::snapshot_of_other_instance(instance_id, snapshot->instance_id)));
  }
  return snapshot;
}

persistence::BackendResult<std::optional<core::WorkflowSnapshot>> lock_stored(
    Transaction& tx, std::string_view instance_id) {
  auto rows = tx.execute(kLockSnapshot, {Param::text(instance_id)});
  if (!rows) return std::unexpected(to_backend_error(rows.error()));
  if (rows->empty()) return std::nullopt;
  auto data = rows->row().bytes("data");
  if (!data) return std::unexpected(to_backend_error(data.error()));
  auto snapshot = decode_stored(instance_id, data->view());
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return std::move(*snapshot);
}

std::int32_t clamped_count(std::size_t entries) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(entries < kMax ? entries : kMax);
}

std::optional<core::DateTime> from_unix_micros(std::int64_t micros) {
  // Floor division, so that an instant before the epoch keeps a non-negative
  // sub-second part.
  std::int64_t secs = micros / 1'000'000;
  std::int64_t rest = micros % 1'000'000;
  if (rest < 0) {
    rest += 1'000'000;
    secs -= 1;
  }
  return core::DateTime::from_unix(secs, static_cast<std::uint32_t>(rest * 1000));
}

std::optional<std::string_view> position_kind(const core::WorkflowSnapshot& snapshot) {
  if (const auto* running = snapshot.state.get_if<WorkflowSnapshotState::InProgress>()) {
    return running->position.variant_name();
  }
  if (const auto* paused = snapshot.state.get_if<WorkflowSnapshotState::Paused>()) {
    return paused->position.variant_name();
  }
  return std::nullopt;
}

DerivedColumns derive_columns(const core::WorkflowSnapshot& snapshot) {
  DerivedColumns columns;
  columns.status = snapshot.state.state_text();
  columns.position_kind = position_kind(snapshot);
  std::visit(
      [&](const auto& state) {
        using State = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<State, WorkflowSnapshotState::InProgress>) {
          if (const auto* at = state.position.template get_if<ExecutionPosition::AtTask>()) {
            columns.current_task_id = at->task_id;
          }
          columns.completed_task_count = clamped_count(state.completed_tasks.size());
          columns.delay_wake_at = wake_time(state.position);
          set_readiness(snapshot, state.position, columns);
          if (const auto* wait = state.position.template get_if<ExecutionPosition::AtSignal>()) {
            columns.awaited_signal = wait->signal_name;
          }
        } else if constexpr (std::is_same_v<State, WorkflowSnapshotState::Completed>) {
          columns.terminal = true;
          columns.closing_status = "completed";
        } else if constexpr (std::is_same_v<State, WorkflowSnapshotState::Failed>) {
          columns.error = state.error;
          columns.terminal = true;
          columns.closing_status = "failed";
        } else if constexpr (std::is_same_v<State, WorkflowSnapshotState::Cancelled>) {
          columns.completed_task_count = clamped_count(state.completed_tasks.size());
          columns.terminal = true;
          columns.closing_status = "cancelled";
        } else {
          static_assert(std::is_same_v<State, WorkflowSnapshotState::Paused>);
          columns.completed_task_count = clamped_count(state.completed_tasks.size());
        }
      },
      snapshot.state.value);
  return columns;
}

}  // namespace velmor::postgres::helpers
