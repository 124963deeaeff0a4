#include "velmor/persistence/backend.h"

#include <string>
#include <utility>

#include "velmor/persistence/messages.h"

namespace velmor::persistence {
namespace {

using core::SignalKind;
using core::SignalRequest;
using core::WorkflowSnapshot;
using InProgress = core::WorkflowSnapshotState::InProgress;

// The steps shared by both checks: find the request, load, apply to an
// in-progress copy, save, clear.
template <class Apply>
BackendResult<bool> default_check(SignalStore& store, std::string_view instance_id, SignalKind kind,
                                  Apply apply) {
  auto request = store.get_signal(instance_id, kind);
  if (!request) return std::unexpected(std::move(request.error()));
  if (!*request) return false;

  auto snapshot = store.load_snapshot(instance_id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (!snapshot->state.is<InProgress>()) return false;

  apply(*snapshot, std::move(**request));
  if (auto saved = store.save_snapshot(*snapshot); !saved) return std::unexpected(saved.error());
  if (auto cleared = store.clear_signal(instance_id, kind); !cleared) {
    return std::unexpected(cleared.error());
  }
  return true;
}

}  // namespace

BackendResult<bool> default_check_and_cancel(SignalStore& store, const core::Clock& clock,
                                             std::string_view instance_id,
                                             std::optional<std::string_view> interrupted_at_task) {
  return default_check(store, instance_id, SignalKind::Cancel,
                       [&](WorkflowSnapshot& snapshot, SignalRequest request) {
                         std::optional<std::string> at;
                         if (interrupted_at_task) at.emplace(*interrupted_at_task);
                         snapshot.mark_cancelled(std::move(request.reason),
                                                 std::move(request.requested_by), std::move(at),
                                                 clock);
                       });
}

BackendResult<bool> default_check_and_pause(SignalStore& store, const core::Clock& clock,
                                            std::string_view instance_id) {
  return default_check(store, instance_id, SignalKind::Pause,
                       [&](WorkflowSnapshot& snapshot, SignalRequest request) {
                         snapshot.mark_paused(core::PauseRequest::from_signal(std::move(request)),
                                              clock);
                       });
}

BackendResult<WorkflowSnapshot> default_unpause(SignalStore& store, const core::Clock& clock,
                                                std::string_view instance_id) {
  auto snapshot = store.load_snapshot(instance_id);
  if (!snapshot) return snapshot;
  if (!snapshot->state.is<core::WorkflowSnapshotState::Paused>()) {
    return std::unexpected(
        BackendError::cannot_pause(messages::not_paused(snapshot->state.state_text())));
  }
  snapshot->mark_unpaused(clock);
  if (auto saved = store.save_snapshot(*snapshot); !saved) return std::unexpected(saved.error());
  return snapshot;
}

}  // namespace velmor::persistence
