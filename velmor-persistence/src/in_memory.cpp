// InMemoryBackend: snapshots, pause and cancel requests, signal events.
#include "velmor/persistence/in_memory.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "in_memory_maps.h"

namespace velmor::persistence {
namespace {

using core::SignalKind;
using core::WorkflowSnapshotState;

// The message is the instance id alone; display adds the prefix.
BackendError snapshot_not_found(std::string_view instance_id) {
  return BackendError::not_found(std::string(instance_id));
}

// What store_signal does with a request of `kind` for a snapshot in `state`.
enum class Gate { Store, Ignore };
// Rules: an in-progress run stores either kind. A paused run stores a cancel but ignores another
// pause. A cancelled run ignores a repeated cancel. Every other case is refused with the state
// text. For example, a pause on a cancelled run has cancel false, skips both ignores, and returns
// CannotPause.
BackendResult<Gate> gate(const WorkflowSnapshotState& state, SignalKind kind) {
  if (state.is<WorkflowSnapshotState::InProgress>()) return Gate::Store;
  const bool cancel = kind == SignalKind::Cancel;
  if (state.is<WorkflowSnapshotState::Paused>()) return cancel ? Gate::Store : Gate::Ignore;
  if (state.is<WorkflowSnapshotState::Cancelled>() && cancel) return Gate::Ignore;
  std::string text(state.state_text());
  return std::unexpected(cancel ? BackendError::cannot_cancel(std::move(text))
                                : BackendError::cannot_pause(std::move(text)));
}

}  // namespace

InMemoryBackend::InMemoryBackend(const core::Clock& clock)
    : clock_(clock), maps_(std::make_unique<InMemoryMaps>()) {}

InMemoryBackend::~InMemoryBackend() = default;

BackendResult<void> InMemoryBackend::save_snapshot(const core::WorkflowSnapshot& snapshot) {
  // Copy before locking: the copy includes every task result.
  core::WorkflowSnapshot copy = snapshot;
  std::string key = copy.instance_id;
  // insert_or_assign replaces any earlier snapshot of the instance whole. On a poisoned lock,
  // nothing is stored and the error goes through lock_error.
  auto snapshots = maps_->snapshots.write();
  if (!snapshots) return std::unexpected(lock_error(snapshots.error()));
  (*snapshots)->insert_or_assign(std::move(key), std::move(copy));
  return {};
}

BackendResult<void> InMemoryBackend::save_task_result(std::string_view instance_id,
                                                      std::string_view task_id,
                                                      core::Bytes output) {
  // The result is recorded in place under the write lock and stamped with the store's clock. The
  // snapshot must have been saved first; otherwise the result is NotFound.
  auto snapshots = maps_->snapshots.write();
  if (!snapshots) return std::unexpected(lock_error(snapshots.error()));
  auto it = (*snapshots)->find(instance_id);
  if (it == (*snapshots)->end()) return std::unexpected(snapshot_not_found(instance_id));
  it->second.mark_task_completed(std::string(task_id), std::move(output), clock_);
  return {};
}

BackendResult<core::WorkflowSnapshot> InMemoryBackend::load_snapshot(std::string_view instance_id) {
  auto snapshots = maps_->snapshots.read();
  if (!snapshots) return std::unexpected(lock_error(snapshots.error()));
  auto it = (*snapshots)->find(instance_id);
  if (it == (*snapshots)->end()) return std::unexpected(snapshot_not_found(instance_id));
  // The stored snapshot is copied into the result, so the caller's copy is unaffected by later
  // writes.
  return it->second;
}

BackendResult<void> InMemoryBackend::store_signal(std::string_view instance_id, SignalKind kind,
                                                  const core::SignalRequest& request) {
  // The snapshot lock stays held (for reading) until the request is stored, so
  // that the state cannot change between the gate and the insert: a run that
  // completes meanwhile must not be left with a request the gate would refuse.
  auto snapshots = maps_->snapshots.read();
  if (!snapshots) return std::unexpected(lock_error(snapshots.error()));
  auto it = (*snapshots)->find(instance_id);
  if (it == (*snapshots)->end()) return std::unexpected(snapshot_not_found(instance_id));
  auto decision = gate(it->second.state, kind);
  if (!decision) return std::unexpected(std::move(decision.error()));
  // An ignored request is a success: the caller is not told it was dropped.
  if (*decision == Gate::Ignore) return {};

  // The signal lock is taken while the snapshot lock is held. This is the same order, snapshots
  // then signals, that apply_pending uses.
  auto signals = maps_->signals.write();
  if (!signals) return std::unexpected(lock_error(signals.error()));
  auto entry = (*signals)->find(instance_id);
  if (entry == (*signals)->end())
    entry = (*signals)->emplace(std::string(instance_id), RequestMap{}).first;
  // A later request of the same kind replaces the earlier one; each instance keeps at most one
  // request per kind.
  entry->second.insert_or_assign(kind, request);
  return {};
}

BackendResult<std::optional<core::SignalRequest>> InMemoryBackend::get_signal(
    std::string_view instance_id, SignalKind kind) {
  auto signals = maps_->signals.read();
  if (!signals) return std::unexpected(lock_error(signals.error()));
  auto entry = (*signals)->find(instance_id);
  // No entry for the instance means no request of any kind.
  if (entry == (*signals)->end()) return std::nullopt;
  auto request = entry->second.find(kind);
  if (request == entry->second.end()) return std::nullopt;
  return request->second;
}

BackendResult<void> InMemoryBackend::clear_signal(std::string_view instance_id, SignalKind kind) {
  auto signals = maps_->signals.write();
  if (!signals) return std::unexpected(lock_error(signals.error()));
  auto entry = (*signals)->find(instance_id);
  // Clearing an absent request succeeds. An entry is erased with its last request, so the map
  // never holds empty entries.
  if (entry == (*signals)->end()) return {};
  entry->second.erase(kind);
  if (entry->second.empty()) (*signals)->erase(entry);
  return {};
}

BackendResult<void> InMemoryBackend::send_event(std::string_view instance_id,
                                                std::string_view signal_name, core::Bytes payload) {
  auto events = maps_->events.write();
  if (!events) return std::unexpected(lock_error(events.error()));
  (void)(*events)->push(instance_id, signal_name, std::move(payload));
  return {};
}

BackendResult<std::optional<core::Bytes>> InMemoryBackend::consume_event(
    std::string_view instance_id, std::string_view signal_name) {
  auto events = maps_->events.write();
  if (!events) return std::unexpected(lock_error(events.error()));
  // The write lock is needed because taking removes the event from the queue, unlike peek_event.
  return (*events)->take_front(instance_id, signal_name);
}

BackendResult<std::optional<QueuedEvent>> InMemoryBackend::peek_event(
    std::string_view instance_id, std::string_view signal_name) {
  auto events = maps_->events.read();
  if (!events) return std::unexpected(lock_error(events.error()));
  // The pointer is valid only while the read lock is held, so the event is copied into the result
  // before the lock is released on return.
  const QueuedEvent* front = (*events)->front(instance_id, signal_name);
  if (front == nullptr) return std::nullopt;
  return *front;
}

// Callers hold both the snapshot and signal write locks and have already checked that the run is
// in progress; this function does not look at the state. It returns false when no request of kind
// is stored.
bool apply_request(core::WorkflowSnapshot& snapshot, SignalMap& signals,
                   std::string_view instance_id, SignalKind kind,
                   std::optional<std::string_view> interrupted_at_task, const core::Clock& clock) {
  auto entry = signals.find(instance_id);
  if (entry == signals.end()) return false;
  auto found = entry->second.find(kind);
  if (found == entry->second.end()) return false;
  // The request is moved out and erased before it is applied, so it is applied exactly once.
  core::SignalRequest request = std::move(found->second);
  entry->second.erase(found);
  // A cancelled run has ended: a pause request left for it goes too.
  if (entry->second.empty() || kind == SignalKind::Cancel) signals.erase(entry);

  if (kind == SignalKind::Cancel) {
    std::optional<std::string> at;
    if (interrupted_at_task) at.emplace(*interrupted_at_task);
    snapshot.mark_cancelled(std::move(request.reason), std::move(request.requested_by),
                            std::move(at), clock);
  } else {
    snapshot.mark_paused(core::PauseRequest::from_signal(std::move(request)), clock);
  }
  return true;
}

namespace {

// The body of the checks: applies the first of `kinds` that is pending. A
// first look under the signal read lock settles the common case (nothing
// pending) without the snapshot write lock. The request is then read again
// and removed under the snapshot write lock, with the signal lock taken
// inside it, so that exactly the request that was applied is removed and
// nothing can slip in between.
BackendResult<AppliedRequest> apply_pending(InMemoryMaps& maps, const core::Clock& clock,
                                            std::string_view instance_id,
                                            std::initializer_list<SignalKind> kinds,
                                            std::optional<std::string_view> interrupted_at_task) {
  {
    // The braces release this read lock before the snapshot write lock is taken; holding it would
    // reverse the snapshots-then-signals order.
    auto signals = maps.signals.read();
    if (!signals) return std::unexpected(lock_error(signals.error()));
    auto entry = (*signals)->find(instance_id);
    if (entry == (*signals)->end() ||
        std::ranges::none_of(kinds, [&](SignalKind k) { return entry->second.contains(k); })) {
      return AppliedRequest::None;
    }
  }

  // A request seen above may be cleared before this point; the loop below then finds nothing and
  // returns None.
  auto snapshots = maps.snapshots.write();
  if (!snapshots) return std::unexpected(lock_error(snapshots.error()));
  auto it = (*snapshots)->find(instance_id);
  if (it == (*snapshots)->end()) return std::unexpected(snapshot_not_found(instance_id));
  // A run that is not in progress keeps its requests untouched and gets None, as the default check
  // does.
  if (!it->second.state.is<WorkflowSnapshotState::InProgress>()) return AppliedRequest::None;

  auto signals = maps.signals.write();
  if (!signals) return std::unexpected(lock_error(signals.error()));
  // Kinds are tried in the order given. For apply_pending_request, cancel comes first, and
  // apply_request drops the pending pause along with it.
  for (SignalKind kind : kinds) {
    if (apply_request(it->second, **signals, instance_id, kind, interrupted_at_task, clock)) {
      return kind == SignalKind::Cancel ? AppliedRequest::Cancelled : AppliedRequest::Paused;
    }
  }
  return AppliedRequest::None;
}

}  // namespace

BackendResult<bool> InMemoryBackend::check_and_cancel(
    std::string_view instance_id, std::optional<std::string_view> interrupted_at_task) {
  // Only cancel is considered, so the result is true only for Cancelled.
  auto applied =
      apply_pending(*maps_, clock_, instance_id, {SignalKind::Cancel}, interrupted_at_task);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return *applied == AppliedRequest::Cancelled;
}

BackendResult<bool> InMemoryBackend::check_and_pause(std::string_view instance_id) {
  auto applied = apply_pending(*maps_, clock_, instance_id, {SignalKind::Pause}, std::nullopt);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return *applied == AppliedRequest::Paused;
}

BackendResult<AppliedRequest> InMemoryBackend::apply_pending_request(
    std::string_view instance_id, std::optional<std::string_view> interrupted_at_task) {
  // Both kinds are handled in one pass under the same locks, instead of the two separate checks
  // the default implementation makes.
  return apply_pending(*maps_, clock_, instance_id, {SignalKind::Cancel, SignalKind::Pause},
                       interrupted_at_task);
}

// The check and the change happen under one write lock, with no separate save step as in
// default_unpause. A refusal gives the same CannotPause text.
BackendResult<core::WorkflowSnapshot> InMemoryBackend::unpause(std::string_view instance_id) {
  auto snapshots = maps_->snapshots.write();
  if (!snapshots) return std::unexpected(lock_error(snapshots.error()));
  auto it = (*snapshots)->find(instance_id);
  if (it == (*snapshots)->end()) return std::unexpected(snapshot_not_found(instance_id));
  auto& snapshot = it->second;
  if (!snapshot.state.is<WorkflowSnapshotState::Paused>()) {
    return std::unexpected(
        BackendError::cannot_pause(messages::not_paused(snapshot.state.state_text())));
  }
  snapshot.mark_unpaused(clock_);
  // The updated stored snapshot is copied into the result.
  return snapshot;
}

}  // namespace velmor::persistence
