/*
 * Default behaviour that a store gets by composing its own primitives: applying a pending cancel
 * or pause request to an in-progress run, unpausing, saving a snapshot while holding a claim on
 * the run's node, and renewing or releasing claims in batches. Each function calls the store's
 * virtual operations (get_signal, load_snapshot, save_snapshot, clear_signal, renew_claim,
 * claim_task, release_claim) in a fixed order. Each returns the first error it meets unchanged.
 * Cancel is tried before pause, so a run with both requests pending ends cancelled.
 */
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
  // The request is read before the snapshot, so an instance with nothing pending costs one read
  // and reports false without loading anything.
  auto request = store.get_signal(instance_id, kind);
  if (!request) return std::unexpected(std::move(request.error()));
  if (!*request) return false;

  auto snapshot = store.load_snapshot(instance_id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // A request for a run that is not in progress (paused or ended) is left stored and reports
  // false: it is neither applied nor cleared.
  if (!snapshot->state.is<InProgress>()) return false;

  // The change is saved before the request is cleared. If the save fails, the request stays and a
  // later check applies it again. If clearing fails after a good save, the error is returned
  // although the snapshot already records the change.
  apply(*snapshot, std::move(**request));
  if (auto saved = store.save_snapshot(*snapshot); !saved) return std::unexpected(saved.error());
  if (auto cleared = store.clear_signal(instance_id, kind); !cleared) {
    return std::unexpected(cleared.error());
  }
  // A cancelled run has ended: a pause request left for it goes too.
  if (kind == SignalKind::Cancel) {
    if (auto cleared = store.clear_signal(instance_id, SignalKind::Pause); !cleared) {
      return std::unexpected(cleared.error());
    }
  }
  return true;
}

}  // namespace

BackendResult<bool> default_check_and_cancel(SignalStore& store, const core::Clock& clock,
                                             std::string_view instance_id,
                                             std::optional<std::string_view> interrupted_at_task) {
  // interrupted_at_task is copied into an owned string for mark_cancelled; the reason and
  // requester come from the stored request.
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
                         // The stored request becomes the snapshot's PauseRequest.
                         snapshot.mark_paused(core::PauseRequest::from_signal(std::move(request)),
                                              clock);
                       });
}

BackendResult<AppliedRequest> SignalStore::apply_pending_request(
    std::string_view instance_id, std::optional<std::string_view> interrupted_at_task) {
  // Pause is tried only when no cancel was applied. With both pending, the result is Cancelled,
  // and default_check has already removed the pause request.
  auto cancelled = check_and_cancel(instance_id, interrupted_at_task);
  if (!cancelled) return std::unexpected(std::move(cancelled.error()));
  if (*cancelled) return AppliedRequest::Cancelled;
  auto paused = check_and_pause(instance_id);
  if (!paused) return std::unexpected(std::move(paused.error()));
  return *paused ? AppliedRequest::Paused : AppliedRequest::None;
}

BackendResult<std::optional<QueuedEvent>> SignalStore::peek_event(std::string_view instance_id,
                                                                  std::string_view signal_name) {
  // This default consumes the event, so peeking removes it from the queue; the QueuedEvent it
  // returns always carries token 0.
  auto taken = consume_event(instance_id, signal_name);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (!*taken) return std::nullopt;
  return QueuedEvent{0, std::move(**taken)};
}


