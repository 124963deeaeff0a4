// PostgresBackend as a SnapshotStore: the current row of each instance with
// its derived columns, the append-only history, and the task rows that show
// which tasks are running, done or closed.
#include <string>
#include <utility>

#include "helpers.h"
#include "velmor/postgres/backend.h"

namespace velmor::postgres {
namespace {

using persistence::BackendError;
using persistence::BackendResult;

constexpr std::string_view kLoadSnapshot =
    "SELECT data FROM velmor_workflow_snapshots WHERE instance_id = $1";

constexpr std::string_view kUpsertSnapshot =
    "INSERT INTO velmor_workflow_snapshots "
    "(instance_id, status, definition_hash, current_task_id, completed_task_count, data, error, "
    "position_kind, delay_wake_at, completed_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $9, $10, "
    "CASE WHEN $8 THEN now() ELSE NULL END, now()) "
    "ON CONFLICT (instance_id) DO UPDATE SET "
    "status = $2, definition_hash = $3, current_task_id = $4, completed_task_count = $5, "
    "data = $6, error = $7, position_kind = $9, delay_wake_at = $10, "
    "completed_at = CASE WHEN $8 THEN now() ELSE velmor_workflow_snapshots.completed_at END, "
    "updated_at = now()";

// The version is counted by the statement itself; the upsert before it holds
// the instance's row lock, so concurrent saves of one instance number their
// history rows one after the other.
constexpr std::string_view kInsertHistory =
    "INSERT INTO velmor_workflow_snapshot_history "
    "(instance_id, version, status, current_task_id, data) "
    "VALUES ($1, "
    "(SELECT COALESCE(MAX(version), 0) + 1 "
    "FROM velmor_workflow_snapshot_history WHERE instance_id = $1), "
    "$2, $3, $4)";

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

constexpr std::string_view kUpdateResult =
    "UPDATE velmor_workflow_snapshots SET data = $1, status = $2, current_task_id = $3, "
    "completed_task_count = $4, updated_at = now() "
    "WHERE instance_id = $5";

constexpr std::string_view kCompleteTask =
    "INSERT INTO velmor_workflow_tasks (instance_id, task_id, status, completed_at) "
    "VALUES ($1, $2, 'completed', now()) "
    "ON CONFLICT (instance_id, task_id) DO UPDATE SET "
    "status = 'completed', completed_at = now(), error = NULL";

std::unexpected<BackendError> failed(const PgError& error) {
  return std::unexpected(to_backend_error(error));
}

}  // namespace

BackendResult<core::WorkflowSnapshot> PostgresBackend::load_snapshot(std::string_view instance_id) {
  auto rows = pool().execute(kLoadSnapshot, {Param::text(instance_id)});
  if (!rows) return failed(rows.error());
  if (rows->empty()) return std::unexpected(BackendError::not_found(std::string(instance_id)));
  auto data = rows->row().bytes("data");
  if (!data) return failed(data.error());
  return decode(data->view());
}

BackendResult<void> PostgresBackend::save_snapshot(const core::WorkflowSnapshot& snapshot) {
  // Encoded before BEGIN: no row lock is held while the document is written.
  auto document = encode(snapshot);
  if (!document) return std::unexpected(std::move(document.error()));
  const helpers::DerivedColumns columns = helpers::derive_columns(snapshot);

  auto tx = pool().begin();
  if (!tx) return failed(tx.error());

  auto upserted = tx->execute(
      kUpsertSnapshot,
      {Param::text(snapshot.instance_id), Param::text(columns.status),
       Param::text(snapshot.definition_hash), Param::optional_text(columns.current_task_id),
       Param::int64(columns.completed_task_count), Param::bytes(*document),
       Param::optional_text(columns.error), Param::boolean(columns.terminal),
       Param::optional_text(columns.position_kind),
       Param::optional_timestamp(columns.delay_wake_at)});
  if (!upserted) return failed(upserted.error());

  auto history = tx->execute(
      kInsertHistory, {Param::text(snapshot.instance_id), Param::text(columns.status),
                       Param::optional_text(columns.current_task_id), Param::bytes(*document)});
  if (!history) return failed(history.error());

  if (columns.current_task_id) {
    auto opened = tx->execute(
        kOpenTask, {Param::text(snapshot.instance_id), Param::text(*columns.current_task_id)});
    if (!opened) return failed(opened.error());
  } else if (columns.closing_status) {
    auto closed = tx->execute(
        kCloseTasks, {Param::text(*columns.closing_status), Param::optional_text(columns.error),
                      Param::text(snapshot.instance_id)});
    if (!closed) return failed(closed.error());
  }

  if (auto committed = tx->commit(); !committed) return failed(committed.error());
  return {};
}

BackendResult<void> PostgresBackend::save_task_result(std::string_view instance_id,
                                                      std::string_view task_id,
                                                      core::Bytes output) {
  auto tx = pool().begin();
  if (!tx) return failed(tx.error());

  auto rows = tx->execute(kLockSnapshot, {Param::text(instance_id)});
  if (!rows) return failed(rows.error());
  if (rows->empty()) return std::unexpected(BackendError::not_found(std::string(instance_id)));
  auto data = rows->row().bytes("data");
  if (!data) return failed(data.error());
  auto snapshot = decode(data->view());
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));

  // Records the result only while the run is in progress; otherwise the
  // document is written back as it was.
  snapshot->mark_task_completed(std::string(task_id), std::move(output), clock());
  auto document = encode(*snapshot);
  if (!document) return std::unexpected(std::move(document.error()));
  const helpers::DerivedColumns columns = helpers::derive_columns(*snapshot);

  auto updated = tx->execute(
      kUpdateResult, {Param::bytes(*document), Param::text(columns.status),
                      Param::optional_text(columns.current_task_id),
                      Param::int64(columns.completed_task_count), Param::text(instance_id)});
  if (!updated) return failed(updated.error());

  auto completed = tx->execute(kCompleteTask, {Param::text(instance_id), Param::text(task_id)});
  if (!completed) return failed(completed.error());

  if (auto committed = tx->commit(); !committed) return failed(committed.error());
  return {};
}

}  // namespace velmor::postgres
