#include "helpers.h"

#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmor::postgres::helpers {
namespace {

using core::ExecutionPosition;
using core::WorkflowSnapshotState;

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

std::optional<core::DateTime> wake_time(const ExecutionPosition& position) {
  if (const auto* delay = position.get_if<ExecutionPosition::AtDelay>()) return delay->wake_at;
  if (const auto* signal = position.get_if<ExecutionPosition::AtSignal>()) return signal->wake_at;
  // A parked fork's wake time stays in the document only.
  return std::nullopt;
}

}  // namespace

PgResult<void> write_snapshot(Transaction& tx, const core::WorkflowSnapshot& snapshot,
                              const core::Bytes& document) {
  const DerivedColumns columns = derive_columns(snapshot);
  auto upserted = tx.execute(
      kUpsertSnapshot,
      {Param::text(snapshot.instance_id), Param::text(columns.status),
       Param::text(snapshot.definition_hash), Param::optional_text(columns.current_task_id),
       Param::int64(columns.completed_task_count), Param::bytes(document),
       Param::optional_text(columns.error), Param::boolean(columns.terminal),
       Param::optional_text(columns.position_kind),
       Param::optional_timestamp(columns.delay_wake_at)});
  if (!upserted) return std::unexpected(std::move(upserted.error()));

  auto history = tx.execute(
      kInsertHistory, {Param::text(snapshot.instance_id), Param::text(columns.status),
                       Param::optional_text(columns.current_task_id), Param::bytes(document)});
  if (!history) return std::unexpected(std::move(history.error()));

  if (columns.current_task_id) {
    auto opened = tx.execute(
        kOpenTask, {Param::text(snapshot.instance_id), Param::text(*columns.current_task_id)});
    if (!opened) return std::unexpected(std::move(opened.error()));
  } else if (columns.closing_status) {
    auto closed = tx.execute(
        kCloseTasks, {Param::text(*columns.closing_status), Param::optional_text(columns.error),
                      Param::text(snapshot.instance_id)});
    if (!closed) return std::unexpected(std::move(closed.error()));
  }
  return {};
}

std::int32_t clamped_count(std::size_t entries) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(entries < kMax ? entries : kMax);
}

std::optional<core::DateTime> from_unix_micros(std::int64_t micros) {
  // Floor division, so that an instant before the epoch keeps a non-negative
  // sub-second part.
  std::int64_t secs = micros / 1'000'000;
  std::int64_t rest = micros % 1'000'000;
  if (rest < 0) {
    rest += 1'000'000;
    secs -= 1;
  }
  return core::DateTime::from_unix(secs, static_cast<std::uint32_t>(rest * 1000));
}

std::optional<std::string_view> position_kind(const core::WorkflowSnapshot& snapshot) {
  if (const auto* running = snapshot.state.get_if<WorkflowSnapshotState::InProgress>()) {
    return running->position.variant_name();
  }
  if (const auto* paused = snapshot.state.get_if<WorkflowSnapshotState::Paused>()) {
    return paused->position.variant_name();
  }
  return std::nullopt;
}

DerivedColumns derive_columns(const core::WorkflowSnapshot& snapshot) {
  DerivedColumns columns;
  columns.status = snapshot.state.state_text();
  columns.position_kind = position_kind(snapshot);
  std::visit(
      [&](const auto& state) {
        using State = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<State, WorkflowSnapshotState::InProgress>) {
          if (const auto* at = state.position.template get_if<ExecutionPosition::AtTask>()) {
            columns.current_task_id = at->task_id;
          }
          columns.completed_task_count = clamped_count(state.completed_tasks.size());
          columns.delay_wake_at = wake_time(state.position);
        } else if constexpr (std::is_same_v<State, WorkflowSnapshotState::Completed>) {
          columns.terminal = true;
          columns.closing_status = "completed";
        } else if constexpr (std::is_same_v<State, WorkflowSnapshotState::Failed>) {
          columns.error = state.error;
          columns.terminal = true;
          columns.closing_status = "failed";
        } else if constexpr (std::is_same_v<State, WorkflowSnapshotState::Cancelled>) {
          columns.completed_task_count = clamped_count(state.completed_tasks.size());
          columns.terminal = true;
          columns.closing_status = "cancelled";
        } else {
          static_assert(std::is_same_v<State, WorkflowSnapshotState::Paused>);
          columns.completed_task_count = clamped_count(state.completed_tasks.size());
        }
      },
      snapshot.state.value);
  return columns;
}

}  // namespace velmor::postgres::helpers
