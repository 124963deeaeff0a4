// The task search's settlings and request applications. A settling sends its
// statements in one round trip; the checks that decide whether it may write
// fail on purpose (checked_batch.h), and the failing statement's place tells
// a check's refusal from a database failure.
//
// Lock order, as in every writer of a run (helpers.h): the claim row first,
// then the snapshot row, the task rows, the event row and the request rows.
// A settling never takes the run-events lock: the row is there, and it holds
// its lock before anything else of the run.
#include "parked_runs.h"

#include <algorithm>
#include <utility>

#include "checked_batch.h"
#include "claim_statements.h"
#include "helpers.h"
#include "requests.h"
#include "velmor/core/sha256.h"

namespace velmor::postgres::parked_runs {
namespace {

using core::Bytes;
using core::ExecutionPosition;
using core::WorkflowSnapshot;
using persistence::BackendError;
using persistence::BackendResult;
using InProgress = core::WorkflowSnapshotState::InProgress;

// Takes the claim on the parked node inside the search's transaction: a row
// back when the node was free (or its claim had expired). The claim is
// deleted again before the commit: no one ever sees it, but a runner
// claiming the node meanwhile waits for this transaction, and then finds the
// run moved on (or its request applied).
#define VELMOR_HOLD_NODE                                                                  \
  "INSERT INTO velmor_task_claims (instance_id, task_id, worker_id, expires_at) "         \
  "VALUES ($1, $2, $3, NULL) "                                                            \
  "ON CONFLICT (instance_id, task_id) DO UPDATE "                                         \
  "SET worker_id = $3, claimed_at = now(), expires_at = NULL "                            \
  "WHERE velmor_task_claims.expires_at IS NOT NULL AND velmor_task_claims.expires_at < now() " \
  "RETURNING 1"
constexpr std::string_view kHoldNode = VELMOR_HOLD_NODE;

// The same for a settling sent whole: fails when a live claim holds the node.
constexpr std::string_view kClaimNode =
    "WITH claimed AS (" VELMOR_HOLD_NODE ") SELECT 1 / (SELECT count(*) FROM claimed) AS claimed";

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
  auto document = store.encode(snapshot, node);
  if (!document && document.error().checkpoint_too_large) {
    // The wait's payload (or the result the run would complete with) makes a
    // checkpoint the store can never take: the run ends failed on it, without
    // that output, as it would on a task's. Left as it is, it would stay due
    // and be read again by every search.
    snapshot.mark_failed(document.error().display(), store.clock());
    document = store.encode(snapshot);
  }
  if (!document) return std::nullopt;  // left as it is, like a row that will not decode

  std::vector<Statement> batch;
  batch.push_back(
      {kClaimNode, {Param::text(instance_id), Param::text(node), Param::text(worker_id)}});
  batch.push_back({kLockUnchanged,
                   {Param::text(instance_id),
                    Param::text(core::sha256_hex(settlement.read_document))}});
  batch.push_back({kNoRequest, {Param::text(instance_id)}});
  const std::size_t checks = batch.size();
  std::optional<std::uint64_t> consumed;
  if (settlement.event) consumed = settlement.event->token;
  // The row is the one read, in progress: the digest check above holds it.
  helpers::SaveWrites writes = helpers::snapshot_writes(
      snapshot, *document,
      {.row_locked = true, .known_in_progress = true, .consumed_event = consumed});
  const std::size_t upsert_at = checks + writes.upsert_at;
  const std::size_t event_at = checks + writes.event_at;
  for (Statement& write : writes.statements) batch.push_back(std::move(write));
  batch.push_back(claim_statements::release(instance_id, node, worker_id));

  auto written = store.pool().execute_batch(batch);
  if (!written) {
    const BatchError& failure = written.error();
    const bool check = failure.statement < checks || failure.statement == upsert_at ||
                       (settlement.event && failure.statement == event_at);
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

  // One transaction: the node is held by the search while the request is
  // applied (a runner claiming it meanwhile waits, then finds the request
  // applied), and the claim is gone again at the commit. A search that dies
  // half-way leaves nothing behind: the transaction is rolled back.
  auto tx = store.pool().begin();
  if (!tx) return failed(tx.error());
  const Params hold{Param::text(run.instance_id), Param::text(node.value_or("")),
                    Param::text(worker_id)};
  if (node) {
    auto claimed = tx->execute(kHoldNode, hold);
    if (!claimed) return failed(claimed.error());
    if (claimed->empty()) return {};  // claimed since: its runner applies the request
  }
  // Cancel first, then pause, as a runner's guard check would.
  constexpr core::SignalKind kKinds[] = {core::SignalKind::Cancel, core::SignalKind::Pause};
  auto applied = requests::apply_in(store, *tx, run.instance_id, kKinds, node);
  if (!applied) {
    if (applied.error().kind == BackendError::Kind::Serialization) return {};
    return std::unexpected(std::move(applied.error()));
  }
  if (!*applied) return {};
  std::vector<Statement> writes = std::move((*applied)->writes);
  if (node) writes.push_back(claim_statements::release(run.instance_id, *node, worker_id));
  if (auto committed = tx->commit_with(std::move(writes)); !committed) {
    return failed(committed.error().error);
  }
  return {};
}

}  // namespace velmor::postgres::parked_runs
