// PostgresBackend: the search for available tasks. The database does the
// filtering: one statement drops expired claims, a second selects in-progress
// instances that neither a live claim nor a pending pause or cancel request
// holds, least recently changed first. Each selected snapshot is decoded and
// either offered at its task or, when it is parked at a delay whose time has
// come, moved on to the delay's next task (which is offered) or completed.
// Signal waits are left to the runs that wait on them: the search neither
// takes their events nor records their timeouts.
// Before selecting, the search applies pending cancel and pause requests of
// in-progress instances that no live claim holds (see below).
//
// Two choices keep instances that cannot run from hiding ones that can:
// - the selection leaves out snapshots parked where this search has nothing to
//   do (forks, joins, signal waits, delays not yet due), by their derived
//   position columns;
// - it reads in pages, oldest first, until it has `limit` tasks or has seen
//   every candidate: a task waiting for its retry time skips its row without
//   using up the limit.
//
// Nothing is locked between the selection and the settling of a delay, so
// anything may happen to the snapshot in between (a durable run moving it on,
// a cancel or pause applied, another worker's search settling it first). The
// settling therefore decides nothing on the selection's word alone: in one
// transaction it locks the row, checks that the stored document is still the
// one that was read and that no request is pending, and only then writes.
#include "task_search.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "helpers.h"
#include "velmor/core/panic.h"
#include "velmor/postgres/backend.h"

namespace velmor::postgres {
namespace {

using core::AvailableTask;
using core::Bytes;
using core::ExecutionPosition;
using core::WorkflowSnapshot;
using persistence::BackendError;
using persistence::BackendResult;
using InProgress = core::WorkflowSnapshotState::InProgress;

constexpr std::string_view kPurgeExpiredClaims =
    "DELETE FROM velmor_task_claims WHERE expires_at IS NOT NULL AND expires_at < now()";

// $1 the page size, $2 the worker's current time (a delay is due when its wake
// time has come), $3 and $4 the (updated_at as microseconds since the epoch,
// instance_id) of the last row of the previous page, NULL for the first page.
// A row without position_kind was written before that column existed; it is
// decoded and judged like any other.
constexpr std::string_view kSelectCandidates =
    "SELECT s.instance_id, s.data,\n"
    "                    (EXTRACT(EPOCH FROM s.updated_at) * 1000000)::BIGINT AS updated_micros\n"
    "             FROM velmor_workflow_snapshots s\n"
    "             WHERE s.status = 'InProgress'\n"
    "               AND (s.current_task_id IS NOT NULL\n"
    "                    OR s.position_kind IS NULL\n"
    "                    OR (s.position_kind = 'AtDelay'\n"
    "                        AND (s.delay_wake_at IS NULL OR s.delay_wake_at <= $2)))\n"
    "               AND NOT EXISTS (\n"
    "                   SELECT 1 FROM velmor_task_claims c\n"
    "                   WHERE c.instance_id = s.instance_id\n"
    "                     AND c.task_id = s.current_task_id\n"
    "                     AND (c.expires_at IS NULL OR c.expires_at > now())\n"
    "               )\n"
    "               AND NOT EXISTS (\n"
    "                   SELECT 1 FROM velmor_workflow_signals sig\n"
    "                   WHERE sig.instance_id = s.instance_id\n"
    "               )\n"
    "               AND ($3::BIGINT IS NULL\n"
    "                    OR (s.updated_at, s.instance_id)\n"
    "                       > (TIMESTAMPTZ 'epoch' + $3::BIGINT * INTERVAL '1 microsecond',\n"
    "                          $4::TEXT))\n"
    "             ORDER BY s.updated_at ASC, s.instance_id ASC\n"
    "             LIMIT $1";

constexpr std::string_view kLockSnapshot =
    "SELECT data FROM velmor_workflow_snapshots WHERE instance_id = $1 FOR UPDATE";

constexpr std::string_view kPendingRequest =
    "SELECT 1 FROM velmor_workflow_signals WHERE instance_id = $1 LIMIT 1";

// In-progress instances with a pending request that no live claim holds, the
// oldest first; $1 the most to take in one search.
constexpr std::string_view kSelectRequested =
    "SELECT s.instance_id, s.data FROM velmor_workflow_snapshots s "
    "WHERE s.status = 'InProgress' "
    "AND EXISTS (SELECT 1 FROM velmor_workflow_signals sig WHERE sig.instance_id = s.instance_id) "
    "AND NOT EXISTS (SELECT 1 FROM velmor_task_claims c "
    "WHERE c.instance_id = s.instance_id AND c.task_id = s.current_task_id "
    "AND (c.expires_at IS NULL OR c.expires_at > now())) "
    "ORDER BY s.updated_at ASC, s.instance_id ASC LIMIT $1";

// How long the search holds a task while it applies a request to its run.
constexpr core::Duration kRequestClaimLifetime = core::Duration::from_secs(60);

// The smallest page read: a worker asks for one task, and reading a few rows
// at a time keeps a run of skipped rows from costing a round trip each.
constexpr std::size_t kMinPage = 16;

std::unexpected<BackendError> failed(const PgError& error) {
  return std::unexpected(to_backend_error(error));
}

std::int64_t as_sql_limit(std::size_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, kMax));
}

