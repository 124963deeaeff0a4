// PostgresBackend's queue of external events: one row per sent payload in
// velmor_workflow_events, consumed oldest first per (instance, signal name),
// or read in place and taken later by a held save.
//
// A run at a signal wait can go on from the arrival of the first queued
// event of its signal (ready_at, which the search reads). A save reaching
// the wait reads the queued events after it holds the run's row lock (or,
// for the run's first row, the run-events lock); a sender takes both locks,
// in the same order, before it sends, then looks whether the run awaits its
// event. One of the two always waits for the other, so no event sent while
// its run reaches the wait is missed. The run-events lock comes first, and
// only the writers that find no row take it besides the sender: no one that
// holds the row waits for it (helpers.h).
#include <cstdint>
#include <utility>
#include <vector>

#include "helpers.h"
#include "messages.h"
#include "velmor/postgres/backend.h"

namespace velmor::postgres {
namespace {

using persistence::BackendResult;

// Taken whatever the sender finds: a writer of the run's first row holds it
// from before the row is there until the row commits, and may find the row
// written meanwhile by another writer that did not take it.
constexpr std::string_view kLockRunEvents = "SELECT velmor_lock_run_events($1)";

// Waits for a write of the run under way, whatever the row's visible state
// says; the statements after it see what that write committed.
constexpr std::string_view kLockRun =
    "SELECT 1 FROM velmor_workflow_snapshots WHERE instance_id = $1 FOR NO KEY UPDATE";

// Marked as keeping its run: the database's own keeping, for older builds'
// events, does not run for it.
constexpr std::string_view kSendEvent =
    "INSERT INTO velmor_workflow_events (instance_id, signal_name, payload, kept_by_writer) "
    "VALUES ($1, $2, $3, TRUE)";

// The run awaiting this signal can go on from now (the event's created_at:
// the same transaction), unless it could already.
constexpr std::string_view kEventArrived =
    "UPDATE velmor_workflow_snapshots SET ready_at = now(), "
    "kept_writes = " VELMOR_NEXT_WRITE("velmor_workflow_snapshots") " "
    "WHERE instance_id = $1 AND status = 'InProgress' AND position_kind = 'AtSignal' "
    "AND awaited_signal = $2 AND (ready_at IS NULL OR ready_at > now())";

// Picks, locks, deletes and returns the oldest row in one statement. Rows
// that another consumer holds are skipped rather than waited for, so two
// consumers never get the same payload and never block each other.
constexpr std::string_view kConsumeEvent =
    "DELETE FROM velmor_workflow_events "
    "WHERE id = ("
    "SELECT id FROM velmor_workflow_events "
    "WHERE instance_id = $1 AND signal_name = $2 "
    "ORDER BY id ASC "
    "LIMIT 1 "
    "FOR UPDATE SKIP LOCKED"
    ") "
    "RETURNING payload";

// The oldest row of a queue, left in place. Its id names it to save_held,
// which deletes it with the save that records its payload.
constexpr std::string_view kPeekEvent =
    "SELECT id, payload FROM velmor_workflow_events "
    "WHERE instance_id = $1 AND signal_name = $2 "
    "ORDER BY id ASC "
    "LIMIT 1";

}  // namespace

BackendResult<void> PostgresBackend::send_event(std::string_view instance_id,
                                                std::string_view signal_name, core::Bytes payload) {
  if (payload.size() > checkpoint_limit_) {
    return std::unexpected(persistence::BackendError::backend(
        messages::payload_too_large(payload.size(), checkpoint_limit_)));
  }
  // One transaction in one round trip.
  std::vector<Statement> batch;
  batch.push_back({kLockRunEvents, {Param::text(instance_id)}});
  batch.push_back({kLockRun, {Param::text(instance_id)}});
  batch.push_back(
      {kSendEvent, {Param::text(instance_id), Param::text(signal_name), Param::bytes(payload)}});
  batch.push_back({kEventArrived, {Param::text(instance_id), Param::text(signal_name)}});
  auto sent = pool().execute_batch(batch);
  if (!sent) return std::unexpected(to_backend_error(sent.error().error));
  return {};
}

BackendResult<std::optional<core::Bytes>> PostgresBackend::consume_event(
    std::string_view instance_id, std::string_view signal_name) {
  auto rows = pool().execute(kConsumeEvent, {Param::text(instance_id), Param::text(signal_name)});
  if (!rows) return std::unexpected(to_backend_error(rows.error()));
  if (rows->empty()) return std::nullopt;
  auto payload = rows->row().bytes("payload");
  if (!payload) return std::unexpected(to_backend_error(payload.error()));
  return std::optional<core::Bytes>(std::move(*payload));
}

BackendResult<std::optional<persistence::QueuedEvent>> PostgresBackend::peek_event(
    std::string_view instance_id, std::string_view signal_name) {
  auto rows = pool().execute(kPeekEvent, {Param::text(instance_id), Param::text(signal_name)});
  if (!rows) return std::unexpected(to_backend_error(rows.error()));
  if (rows->empty()) return std::nullopt;
  auto id = rows->row().int64("id");
  if (!id) return std::unexpected(to_backend_error(id.error()));
  auto payload = rows->row().bytes("payload");
  if (!payload) return std::unexpected(to_backend_error(payload.error()));
  return persistence::QueuedEvent{static_cast<std::uint64_t>(*id), std::move(*payload)};
}

}  // namespace velmor::postgres
