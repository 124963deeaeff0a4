#include "helpers.h"

#include <limits>
#include <type_traits>
#include <variant>

namespace velmor::postgres::helpers {
namespace {

using core::ExecutionPosition;
using core::WorkflowSnapshotState;

std::optional<core::DateTime> wake_time(const ExecutionPosition& position) {
  if (const auto* delay = position.get_if<ExecutionPosition::AtDelay>()) return delay->wake_at;
  if (const auto* signal = position.get_if<ExecutionPosition::AtSignal>()) return signal->wake_at;
  // A parked fork's wake time stays in the document only.
  return std::nullopt;
}

}  // namespace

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