BackendResult<HeldSave> Backend::save_held(const WorkflowSnapshot& snapshot, const RunHold& hold,
                                           std::optional<std::uint64_t> /*consumed_event*/) {
  // hold.node is the node the worker holds, and next is where the saved snapshot stands. For
  // example, a hold at "b" with the snapshot now at "c" moves on. A snapshot still at "b" keeps
  // the claim. No standing node releases it.
  const HeldClaim held{snapshot.instance_id, hold.node, hold.worker_id, hold.token};
  const std::optional<std::string_view> next = snapshot.standing_node();
  const bool moves_on = next && *next != hold.node;
  // The fence, and the kept claim's fresh expiry (one the save releases
  // anyway keeps its own).
  auto ours = renew_claim(held, moves_on || !next ? std::optional(core::Duration{}) : hold.ttl);
  if (!ours) return std::unexpected(std::move(ours.error()));
  // A hold that no longer passes the fence returns before any claim or write, so a worker that
  // lost its claim saves nothing.
  if (!*ours) return HeldSave{HoldAfterSave::Lost};
  std::optional<core::TaskClaim> acquired;
  if (moves_on) {
    // The next node is claimed before the save. If another worker holds it live, claim_task gives
    // nothing, acquired stays empty, and the result below is Surrendered.
    auto claimed = claim_task(snapshot.instance_id, *next, hold.worker_id, hold.ttl);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    acquired = std::move(*claimed);
  }
  // On a failed save, the freshly taken next claim is released (its result ignored) and the save
  // error returned; the old claim is still held.
  if (auto saved = save_snapshot(snapshot); !saved) {
    if (acquired) {
      (void)release_claim({snapshot.instance_id, *next, hold.worker_id, acquired->token});
    }
    return std::unexpected(std::move(saved.error()));
  }
  // A run that starts afresh or has ended drops its pending requests; failures to clear are
  // ignored, since the save has already succeeded.
  if (hold.starts_afresh || snapshot.state.has_ended()) {
    // Steps of their own: a request stored in between outlives the run.
    (void)clear_signal(snapshot.instance_id, SignalKind::Cancel);
    (void)clear_signal(snapshot.instance_id, SignalKind::Pause);
  }
  // The node did not change, so the renewed claim and its token carry on.
  if (!moves_on && next) return HeldSave{HoldAfterSave::Kept, true, hold.token};
  // A failed release leaves the old claim to lapse; the save stands.
  (void)release_claim(held);
  if (!next) return HeldSave{HoldAfterSave::Released};
  if (!acquired) return HeldSave{HoldAfterSave::Surrendered};
  // The claim moved to the next node; the caller must use the new token from now on.
  return HeldSave{HoldAfterSave::HandedOver, true, acquired->token};
}

BackendResult<WorkflowSnapshot> default_unpause(SignalStore& store, const core::Clock& clock,
                                                std::string_view instance_id) {
  auto snapshot = store.load_snapshot(instance_id);
  if (!snapshot) return snapshot;
  if (!snapshot->state.is<core::WorkflowSnapshotState::Paused>()) {
    // The message gets the CannotPause prefix when displayed, e.g. "Cannot pause workflow in
    // state: Workflow is not paused (current state: "Completed")".
    return std::unexpected(
        BackendError::cannot_pause(messages::not_paused(snapshot->state.state_text())));
  }
  snapshot->mark_unpaused(clock);
  // Only the snapshot is saved; no signal request is touched.
  if (auto saved = store.save_snapshot(*snapshot); !saved) return std::unexpected(saved.error());
  return snapshot;
}

BackendResult<std::vector<RenewalOutcome>> Backend::renew_claims(std::span<const ClaimRenewal> renewals,
                                                         std::chrono::steady_clock::time_point) {
  std::vector<RenewalOutcome> renewed;
  renewed.reserve(renewals.size());
  // Renewals run in input order. The first store error discards the outcomes gathered so far. A
  // claim not held counts as NotHeld, not as an error. The time_point argument is not used here.
  for (const ClaimRenewal& renewal : renewals) {
    auto done = renew_claim(renewal.claim, renewal.ttl);
    if (!done) return std::unexpected(std::move(done.error()));
    renewed.push_back(*done ? RenewalOutcome::Renewed : RenewalOutcome::NotHeld);
  }
  return renewed;
}

BackendResult<void> Backend::release_claims(std::span<const HeldClaim> claims,
                                            std::chrono::steady_clock::time_point) {
  // Releases run in order and stop at the first error; earlier releases stand. A claim not held
  // (false) is not an error.
  for (const HeldClaim& claim : claims) {
    if (auto released = release_claim(claim); !released) {
      return std::unexpected(std::move(released.error()));
    }
  }
  return {};
}

}  // namespace velmor::persistence
