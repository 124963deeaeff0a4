// The task search's settlings and request applications. A settling sends its
// statements in one round trip; the checks that decide whether it may write
// fail on purpose (checked_batch.h), and the failing statement's place tells
// a check's refusal from a database failure.
//
// Lock order, as in held saves: the claim row first, then the snapshot row,
// the task rows and the event row.
#include "parked_runs.h"

#include <algorithm>
#include <utility>

#include "checked_batch.h"
#include "claim_statements.h"
#include "helpers.h"
#include "velmor/core/sha256.h"

namespace velmor::postgres::parked_runs {
namespace {

using core::Bytes;
using core::ExecutionPosition;
using core::WorkflowSnapshot;
using persistence::BackendError;
using persistence::BackendResult;
using InProgress = core::WorkflowSnapshotState::InProgress;

// Takes the claim on the parked node inside the settling's transaction, or
// fails when a live claim holds it. The claim is deleted again before the
// commit: no one ever sees it, but a runner claiming the node meanwhile
// waits for this transaction, and then finds the run moved on.
constexpr std::string_view kClaimNode =
    "WITH claimed AS ("
    "INSERT INTO velmor_task_claims (instance_id, task_id, worker_id, expires_at) "
    "VALUES ($1, $2, $3, NULL) "
    "ON CONFLICT (instance_id, task_id) DO UPDATE "
    "SET worker_id = $3, claimed_at = now(), expires_at = NULL "
    "WHERE velmor_task_claims.expires_at IS NOT NULL AND velmor_task_claims.expires_at < now() "
    "RETURNING 1) "
    "SELECT 1 / (SELECT count(*) FROM claimed) AS claimed";

// Locks the snapshot row and fails unless it still holds the document read
// (compared by digest, so that it is not sent back).
constexpr std::string_view kLockUnchanged =
    "SELECT 1 / (SELECT count(*) FROM ("
    "SELECT 1 FROM velmor_workflow_snapshots "
    "WHERE instance_id = $1 AND encode(sha256(data), 'hex') = $2 "
    "FOR UPDATE) AS unchanged) AS unchanged";

// Fails when a request is pending. A statement of its own, after the lock:
// it reads the requests committed until then.
constexpr std::string_view kNoRequest =
    "SELECT 1 / (SELECT count(*) FROM ("
    "SELECT 1 WHERE NOT EXISTS ("
    "SELECT 1 FROM velmor_workflow_signals WHERE instance_id = $1)) AS free) AS free";

// How long the search holds a run's node while it applies a request to it.
constexpr core::Duration kRequestClaimLifetime = core::Duration::from_secs(60);

}  // namespace

BackendResult<std::optional<WorkflowSnapshot>> settle(PostgresBackend& store,
                                                      std::string_view worker_id,
                                                      WorkflowSnapshot snapshot,
                                                      const Settlement& settlement) {
  const auto* in_progress = snapshot.state.get_if<InProgress>();
  if (in_progress == nullptr) return std::nullopt;
  const ExecutionPosition parked = in_progress->position;
  const std::string node(parked.node_id().value_or(""));
  const std::string instance_id = snapshot.instance_id;

  if (const auto* delay = parked.get_if<ExecutionPosition::AtDelay>()) {
    snapshot.move_past(delay->delay_id, delay->next_task_id, store.clock());
  } else if (const auto* wait = parked.get_if<ExecutionPosition::AtSignal>()) {
    // The wait's result, recorded under its node id: the event's payload, or
    // nothing when its timeout passed.
    snapshot.mark_task_completed(
        wait->signal_id, settlement.event ? settlement.event->payload : Bytes{}, store.clock());
    snapshot.move_past(wait->signal_id, wait->next_task_id, store.clock());
  } else {
    return std::nullopt;
  }
  auto document = PostgresBackend::encode(snapshot);
  if (!document) return std::nullopt;  // left as it is, like a row that will not decode

  std::vector<Statement> batch;
  batch.push_back(
      {kClaimNode, {Param::text(instance_id), Param::text(node), Param::text(worker_id)}});
  batch.push_back({kLockUnchanged,
                   {Param::text(instance_id),
                    Param::text(core::sha256_hex(settlement.read_document))}});
  batch.push_back({kNoRequest, {Param::text(instance_id)}});
  const std::size_t checks = batch.size();
  for (Statement& write : helpers::snapshot_writes(snapshot, *document)) {
    batch.push_back(std::move(write));
  }
  std::size_t event_at = 0;
  if (settlement.event) {
    event_at = batch.size();
    batch.push_back(checked_batch::take_event(settlement.event->token, instance_id));
  }
  batch.push_back(claim_statements::release(instance_id, node, worker_id));

  auto written = store.pool().execute_batch(batch);
  if (!written) {
    const BatchError& failure = written.error();
    const bool check =
        failure.statement < checks || (settlement.event && failure.statement == event_at);
    if (check && checked_batch::is_refusal(failure.error)) return std::nullopt;
    return std::unexpected(to_backend_error(failure.error));
  }
  return snapshot;
}

BackendResult<void> apply_request(PostgresBackend& store, std::string_view worker_id,
                                  const Requested& run) {
  auto snapshot = helpers::decode_stored(run.instance_id, run.document);
  if (!snapshot) return {};  // left as it is: one bad row fails no search
  const std::optional<std::string_view> node = snapshot->standing_node();
  if (!snapshot->state.is<InProgress>()) return {};
  if (node && std::ranges::find(run.held_nodes, *node) != run.held_nodes.end()) return {};

  // Held by the search meanwhile: no runner takes the run up half-way, and a
  // runner's own save cannot write its copy over the applied request.
  if (node) {
    auto claimed = store.claim_task(run.instance_id, *node, worker_id, kRequestClaimLifetime);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (!*claimed) return {};  // claimed since: its runner applies the request
  }
  auto cancelled = store.check_and_cancel(run.instance_id, node);
  auto applied = cancelled && !*cancelled ? store.check_and_pause(run.instance_id) : cancelled;
  if (node) {
    if (auto released = store.release_task_claim(run.instance_id, *node, worker_id); !released) {
      return std::unexpected(std::move(released.error()));
    }
  }
  if (!applied && applied.error().kind != BackendError::Kind::Serialization) {
    return std::unexpected(std::move(applied.error()));
  }
  return {};
}

}  // namespace velmor::postgres::parked_runs
