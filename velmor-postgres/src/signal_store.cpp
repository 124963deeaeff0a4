// PostgresBackend's pause and cancel requests: one row per instance and kind
// in velmor_workflow_signals, and the checks that apply a request to the
// stored snapshot and consume it in the same transaction.
//
// Lock order, as in every writer of a run (helpers.h): the snapshot row
// first, then the rows of the run's other tables, which no one writes
// without that row's lock (a cancel locks its request before it closes the
// task rows: both under the snapshot row's lock, which no other writer then
// holds). unpause takes only the snapshot row. A request is stored under a
// share lock on the snapshot row, so it is either stored before a save that
// ends the run (which removes it with the rest of the run's requests) or
// refused for the run that save ended: no request made for one run waits for
// the next. It is marked as checked (kept_by_writer), so the database's own
// check, kept for older builds' requests, does not run for it.
#include <string>
#include <utility>

#include "helpers.h"
#include "requests.h"
#include "velmor/persistence/messages.h"
#include "velmor/postgres/backend.h"

namespace velmor::postgres {
namespace {

using core::SignalKind;
using core::WorkflowSnapshotState;
using persistence::BackendError;
using persistence::BackendResult;

// The run's status, its row share-locked until the request is stored: no
// save can change it in between.
constexpr std::string_view kLockStatus =
    "SELECT status FROM velmor_workflow_snapshots WHERE instance_id = $1 FOR SHARE";

// Stores the request only while the run's status allows it ($5: the
// statuses that do, those of runs that have not ended), as read under the
// share lock above.
constexpr std::string_view kUpsertRequest =
    "INSERT INTO velmor_workflow_signals (instance_id, kind, reason, requested_by, kept_by_writer) "
    "SELECT $1, $2, $3, $4, TRUE FROM velmor_workflow_snapshots "
    "WHERE instance_id = $1 AND status = ANY($5::TEXT[]) "
    "ON CONFLICT (instance_id, kind) DO UPDATE SET "
    "reason = $3, requested_by = $4, created_at = now()";

// The time is read as whole microseconds (what the server keeps), not as
// text: the text form follows the session's DateStyle and TimeZone, which the
// client's environment may set.
constexpr std::string_view kGetRequest =
    "SELECT reason, requested_by, "
    "(EXTRACT(EPOCH FROM created_at) * 1000000)::BIGINT AS created_micros "
    "FROM velmor_workflow_signals "
    "WHERE instance_id = $1 AND kind = $2";

constexpr std::string_view kDeleteRequest =
    "DELETE FROM velmor_workflow_signals WHERE instance_id = $1 AND kind = $2";

constexpr std::string_view kLockRequest =
    "SELECT reason, requested_by "
    "FROM velmor_workflow_signals "
    "WHERE instance_id = $1 AND kind = $2 "
    "FOR UPDATE";

// The guard check's one unlocked read: is any request pending at all?
constexpr std::string_view kPendingKinds =
    "SELECT kind FROM velmor_workflow_signals WHERE instance_id = $1";

// A check's unlocked read: is a request of its kind pending?
constexpr std::string_view kPendingKind =
    "SELECT 1 FROM velmor_workflow_signals WHERE instance_id = $1 AND kind = $2";

// Pause and unpause: the derived columns that a move between in progress and
// paused changes.
#define VELMOR_REWRITE_RUNNING(ready) \
  "UPDATE velmor_workflow_snapshots "                                                     \
  "SET data = $1, status = $2, current_task_id = $3, "                                    \
  "completed_task_count = $4, position_kind = $5, "                                       \
  "delay_wake_at = $6, awaited_signal = $7, ready_at = " ready ", "                       \
  "kept_writes = " VELMOR_NEXT_WRITE("velmor_workflow_snapshots") ", updated_at = now() " \
  "WHERE instance_id = $8"

constexpr std::string_view kRewriteRunning = VELMOR_REWRITE_RUNNING(VELMOR_READY_AT("$9", "$10"));

// The same for an unpause back to a signal wait ($7 the awaited signal): the
// row is locked already, so the events read here include every one sent
// before.
constexpr std::string_view kRewriteAtSignal = VELMOR_REWRITE_RUNNING(
    "LEAST(" VELMOR_READY_AT("$9", "$10") ", " VELMOR_FIRST_ARRIVAL("$8", "$7", "NULL") ")");

// current_task_id and completed_task_count keep the values of the last save.
constexpr std::string_view kRewriteCancelled =
    "UPDATE velmor_workflow_snapshots "
    "SET data = $1, status = $2, error = $3, "
    "position_kind = $4, delay_wake_at = $5, awaited_signal = NULL, ready_at = NULL, "
    "kept_writes = " VELMOR_NEXT_WRITE("velmor_workflow_snapshots") ", "
    "completed_at = now(), updated_at = now() "
    "WHERE instance_id = $6";

constexpr std::string_view kCancelTasks =
    "UPDATE velmor_workflow_tasks SET status = 'cancelled', completed_at = now() "
    "WHERE instance_id = $1 AND status = 'active'";


Param kind_param(SignalKind kind) {
  return Param::text(core::signal_kind_text(kind));
}

// Whether a request of `kind` may be stored for a run whose status column
// holds `status`.
BackendResult<void> gate(std::string_view status, SignalKind kind) {
  const bool ended = status == "Completed" || status == "Failed";
  if (kind == SignalKind::Cancel) {
    if (ended) return std::unexpected(BackendError::cannot_cancel(std::string(status)));
  } else if (ended || status == "Cancelled") {
    return std::unexpected(BackendError::cannot_pause(std::string(status)));
  }
  return {};
}

// The statuses for which a request of `kind` is stored.
Param allowed_statuses(SignalKind kind) {
  // A cancel of a cancelled run passes the gate but is not kept: it could
  // never apply, and a run that has ended keeps no requests.
  static const std::string kCancelable[] = {"InProgress", "Paused"};
  static const std::string kPausable[] = {"InProgress", "Paused"};
  if (kind == SignalKind::Cancel) return Param::text_array(kCancelable);
  return Param::text_array(kPausable);
}

// The request's reason and requester, read under the row lock.
struct LockedRequest {
  std::optional<std::string> reason;
  std::optional<std::string> requested_by;
};

// The statement that writes an in-progress or paused snapshot back with its
// derived columns.
BackendResult<Statement> rewrite_running(const PostgresBackend& store, std::string_view instance_id,
                                         const core::WorkflowSnapshot& snapshot) {
  auto document = store.encode(snapshot);
  if (!document) return std::unexpected(std::move(document.error()));
  const helpers::DerivedColumns columns = helpers::derive_columns(snapshot);
  return Statement{
      columns.awaited_signal ? kRewriteAtSignal : kRewriteRunning,
      {Param::bytes(*document), Param::text(columns.status),
       Param::optional_text(columns.current_task_id), Param::int32(columns.completed_task_count),
       Param::optional_text(columns.position_kind),
       Param::optional_timestamp(columns.delay_wake_at),
       Param::optional_text(columns.awaited_signal), Param::text(instance_id),
       Param::optional_timestamp(columns.ready_from), Param::boolean(columns.ready_since_write)}};
}

}  // namespace

namespace requests {

BackendResult<std::optional<Applied>> apply_in(PostgresBackend& store, Transaction& tx,
                                               std::string_view instance_id,
                                               std::span<const SignalKind> kinds,
                                               std::optional<std::string_view> interrupted_at) {
  auto locked = helpers::lock_stored(tx, instance_id);
  if (!locked) return std::unexpected(std::move(locked.error()));
  // A request without a snapshot row is the client's no-row error.
  if (!*locked) return failed(PgError::no_rows());
  core::WorkflowSnapshot& snapshot = **locked;
  // Not in progress: the request waits for the run to be in progress again.
  if (!snapshot.state.is<WorkflowSnapshotState::InProgress>()) return std::nullopt;

  for (SignalKind kind : kinds) {
    auto rows = tx.execute(kLockRequest, {Param::text(instance_id), kind_param(kind)});
    if (!rows) return failed(rows.error());
    if (rows->empty()) continue;
    LockedRequest request{rows->row().optional_text("reason"),
                          rows->row().optional_text("requested_by")};
    std::vector<Statement> writes;
    if (kind == SignalKind::Cancel) {
      std::optional<std::string> at;
      if (interrupted_at) at.emplace(*interrupted_at);
      snapshot.mark_cancelled(std::move(request.reason), std::move(request.requested_by),
                              std::move(at), store.clock());
      auto document = store.encode(snapshot);
      if (!document) return std::unexpected(std::move(document.error()));
      writes.push_back({kRewriteCancelled,
                        {Param::bytes(*document), Param::text(snapshot.state.state_text()),
                         Param::null(PgType::Text), Param::null(PgType::Text),
                         Param::null(PgType::Timestamptz), Param::text(instance_id)}});
      writes.push_back({kCancelTasks, {Param::text(instance_id)}});
      // A cancelled run has ended: a pause request left for it goes too.
      writes.push_back({kDropAll, {Param::text(instance_id)}});
    } else {
      snapshot.mark_paused(core::PauseRequest::create(std::move(request.reason),
                                                      std::move(request.requested_by),
                                                      store.clock()),
                           store.clock());
      auto rewrite = rewrite_running(store, instance_id, snapshot);
      if (!rewrite) return std::unexpected(std::move(rewrite.error()));
      writes.push_back(std::move(*rewrite));
      writes.push_back({kDeleteRequest, {Param::text(instance_id), kind_param(kind)}});
    }
    return Applied{kind, std::move(writes)};
  }
  return std::nullopt;
}

}  // namespace requests

namespace {

// A check: look for the request without a transaction (the usual answer is
// none); when there is one, lock and read the snapshot, then the request;
// when the run is in progress, apply the request to it, write it back, delete
// the request and commit, the last of it in one round trip.
BackendResult<bool> check_and_apply(PostgresBackend& store, std::string_view instance_id,
                                    SignalKind kind,
                                    std::optional<std::string_view> interrupted_at) {
  auto pending = store.pool().execute(kPendingKind, {Param::text(instance_id), kind_param(kind)});
  if (!pending) return failed(pending.error());
  if (pending->empty()) return false;

  auto tx = store.pool().begin();
  if (!tx) return failed(tx.error());
  const SignalKind kinds[] = {kind};
  auto applied = requests::apply_in(store, *tx, instance_id, kinds, interrupted_at);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) {
    if (auto rolled_back = tx->rollback(); !rolled_back) return failed(rolled_back.error());
    return false;
  }
  if (auto committed = tx->commit_with(std::move((*applied)->writes)); !committed) {
    return failed(committed.error().error);
  }
  return true;
}

}  // namespace

