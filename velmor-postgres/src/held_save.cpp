// PostgresBackend::save_held: the checkpoint of a run that its runner holds,
// with the hand-over of the runner's claim, as one transaction sent in one
// round trip.
//
// The statements go out together, so the two checks that decide whether
// anything may be written are statements that fail on purpose
// (checked_batch.h): the hold, and the event still queued.
//
// Lock order, as in every writer of a run (helpers.h): claim rows first (the
// held node, then the next one), then the run-events lock (a save at a
// signal wait of a run that has no row yet), then the snapshot row, the task
// rows, the event row and the request rows.
#include <string>
#include <utility>
#include <vector>

#include "checked_batch.h"
#include "claim_statements.h"
#include "helpers.h"
#include "requests.h"
#include "velmor/persistence/messages.h"
#include "velmor/postgres/backend.h"

namespace velmor::postgres {
namespace {

using persistence::BackendError;
using persistence::BackendResult;
using persistence::HoldAfterSave;

// Fails unless the runner's claim is still the one it took, and keeps it
// locked so that no one takes it over before the commit.
constexpr std::string_view kFence =
    "SELECT 1 / (SELECT count(*) FROM ("
    "SELECT 1 FROM velmor_task_claims WHERE " VELMOR_HELD_CLAIM " FOR UPDATE) AS held) AS held";

// The same for a claim the save keeps, which gets a fresh expiry ($5
// microseconds from the server's now) on the way.
constexpr std::string_view kFenceAndRenew =
    "WITH renewed AS (UPDATE velmor_task_claims SET expires_at = " VELMOR_EXPIRY("$5")
    " WHERE " VELMOR_HELD_CLAIM " RETURNING 1) "
    "SELECT 1 / (SELECT count(*) FROM renewed) AS held";

// Read last inside the transaction: whether a pause or cancel request waits
// for the run as the save commits. The guard check that follows a checkpoint
// goes by it, so a step needs no round trip of its own for that check.
#define VELMOR_REQUEST_PENDING \
  "SELECT EXISTS (SELECT 1 FROM velmor_workflow_signals WHERE instance_id = $1) AS pending"
constexpr std::string_view kRequestPending = VELMOR_REQUEST_PENDING;

// The same for a save that leaves its runner a claim with a lifetime. The
// expiries above are the server's now() plus the lifetime, now() being the
// time the transaction began. A save that then waited long for a lock (the
// snapshot row, held by another session) would commit a claim whose expiry
// has all but passed, or passed: a search that waited for the same row would
// find it lapsed the moment the save commits. So, last of the writes, the
// claim the runner keeps or took here ($2 node; a row this very transaction
// wrote) gets its lifetime ($3 microseconds) from the time of the commit
// instead, when the transaction has taken longer than $4 microseconds; in the
// usual case it writes nothing. (One statement with the reading: a step
// sends no more statements for it.)
constexpr std::string_view kExpiryFromCommitAndRequestPending =
    "WITH refreshed AS (UPDATE velmor_task_claims "
    "SET expires_at = clock_timestamp() + $3::BIGINT * INTERVAL '1 microsecond' "
    "WHERE instance_id = $1 AND task_id = $2 AND xmin::TEXT::BIGINT = txid_current() % 4294967296 "
    "AND clock_timestamp() > now() + $4::BIGINT * INTERVAL '1 microsecond' RETURNING 1) "
    VELMOR_REQUEST_PENDING;

// The statements of a held save, and the places of those whose answers or
// refusals it reads.
struct HeldBatch {
  std::vector<Statement> statements;
  std::size_t claim_at = 0;
  std::size_t upsert_at = 0;
  std::size_t event_at = 0;
  std::size_t pending_at = 0;
};

// `known_in_progress`: the save may leave the row's status, workflow and
// error as they are (helpers::SaveOptions).
HeldBatch held_batch(const core::WorkflowSnapshot& snapshot, const core::Bytes& document,
                     const persistence::RunHold& hold, std::optional<std::uint64_t> consumed_event,
                     bool known_in_progress) {
  const std::string& instance_id = snapshot.instance_id;
  const std::optional<std::string_view> next = snapshot.standing_node();
  const bool moves_on = next && *next != hold.node;
  const persistence::HeldClaim held{instance_id, hold.node, hold.worker_id, hold.token};

  HeldBatch out;
  std::vector<Statement>& batch = out.statements;
  if (next && !moves_on) {
    Params params = claim_statements::held(held);
    params.push_back(claim_statements::lifetime(hold.ttl));
    batch.push_back({kFenceAndRenew, std::move(params)});
  } else {
    batch.push_back({kFence, claim_statements::held(held)});
  }
  if (moves_on) {
    // Claimed before the save lands: the run is never ready and unheld.
    out.claim_at = batch.size();
    batch.push_back(claim_statements::claim(instance_id, *next, hold.worker_id, hold.ttl));
  }
  // The event is taken among the writes, still before the commit: a refusal
  // there undoes them all. A save that ends the run drops its requests.
  helpers::SaveWrites writes = helpers::snapshot_writes(
      snapshot, document,
      {.known_in_progress = known_in_progress, .consumed_event = consumed_event});
  out.upsert_at = batch.size() + writes.upsert_at;
  out.event_at = batch.size() + writes.event_at;
  for (Statement& write : writes.statements) batch.push_back(std::move(write));
  if (!next || moves_on) batch.push_back(claim_statements::release_held(held));
  if (hold.starts_afresh && !snapshot.state.has_ended()) {
    batch.push_back({requests::kDropAll, {Param::text(instance_id)}});
  }
  out.pending_at = batch.size();
  if (const auto lifetime = claim_statements::lifetime_micros(hold.ttl); next && lifetime) {
    batch.push_back({kExpiryFromCommitAndRequestPending,
                     {Param::text(instance_id), Param::text(*next), Param::int64(*lifetime),
                      Param::int64(*lifetime / 4)}});
  } else {
    batch.push_back({kRequestPending, {Param::text(instance_id)}});
  }
  return out;
}

}  // namespace

BackendResult<persistence::HeldSave> PostgresBackend::save_held(
    const core::WorkflowSnapshot& snapshot, const persistence::RunHold& hold,
    std::optional<std::uint64_t> consumed_event) {
  auto document = encode(snapshot, hold.node);
  if (!document) return std::unexpected(std::move(document.error()));
  const std::string& instance_id = snapshot.instance_id;
  const std::optional<std::string_view> next = snapshot.standing_node();
  const bool moves_on = next && *next != hold.node;

  // After the first save of a run started afresh, the runner's claim keeps
  // everyone else's saves off the run: its row holds the run in progress as
  // this runner left it. A writer that does not keep to that (a save made
  // without a claim) may have changed it: the save is then sent whole.
  HeldBatch sent = held_batch(snapshot, *document, hold, consumed_event, !hold.starts_afresh);
  auto results = pool().execute_batch(sent.statements);
  if (!results && !hold.starts_afresh &&
      checked_batch::refused_at(results.error(), sent.upsert_at)) {
    sent = held_batch(snapshot, *document, hold, consumed_event, false);
    results = pool().execute_batch(sent.statements);
  }
  if (!results) {
    const BatchError& failure = results.error();
    if (checked_batch::refused_at(failure, 0)) return persistence::HeldSave{HoldAfterSave::Lost};
    if (consumed_event && checked_batch::refused_at(failure, sent.event_at)) {
      return std::unexpected(
          BackendError::backend(persistence::messages::event_not_queued(*consumed_event,
                                                                        instance_id)));
    }
    // Sent whole, the transaction may have committed before the connection
    // broke.
    if (failure.error.kind == PgError::Kind::Connection) {
      return std::unexpected(to_backend_error(commit_outcome_unknown(failure.error)));
    }
    return std::unexpected(to_backend_error(failure.error));
  }
  // A reading it cannot make sense of counts as a request: the check after
  // the save then asks again.
  auto pending = (*results)[sent.pending_at].empty()
                     ? PgResult<bool>(true)
                     : (*results)[sent.pending_at].row().boolean("pending");
  const bool request_pending = !pending || *pending;
  if (!next) return persistence::HeldSave{HoldAfterSave::Released, request_pending};
  if (!moves_on) return persistence::HeldSave{HoldAfterSave::Kept, request_pending, hold.token};
  // No row back: a live claim of someone else's (or an old one of this
  // worker's) holds the next node.
  const QueryResult& claimed = (*results)[sent.claim_at];
  if (claimed.empty()) return persistence::HeldSave{HoldAfterSave::Surrendered, request_pending};
  auto token = claimed.row().int64("token");
  if (!token) return failed(token.error());
  return persistence::HeldSave{HoldAfterSave::HandedOver, request_pending,
                               static_cast<std::uint64_t>(*token)};
}

}  // namespace velmor::postgres
