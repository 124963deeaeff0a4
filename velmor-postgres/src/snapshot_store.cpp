// PostgresBackend as a SnapshotStore: the current row of each instance with
// its derived columns, the append-only history, and the task rows that show
// which tasks are running, done or closed.
#include <string>
#include <utility>

#include "claim_statements.h"
#include "helpers.h"
#include "velmor/postgres/backend.h"

namespace velmor::postgres {
namespace {

using persistence::BackendError;
using persistence::BackendResult;

constexpr std::string_view kLoadSnapshot =
    "SELECT data FROM velmor_workflow_snapshots WHERE instance_id = $1";

// The run's position and status do not change here (the result is recorded
// only while the run is in progress); its ready_at is written anew from the
// snapshot. Leaving status as it is keeps the trigger kept for older builds'
// updates from looking at this one (migration "writers keep their runs").
#define VELMOR_UPDATE_RESULT(ready) \
  "UPDATE velmor_workflow_snapshots SET data = $1, current_task_id = $2, "                    \
  "completed_task_count = $3, ready_at = " ready ", "                                         \
  "kept_writes = " VELMOR_NEXT_WRITE("velmor_workflow_snapshots") ", updated_at = now() "     \
  "WHERE instance_id = $4"

constexpr std::string_view kUpdateResult = VELMOR_UPDATE_RESULT(VELMOR_READY_AT("$5", "$6"));

// The same for a run standing at a signal wait ($7 the awaited signal): its
// row is locked already, so the events read here include every one sent
// before.
constexpr std::string_view kUpdateResultAtSignal = VELMOR_UPDATE_RESULT(
    "LEAST(" VELMOR_READY_AT("$5", "$6") ", " VELMOR_FIRST_ARRIVAL("$4", "$7", "NULL") ")");

constexpr std::string_view kCompleteTask =
    "INSERT INTO velmor_workflow_tasks (instance_id, task_id, status, completed_at) "
    "VALUES ($1, $2, 'completed', now()) "
    "ON CONFLICT (instance_id, task_id) DO UPDATE SET "
    "status = 'completed', completed_at = now(), error = NULL";


}  // namespace

BackendResult<core::WorkflowSnapshot> PostgresBackend::load_snapshot(std::string_view instance_id) {
  auto rows = pool().execute(kLoadSnapshot, {Param::text(instance_id)});
  if (!rows) return failed(rows.error());
  if (rows->empty()) return std::unexpected(BackendError::not_found(std::string(instance_id)));
  auto data = rows->row().bytes("data");
  if (!data) return failed(data.error());
  return helpers::decode_stored(instance_id, data->view());
}

BackendResult<void> PostgresBackend::save_snapshot(const core::WorkflowSnapshot& snapshot) {
  // Encoded before anything is sent: no row lock is held while the document
  // is written.
  auto document = encode(snapshot);
  if (!document) return std::unexpected(std::move(document.error()));
  // One round trip, one transaction: the save lands whole or not at all.
  auto written = pool().execute_batch(helpers::snapshot_writes(snapshot, *document).statements);
  if (!written) return failed(written.error().error);
  return {};
}

namespace {

// Records one step's output on the snapshot stored under `instance_id`,
// locked and rewritten inside `tx`, and commits. The result is recorded only
// while the run is in progress; otherwise the document is written back as it
// was.
BackendResult<void> record_result(PostgresBackend& store, Transaction& tx,
                                  std::string_view instance_id, std::string_view task_id,
                                  core::Bytes output) {
  auto locked = helpers::lock_stored(tx, instance_id);
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (!*locked) return std::unexpected(BackendError::not_found(std::string(instance_id)));
  core::WorkflowSnapshot& snapshot = **locked;

  snapshot.mark_task_completed(std::string(task_id), std::move(output), store.clock());
  auto document = store.encode(snapshot, task_id);
  if (!document) return std::unexpected(std::move(document.error()));
  const helpers::DerivedColumns columns = helpers::derive_columns(snapshot);

  Params update{Param::bytes(*document),
                Param::optional_text(columns.current_task_id),
                Param::int32(columns.completed_task_count),
                Param::text(instance_id),
                Param::optional_timestamp(columns.ready_from),
                Param::boolean(columns.ready_since_write)};
  if (columns.awaited_signal) update.push_back(Param::text(*columns.awaited_signal));
  std::vector<Statement> writes;
  writes.push_back(
      {columns.awaited_signal ? kUpdateResultAtSignal : kUpdateResult, std::move(update)});
  writes.push_back({kCompleteTask, {Param::text(instance_id), Param::text(task_id)}});
  if (auto committed = tx.commit_with(std::move(writes)); !committed) {
    return failed(committed.error().error);
  }
  return {};
}

// Locks the very claim a holder took, so that no one takes it over before
// the commit; no row when it is no longer that claim.
constexpr std::string_view kLockHeldClaim =
    "SELECT 1 FROM velmor_task_claims WHERE " VELMOR_HELD_CLAIM " FOR UPDATE";

}  // namespace

BackendResult<void> PostgresBackend::save_task_result(std::string_view instance_id,
                                                      std::string_view task_id,
                                                      core::Bytes output) {
  auto tx = pool().begin();
  if (!tx) return failed(tx.error());
  return record_result(*this, *tx, instance_id, task_id, std::move(output));
}

// The claim row first, then the snapshot row: the lock order of held saves.
BackendResult<bool> PostgresBackend::save_branch_result(const persistence::HeldClaim& claim,
                                                        std::string_view task_id,
                                                        core::Bytes output) {
  auto tx = pool().begin();
  if (!tx) return failed(tx.error());
  auto held = tx->execute(kLockHeldClaim, claim_statements::held(claim));
  if (!held) return failed(held.error());
  if (held->empty()) return false;  // rolled back with the transaction
  auto recorded = record_result(*this, *tx, claim.instance_id, task_id, std::move(output));
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return true;
}

}  // namespace velmor::postgres