// The position's task, when the snapshot may run it now: in progress, at a
// task that has no result yet and no retry waiting for a later time.
const ExecutionPosition::AtTask* runnable_task(const WorkflowSnapshot& snapshot,
                                               const core::Clock& clock) {
  const auto* in_progress = snapshot.state.get_if<InProgress>();
  if (in_progress == nullptr) return nullptr;
  const auto* at = in_progress->position.get_if<ExecutionPosition::AtTask>();
  if (at == nullptr || in_progress->completed_tasks.contains(at->task_id)) return nullptr;
  auto retry = snapshot.task_retries.find(at->task_id);
  if (retry != snapshot.task_retries.end() && clock.now() < retry->second.next_retry_at) {
    return nullptr;  // due exactly now is offered
  }
  return at;
}

// Moves a run parked at a due delay on: to the delay's next task, or, without
// one, to completion with the delay's recorded result (empty when there is
// none). Done only if the stored snapshot is still the document the search
// read and no request is pending. Returns the snapshot as written, or nothing
// when it was left alone.
BackendResult<std::optional<WorkflowSnapshot>> settle_delay(Pool& pool, const core::Clock& clock,
                                                            WorkflowSnapshot snapshot,
                                                            const ExecutionPosition::AtDelay& delay,
                                                            std::string_view read_document) {
  auto tx = pool.begin();
  if (!tx) return failed(tx.error());
  auto stored = tx->execute(kLockSnapshot, {Param::text(snapshot.instance_id)});
  if (!stored) return failed(stored.error());
  if (stored->empty()) return std::nullopt;
  auto data = stored->row().bytes("data");
  if (!data) return failed(data.error());
  if (data->view() != read_document) return std::nullopt;  // changed since it was read
  auto request = tx->execute(kPendingRequest, {Param::text(snapshot.instance_id)});
  if (!request) return failed(request.error());
  if (!request->empty()) return std::nullopt;

  if (delay.next_task_id) {
    snapshot.update_position(ExecutionPosition::AtTask{*delay.next_task_id}, clock);
  } else {
    snapshot.mark_completed(snapshot.get_task_result_bytes(delay.delay_id).value_or(Bytes{}),
                            clock);
  }
  auto document = PostgresBackend::encode(snapshot);
  if (!document) return std::unexpected(std::move(document.error()));
  if (auto written = helpers::write_snapshot(*tx, snapshot, *document); !written) {
    return failed(written.error());
  }
  if (auto committed = tx->commit(); !committed) return failed(committed.error());
  return snapshot;
}

// The node at which a run stands, as a cancel records it.
std::optional<std::string> standing_node(const ExecutionPosition& position) {
  return std::visit(
      [](const auto& at) -> std::optional<std::string> {
        using At = std::decay_t<decltype(at)>;
        if constexpr (std::is_same_v<At, ExecutionPosition::AtTask>) return at.task_id;
        if constexpr (std::is_same_v<At, ExecutionPosition::AtFork>) return at.fork_id;
        if constexpr (std::is_same_v<At, ExecutionPosition::AtJoin>) return at.join_id;
        if constexpr (std::is_same_v<At, ExecutionPosition::AtDelay>) return at.delay_id;
        if constexpr (std::is_same_v<At, ExecutionPosition::AtSignal>) return at.signal_id;
        return std::nullopt;
      },
      position.value);
}

}  // namespace

namespace task_claim_store {

std::optional<AvailableTask> build_available_task(const WorkflowSnapshot& snapshot,
                                                  std::string_view task_id,
                                                  std::size_t completed_count) {
  std::optional<Bytes> input =
      completed_count != 0 ? snapshot.get_last_task_output() : snapshot.initial_input;
  if (!input) return std::nullopt;
  return AvailableTask{snapshot.instance_id, std::string(task_id), snapshot.definition_hash,
                       std::move(*input)};
}

}  // namespace task_claim_store

