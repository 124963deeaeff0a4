// InMemoryBackend: the held save, by which a runner checkpoints a run it
// holds and moves its hold along with the run, and the fenced write of a
// fork branch's result.
//
// Everything happens under the snapshot and claim write locks (and the
// request and event write locks where they are touched), taken in the
// store's order. Nothing else can come between the check that the runner
// still holds the run and the write: not a worker taking over a lapsed claim,
// not a task search settling or offering the run, not a second runner. Every
// refusal is decided before the first change, so a refused save leaves the
// store as it was.
#include <optional>
#include <string>
#include <utility>

#include "in_memory_maps.h"
#include "velmor/persistence/in_memory.h"

namespace velmor::persistence {

BackendResult<HeldSave> InMemoryBackend::save_held(const core::WorkflowSnapshot& snapshot,
                                                   const RunHold& hold,
                                                   std::optional<std::uint64_t> consumed_event) {
  // Copy before locking: the copy includes every task result.
  core::WorkflowSnapshot copy = snapshot;
  const std::string instance_id = copy.instance_id;
  std::optional<std::string> next;
  if (auto node = copy.standing_node()) next.emplace(*node);
  const bool drops_requests = hold.starts_afresh || copy.state.has_ended();

  auto snapshots = maps_->snapshots.write();
  if (!snapshots) return std::unexpected(lock_error(snapshots.error()));
  auto claims = maps_->claims.write();
  if (!claims) return std::unexpected(lock_error(claims.error()));
  auto signals = maps_->signals.write();
  if (!signals) return std::unexpected(lock_error(signals.error()));
  std::optional<RwLock<EventQueues>::WriteGuard> events;
  if (consumed_event) {
    auto guard = maps_->events.write();
    if (!guard) return std::unexpected(lock_error(guard.error()));
    events.emplace(std::move(*guard));
  }

  // The hold: this very claim on the node, expired or not. A claim that
  // lapsed is still the runner's until someone takes it over (or a search
  // drops it); after that the run may be in other hands.
  StoredClaim* held =
      find_held(**claims, HeldClaim{instance_id, hold.node, hold.worker_id, hold.token});
  if (held == nullptr) return HeldSave{HoldAfterSave::Lost};
  if (consumed_event && !(*events)->contains(instance_id, *consumed_event)) {
    return std::unexpected(
        BackendError::backend(messages::event_not_queued(*consumed_event, instance_id)));
  }

  const core::DateTime now = clock_.now();
  HeldSave outcome{HoldAfterSave::Released, false, 0};
  if (next && *next == hold.node) {
    set_expiry(*held, hold.ttl, now);
    outcome = HeldSave{HoldAfterSave::Kept, false, hold.token};
  } else {
    (*claims)->map.erase((*claims)->map.find(IdPairView{instance_id, hold.node}));
    if (next) {
      // The next node is claimed in the same step as the save, so the run is
      // never ready and unheld. A live claim there (anyone's, a leftover of
      // this runner's included) is left alone and the run goes on without
      // this runner.
      auto there = (*claims)->map.find(IdPairView{instance_id, *next});
      if (there != (*claims)->map.end() && !there->second.expired(now)) {
        outcome.hold = HoldAfterSave::Surrendered;
      } else {
        const StoredClaim& claimed =
            put_claim(**claims, instance_id, *next, hold.worker_id, hold.ttl, now);
        outcome = HeldSave{HoldAfterSave::HandedOver, false, claimed.claim.token};
      }
    }
  }
  if (consumed_event) (void)(*events)->take(instance_id, *consumed_event);
  // A run that ends, or starts afresh, takes the requests made for it (or
  // for the run it replaces) along: none is left to stop a later run.
  if (drops_requests) (*signals)->erase(instance_id);
  (*snapshots)->insert_or_assign(instance_id, std::move(copy));
  outcome.request_pending = has_pending_request(**signals, instance_id);
  return outcome;
}

BackendResult<bool> InMemoryBackend::save_branch_result(const HeldClaim& claim,
                                                        std::string_view task_id,
                                                        core::Bytes output) {
  auto snapshots = maps_->snapshots.write();
  if (!snapshots) return std::unexpected(lock_error(snapshots.error()));
  auto claims = maps_->claims.write();
  if (!claims) return std::unexpected(lock_error(claims.error()));
  if (find_held(**claims, claim) == nullptr) return false;
  auto it = (*snapshots)->find(claim.instance_id);
  if (it == (*snapshots)->end()) {
    return std::unexpected(BackendError::not_found(std::string(claim.instance_id)));
  }
  it->second.mark_task_completed(std::string(task_id), std::move(output), clock_);
  return true;
}

}  // namespace velmor::persistence
