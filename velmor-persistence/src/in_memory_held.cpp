// InMemoryBackend: the held save, by which a runner checkpoints a run it
// holds and moves its hold along with the run.
//
// Everything happens under the snapshot and claim write locks (and the event
// write lock when an event is consumed), taken in the store's order. Nothing
// else can come between the check that the runner still holds the run and the
// write: not a worker taking over a lapsed claim, not a task search settling
// or offering the run, not a second runner. Every refusal is decided before
// the first change, so a refused save leaves the store as it was.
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

  auto snapshots = maps_->snapshots.write();
  if (!snapshots) return std::unexpected(lock_error(snapshots.error()));
  auto claims = maps_->claims.write();
  if (!claims) return std::unexpected(lock_error(claims.error()));
  auto signals = maps_->signals.read();
  if (!signals) return std::unexpected(lock_error(signals.error()));
  std::optional<RwLock<EventQueues>::WriteGuard> events;
  if (consumed_event) {
    auto guard = maps_->events.write();
    if (!guard) return std::unexpected(lock_error(guard.error()));
    events.emplace(std::move(*guard));
  }

  // The hold: a claim of this runner on the node, expired or not. A claim
  // that lapsed is still the runner's until someone takes it over (or a
  // search drops it); after that the run may be in other hands.
  auto held = (*claims)->find(IdPairView{instance_id, hold.node});
  if (held == (*claims)->end() || held->second.claim.worker_id != hold.worker_id) {
    return HeldSave{HoldAfterSave::Lost};
  }
  if (consumed_event && !(*events)->contains(instance_id, *consumed_event)) {
    return std::unexpected(
        BackendError::backend(messages::event_not_queued(*consumed_event, instance_id)));
  }

  HoldAfterSave outcome = HoldAfterSave::Released;
  if (next && *next == hold.node) {
    outcome = HoldAfterSave::Kept;
  } else {
    (*claims)->erase(held);
    if (next) {
      // The next node is claimed in the same step as the save, so the run is
      // never ready and unheld. A live claim there (anyone's, a leftover of
      // this runner's included) is left alone and the run goes on without
      // this runner.
      const core::DateTime now = clock_.now();
      auto there = (*claims)->find(IdPairView{instance_id, *next});
      if (there != (*claims)->end() && !there->second.expired(now)) {
        outcome = HoldAfterSave::Surrendered;
      } else {
        StoredClaim claim = make_claim(instance_id, *next, hold.worker_id, hold.ttl, now);
        (*claims)->insert_or_assign(IdPair{instance_id, *next}, std::move(claim));
        outcome = HoldAfterSave::HandedOver;
      }
    }
  }
  if (consumed_event) (void)(*events)->take(instance_id, *consumed_event);
  (*snapshots)->insert_or_assign(instance_id, std::move(copy));
  return HeldSave{outcome, has_pending_request(**signals, instance_id)};
}

}  // namespace velmor::persistence