BackendResult<std::vector<AvailableTask>> PostgresBackend::find_available_tasks(
    std::string_view worker_id, std::size_t limit,
    std::span<const std::string> /*definition_hashes*/) {
  if (auto purged = pool().execute(kPurgeExpiredClaims); !purged) return failed(purged.error());

  // A pending request keeps its instance out of every result, and workers
  // apply requests only around a task they have claimed: a request stored
  // while none of the instance's tasks ran would never be applied. The search
  // applies it, as a worker would: for a run at a task it first claims that
  // task, so no worker is running it meanwhile (a worker's settlement would
  // otherwise write its copy over the applied request).
  auto requested = pool().execute(kSelectRequested, {Param::int64(kMinPage)});
  if (!requested) return failed(requested.error());
  for (std::size_t i = 0; i < requested->size(); ++i) {
    const Row row = requested->row(i);
    const std::string instance_id(row.text("instance_id"));
    auto data = row.bytes("data");
    if (!data) core::panic("velmor_workflow_snapshots.data is not BYTEA: " + data.error().message);
    auto snapshot = decode(data->view());
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    const auto* in_progress = snapshot->state.get_if<InProgress>();
    if (in_progress == nullptr) continue;
    const auto* at = in_progress->position.get_if<ExecutionPosition::AtTask>();
    if (at != nullptr) {
      auto claimed = claim_task(instance_id, at->task_id, worker_id, kRequestClaimLifetime);
      if (!claimed) return std::unexpected(std::move(claimed.error()));
      if (!*claimed) continue;  // a worker holds it and applies the request itself
    }
    const std::optional<std::string> node = standing_node(in_progress->position);
    auto cancelled = check_and_cancel(instance_id, node);
    auto applied = cancelled && !*cancelled ? check_and_pause(instance_id) : cancelled;
    if (at != nullptr) {
      if (auto released = release_task_claim(instance_id, at->task_id, worker_id); !released) {
        return std::unexpected(std::move(released.error()));
      }
    }
    if (!applied) return std::unexpected(std::move(applied.error()));
  }

  std::vector<AvailableTask> tasks;
  if (limit == 0) return tasks;
  const std::int64_t page_size = as_sql_limit(std::max(limit, kMinPage));

  // Instances already judged: a row that a settling (or anyone) rewrote during
  // the search comes back at the end of the order and is not judged twice.
  std::unordered_set<std::string> seen;
  // (updated_at in microseconds since the epoch, instance_id): integers, as a
  // time stamp's text follows the session's DateStyle and TimeZone, and some
  // zone abbreviations it prints read back as other zones.
  std::optional<std::pair<std::int64_t, std::string>> after;
  while (true) {
    auto rows =
        pool().execute(kSelectCandidates, {Param::int64(page_size), Param::timestamp(clock().now()),
                                           after ? Param::int64(after->first) : Param::null(),
                                           after ? Param::text(after->second) : Param::null()});
    if (!rows) return failed(rows.error());

    bool saw_new = false;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const Row row = rows->row(i);
      std::string instance_id(row.text("instance_id"));
      if (i + 1 == rows->size()) {
        auto micros = row.int64("updated_micros");
        if (!micros) {
          core::panic("velmor_workflow_snapshots.updated_at is not a time stamp: " +
                      micros.error().message);
        }
        after.emplace(*micros, instance_id);
      }
      if (!seen.insert(std::move(instance_id)).second) continue;
      saw_new = true;

      auto data = row.bytes("data");
      if (!data)
        core::panic("velmor_workflow_snapshots.data is not BYTEA: " + data.error().message);
      auto snapshot = decode(data->view());
      if (!snapshot) return std::unexpected(std::move(snapshot.error()));
      const auto* in_progress = snapshot->state.get_if<InProgress>();
      if (in_progress == nullptr) continue;

      if (const auto* at = runnable_task(*snapshot, clock())) {
        if (auto task = task_claim_store::build_available_task(
                *snapshot, at->task_id, in_progress->completed_tasks.size())) {
          tasks.push_back(std::move(*task));
        }
      } else if (const auto* delay = in_progress->position.get_if<ExecutionPosition::AtDelay>();
                 delay != nullptr && clock().now() >= delay->wake_at) {
        const ExecutionPosition::AtDelay due = *delay;
        auto settled = settle_delay(pool(), clock(), std::move(*snapshot), due, data->view());
        if (!settled) return std::unexpected(std::move(settled.error()));
        // The task a settled delay leads to is offered at once, without the
        // result and retry tests: the run has only now reached it.
        if (!*settled) continue;
        const auto* moved = (*settled)->state.get_if<InProgress>();
        if (moved == nullptr) continue;  // the delay ended the workflow
        const auto* at_next = moved->position.get_if<ExecutionPosition::AtTask>();
        if (at_next == nullptr) continue;
        if (auto task = task_claim_store::build_available_task(**settled, at_next->task_id,
                                                               moved->completed_tasks.size())) {
          tasks.push_back(std::move(*task));
        }
      }
      if (tasks.size() >= limit) return tasks;
    }
    // A short page was the last; a page of rows already judged means the rest
    // were rewritten during this search and wait for the next one.
    if (rows->size() < static_cast<std::size_t>(page_size) || !saw_new) break;
  }
  return tasks;
}

}  // namespace velmor::postgres
