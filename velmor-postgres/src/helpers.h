#pragma once
// The queryable columns of a velmor_workflow_snapshots row, derived from the
// snapshot each time the row is written. Every writer of the row (saves, task
// results, pause, cancel, unpause, events, the task search) applies these
// rules in its own statements, so that status, position_kind and the rest
// always agree with the document, and counts its write in kept_writes, so
// that no trigger runs for it (a writer that does not, such as an older
// build's, has them derived by the database from the document: migration
// "writers keep their runs").
// Also the statements of a save, shared by every writer that saves, and the
// one way a stored document is read back (locked or not), and how a client
// error becomes a store operation's failed result.
//
// Lock order, the same for every writer of a run: claim rows, then the
// run-events lock (only for a run whose row the writer does not find, and
// for an event's sender), then the run's snapshot row, then its task, event
// and request rows. Those last are written only under the snapshot row's
// lock (a request's insert under its share lock), or by a statement that
// holds no other lock of the run (clear_signal, consume_event), so no two
// writers wait for each other there in opposite orders.
//
// Immutable: share freely across threads (plain functions).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/core/bytes.h"
#include "velmor/core/date_time.h"
#include "velmor/core/snapshot.h"
#include "velmor/persistence/errors.h"
#include "velmor/postgres/connection.h"
#include "velmor/postgres/error.h"
#include "velmor/postgres/pool.h"

namespace velmor::postgres {

// A client error as the failed result of a store operation.
inline std::unexpected<persistence::BackendError> failed(const PgError& error) {
  return std::unexpected(to_backend_error(error));
}

}  // namespace velmor::postgres

// The value of ready_at for the parameters `from` (TIMESTAMPTZ, or NULL)
// and `since_write` (BOOLEAN) of DerivedColumns::ready_from and
// ready_since_write.
#define VELMOR_READY_AT(from, since_write)                                        \
  "CASE WHEN " since_write "::BOOLEAN THEN GREATEST(now(), " from "::TIMESTAMPTZ) " \
  "ELSE " from "::TIMESTAMPTZ END"

// The count of kept writes of a row that this build writes: a write that
// leaves it as it was is another writer's, whose derived columns the database
// derives from the document (migration "writers keep their runs").
#define VELMOR_NEXT_WRITE(table) "COALESCE(" table ".kept_writes, 0) + 1"

// When the first event queued for the run `id` of the signal `signal` was
// sent (NULL: none), but for the event `taken` (BIGINT, or NULL), which the
// same transaction takes. Read in a statement whose snapshot is taken after
// the run's row lock, or after the run-events lock for a run's first row:
// an event's sender takes both before it sends, so every event is either
// read here or sent after this write commits, when its sender finds the run
// at the wait.
#define VELMOR_FIRST_ARRIVAL(id, signal, taken)                                  \
  "(SELECT e.created_at FROM velmor_workflow_events e WHERE e.instance_id = " id \
  " AND e.signal_name = " signal " AND e.id <> COALESCE(" taken                  \
  "::BIGINT, 0) ORDER BY e.id "                                                  \
  "LIMIT 1)"

namespace velmor::postgres::helpers {

// The variant name of the position of an InProgress or Paused snapshot;
// nothing for Completed, Failed and Cancelled.
std::optional<std::string_view> position_kind(const core::WorkflowSnapshot& snapshot);

struct DerivedColumns {
  // The state text: "InProgress", "Completed", "Failed", "Cancelled", "Paused".
  std::string_view status;
  std::optional<std::string_view> position_kind;
  // Only for an InProgress snapshot standing at a task.
  std::optional<std::string> current_task_id;
  // Entries of the state's completed-task map, clamped to the largest INT4.
  std::int32_t completed_task_count = 0;
  // Only for Failed: its failure text.
  std::optional<std::string> error;
  // Only for InProgress at a delay (its wake time) or at a signal wait with a
  // timeout (the timeout's end).
  std::optional<core::DateTime> delay_wake_at;
  // Only for InProgress at a signal wait: the name of the signal it awaits.
  std::optional<std::string> awaited_signal;
  // Since when the run can go on (ready_at, VELMOR_READY_AT): from this
  // write on (at a task or a join), and not before `ready_from` (a retry's
  // time, a delay's wake time, a signal wait's timeout). Neither: it cannot
  // go on from where it stands (a signal wait's queued events aside, which
  // the store adds).
  std::optional<core::DateTime> ready_from;
  bool ready_since_write = false;
  // Completed, Failed or Cancelled: the run has ended.
  bool terminal = false;
  // The status that a terminal save gives the instance's "active" task rows:
  // "completed", "failed" or "cancelled"; nothing for a running or paused run.
  std::optional<std::string_view> closing_status;
};

DerivedColumns derive_columns(const core::WorkflowSnapshot& snapshot);

// How a save is sent.
struct SaveOptions {
  // The caller's transaction holds the run's row lock already (a settling).
  bool row_locked = false;
  // The stored row holds this run in progress, as the caller left it or read
  // it: a save of the run in progress then leaves its status, workflow,
  // error and completed_at as they are. A row that is not so refuses the
  // upsert (checked_batch::is_refusal at SaveWrites::upsert_at), and the
  // caller sends the save again without this.
  bool known_in_progress = false;
  // The queued event that the save records as the result of the wait it
  // moves past, taken in the same transaction (checked_batch::take_event):
  // never counted as arrived for a wait the snapshot stands at next.
  std::optional<std::uint64_t> consumed_event;
};

// The statements of a save, with where the event is taken among them.
struct SaveWrites {
  std::vector<Statement> statements;
  // The place of the upsert.
  std::size_t upsert_at = 0;
  // The place of the statement that takes SaveOptions::consumed_event.
  std::size_t event_at = 0;
};

// The statements that store a snapshot as a save does, to run in one
// transaction: the current row with its derived columns and the document,
// a history row copied from that row (the document travels once), the row of
// the task whose result the snapshot recorded last marked completed, and the
// task rows (the task reached opened, or the active ones closed when the run
// ends), the consumed event taken, and the run's requests dropped when it
// ends. `document` is the snapshot's encoded text. The row lock taken by the
// upsert (or held already by the caller) numbers concurrent history rows in
// turn. A save that stands at a signal wait first locks the run's row (or,
// for a run's first row, the run-events lock), and its upsert reads the
// awaited signal's queued events after that lock; other saves cost nothing
// more.
SaveWrites snapshot_writes(const core::WorkflowSnapshot& snapshot, const core::Bytes& document,
                           const SaveOptions& options = {});

// The snapshot stored under `instance_id` whose document is `document`.
// A document that does not decode, or that names another instance, is a
// Serialization error: it is never taken for the row's instance.
persistence::BackendResult<core::WorkflowSnapshot> decode_stored(std::string_view instance_id,
                                                                 std::string_view document);

// Locks the snapshot row of `instance_id` in `tx` (FOR UPDATE) and reads its
// snapshot as decode_stored does; nothing when there is no row. Every
// read-change-write of a stored snapshot starts here.
persistence::BackendResult<std::optional<core::WorkflowSnapshot>> lock_stored(
    Transaction& tx, std::string_view instance_id);

// The count column's value for a map of that many entries.
std::int32_t clamped_count(std::size_t entries);

// The instant that many microseconds after the Unix epoch (negative before
// it); nothing outside the date-time range.
std::optional<core::DateTime> from_unix_micros(std::int64_t micros);

}  // namespace velmor::postgres::helpers