BackendResult<void> PostgresBackend::store_signal(std::string_view instance_id, SignalKind kind,
                                                  const core::SignalRequest& request) {
  // One transaction, one round trip: the status read under the row's share
  // lock, and the upsert that stores the request only for a status that
  // allows it. The time the caller put into the request is not kept: the row
  // carries the server's.
  std::vector<Statement> batch;
  batch.push_back({kLockStatus, {Param::text(instance_id)}});
  batch.push_back({kUpsertRequest,
                   {Param::text(instance_id), kind_param(kind),
                    Param::optional_text(request.reason),
                    Param::optional_text(request.requested_by), allowed_statuses(kind)}});
  auto stored = pool().execute_batch(batch);
  if (!stored) return failed(stored.error().error);
  const QueryResult& status = (*stored)[0];
  if (status.empty()) return std::unexpected(BackendError::not_found(std::string(instance_id)));
  if (auto allowed = gate(status.row().text("status"), kind); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return {};
}

BackendResult<std::optional<core::SignalRequest>> PostgresBackend::get_signal(
    std::string_view instance_id, SignalKind kind) {
  auto rows = pool().execute(kGetRequest, {Param::text(instance_id), kind_param(kind)});
  if (!rows) return failed(rows.error());
  if (rows->empty()) return std::nullopt;
  const Row row = rows->row();
  auto micros = row.int64("created_micros");
  if (!micros) return failed(micros.error());
  auto requested_at = helpers::from_unix_micros(*micros);
  if (!requested_at) {
    return std::unexpected(BackendError::backend(
        "request time out of range: " + std::to_string(*micros) + " microseconds"));
  }
  return core::SignalRequest{row.optional_text("reason"), row.optional_text("requested_by"),
                             *requested_at};
}

BackendResult<void> PostgresBackend::clear_signal(std::string_view instance_id, SignalKind kind) {
  auto deleted = pool().execute(kDeleteRequest, {Param::text(instance_id), kind_param(kind)});
  if (!deleted) return failed(deleted.error());
  return {};
}

BackendResult<bool> PostgresBackend::check_and_pause(std::string_view instance_id) {
  return check_and_apply(*this, instance_id, SignalKind::Pause, std::nullopt);
}

BackendResult<bool> PostgresBackend::check_and_cancel(
    std::string_view instance_id, std::optional<std::string_view> interrupted_at_task) {
  return check_and_apply(*this, instance_id, SignalKind::Cancel, interrupted_at_task);
}

// Most guard checks find nothing pending: they cost one unlocked read and
// no transaction. Only a pending request takes the locking path, which
// decides again under the row locks.
BackendResult<persistence::AppliedRequest> PostgresBackend::apply_pending_request(
    std::string_view instance_id, std::optional<std::string_view> interrupted_at_task) {
  auto pending = pool().execute(kPendingKinds, {Param::text(instance_id)});
  if (!pending) return failed(pending.error());
  if (pending->empty()) return persistence::AppliedRequest::None;
  return SignalStore::apply_pending_request(instance_id, interrupted_at_task);
}

BackendResult<core::WorkflowSnapshot> PostgresBackend::unpause(std::string_view instance_id) {
  auto tx = pool().begin();
  if (!tx) return failed(tx.error());

  auto locked = helpers::lock_stored(*tx, instance_id);
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (!*locked) return std::unexpected(BackendError::not_found(std::string(instance_id)));
  std::optional<core::WorkflowSnapshot>& snapshot = *locked;

  if (!snapshot->state.is<WorkflowSnapshotState::Paused>()) {
    return std::unexpected(BackendError::cannot_pause(
        persistence::messages::not_paused(snapshot->state.state_text())));
  }
  snapshot->mark_unpaused(clock());
  auto rewrite = rewrite_running(*this, instance_id, *snapshot);
  if (!rewrite) return std::unexpected(std::move(rewrite.error()));
  std::vector<Statement> writes;
  writes.push_back(std::move(*rewrite));
  if (auto committed = tx->commit_with(std::move(writes)); !committed) {
    return failed(committed.error().error);
  }
  return std::move(*snapshot);
}

}  // namespace velmor::postgres
