// PostgresBackend::save_held: the checkpoint of a run that its runner holds,
// with the hand-over of the runner's claim, as one transaction sent in one
// round trip.
//
// The statements go out together, so the two checks that decide whether
// anything may be written are statements that fail on purpose
// (checked_batch.h): the hold, and the event still queued.
//
// Lock order, as in the task search's settlings: claim rows first (the held
// node, then the next one), then the snapshot row, the task rows and the
// event row.
#include <string>
#include <utility>
#include <vector>

#include "checked_batch.h"
#include "claim_statements.h"
#include "helpers.h"
#include "velmor/persistence/messages.h"
#include "velmor/postgres/backend.h"

namespace velmor::postgres {
namespace {

using persistence::BackendError;
using persistence::BackendResult;
using persistence::HoldAfterSave;

// Fails unless the worker still holds the claim, and keeps it locked so that
// no one takes it over before the commit.
constexpr std::string_view kFence =
    "SELECT 1 / (SELECT count(*) FROM ("
    "SELECT 1 FROM velmor_task_claims "
    "WHERE instance_id = $1 AND task_id = $2 AND worker_id = $3 "
    "FOR UPDATE) AS held) AS held";

// Read last inside the transaction: whether a pause or cancel request waits
// for the run as the save commits. The guard check that follows a checkpoint
// goes by it, so a step needs no round trip of its own for that check.
constexpr std::string_view kRequestPending =
    "SELECT EXISTS (SELECT 1 FROM velmor_workflow_signals WHERE instance_id = $1) AS pending";

}  // namespace

BackendResult<persistence::HeldSave> PostgresBackend::save_held(
    const core::WorkflowSnapshot& snapshot, const persistence::RunHold& hold,
    std::optional<std::uint64_t> consumed_event) {
  auto document = encode(snapshot);
  if (!document) return std::unexpected(std::move(document.error()));
  const std::string& instance_id = snapshot.instance_id;
  const std::optional<std::string_view> next = snapshot.standing_node();
  const bool moves_on = next && *next != hold.node;

  std::vector<Statement> batch;
  batch.push_back(
      {kFence, {Param::text(instance_id), Param::text(hold.node), Param::text(hold.worker_id)}});
  std::size_t claim_at = 0;
  if (moves_on) {
    // Claimed before the save lands: the run is never ready and unheld.
    claim_at = batch.size();
    batch.push_back(claim_statements::claim(instance_id, *next, hold.worker_id,
                                            claim_statements::expiry(clock(), hold.ttl)));
  }
  for (Statement& write : helpers::snapshot_writes(snapshot, *document)) {
    batch.push_back(std::move(write));
  }
  // Last of the writes, and still before the commit: a refusal here undoes
  // them all.
  std::size_t event_at = 0;
  if (consumed_event) {
    event_at = batch.size();
    batch.push_back(checked_batch::take_event(*consumed_event, instance_id));
  }
  if (!next || moves_on) {
    batch.push_back(claim_statements::release(instance_id, hold.node, hold.worker_id));
  }
  const std::size_t pending_at = batch.size();
  batch.push_back({kRequestPending, {Param::text(instance_id)}});

  auto results = pool().execute_batch(batch);
  if (!results) {
    const BatchError& failure = results.error();
    if (checked_batch::refused_at(failure, 0)) return persistence::HeldSave{HoldAfterSave::Lost};
    if (consumed_event && checked_batch::refused_at(failure, event_at)) {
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
  auto pending = (*results)[pending_at].empty() ? PgResult<bool>(true)
                                                : (*results)[pending_at].row().boolean("pending");
  const bool request_pending = !pending || *pending;
  if (!next) return persistence::HeldSave{HoldAfterSave::Released, request_pending};
  if (!moves_on) return persistence::HeldSave{HoldAfterSave::Kept, request_pending};
  // No row back: a live claim of someone else's (or an old one of this
  // worker's) holds the next node.
  return persistence::HeldSave{
      (*results)[claim_at].empty() ? HoldAfterSave::Surrendered : HoldAfterSave::HandedOver,
      request_pending};
}

}  // namespace velmor::postgres
