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

BackendResult<AppliedRequest> SignalStore::apply_pending_request(
    std::string_view instance_id, std::optional<std::string_view> interrupted_at_task) {
  auto cancelled = check_and_cancel(instance_id, interrupted_at_task);
  if (!cancelled) return std::unexpected(std::move(cancelled.error()));
  if (*cancelled) return AppliedRequest::Cancelled;
  auto paused = check_and_pause(instance_id);
  if (!paused) return std::unexpected(std::move(paused.error()));
  return *paused ? AppliedRequest::Paused : AppliedRequest::None;
}

BackendResult<std::optional<QueuedEvent>> SignalStore::peek_event(std::string_view instance_id,
                                                                  std::string_view signal_name) {
  auto taken = consume_event(instance_id, signal_name);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (!*taken) return std::nullopt;
  return QueuedEvent{0, std::move(**taken)};
}

BackendResult<HeldSave> Backend::save_held(const WorkflowSnapshot& snapshot, const RunHold& hold,
                                           std::optional<std::uint64_t> /*consumed_event*/) {
  // Extending by nothing changes nothing and fails unless the caller holds
  // the claim: the check that the hold is still the caller's.
  if (auto ours = extend_task_claim(snapshot.instance_id, hold.node, hold.worker_id, {}); !ours) {
    const BackendError& error = ours.error();
    if (error.kind == BackendError::Kind::NotFound ||
        error.message.starts_with(messages::claim_owned_by_other(""))) {
      return HeldSave{HoldAfterSave::Lost};
    }
    return std::unexpected(std::move(ours.error()));
  }
  const std::optional<std::string_view> next = snapshot.standing_node();
  bool acquired = false;
  if (next && *next != hold.node) {
    auto claimed = claim_task(snapshot.instance_id, *next, hold.worker_id, hold.ttl);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    acquired = claimed->has_value();
  }
  if (auto saved = save_snapshot(snapshot); !saved) {
    if (acquired) (void)release_task_claim(snapshot.instance_id, *next, hold.worker_id);
    return std::unexpected(std::move(saved.error()));
  }
  if (next && *next == hold.node) return HeldSave{HoldAfterSave::Kept};
  // A failed release leaves the old claim to lapse; the save stands.
  (void)release_task_claim(snapshot.instance_id, hold.node, hold.worker_id);
  if (!next) return HeldSave{HoldAfterSave::Released};
  return HeldSave{acquired ? HoldAfterSave::HandedOver : HoldAfterSave::Surrendered};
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
