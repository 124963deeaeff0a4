// InMemoryBackend: the search for available tasks. Besides answering which
// tasks may run, it does the upkeep that lets workers carry on runs that no
// one is carrying: it drops expired claims (and those of engine processes
// that are gone), applies pending cancel and pause
// requests, and settles delays and signal waits whose time has come or whose
// event has arrived.
//
// A run is held while a live claim stands on the node at which it stands
// (WorkflowSnapshot::standing_node), whatever kind of node that is: its
// holder alone carries it on. The search never offers, settles or applies a
// request to a held run, and it makes that check under the same locks as the
// change, claims included: a runner that claims the node concurrently either
// finds the change made or has its claim seen.
//
// The search works in four phases, each one lock section (purge; scan;
// settle; collect), and holds no lock between them, so anything may happen
// to a snapshot between the scan and the settling. The settling therefore
// decides nothing on the scan's word alone: under its write locks it checks
// again that the snapshot is still in progress, unheld, parked at the very
// position the scan saw, with no pending request (or, for a request, that
// one is still pending), and it takes a signal's event only if one is still
// queued. Otherwise a run cancelled, paused, failed, claimed or moved on
// meanwhile could be completed or moved by a stale scan.
//
// Errors: a poisoned lock ends the search with its error, in whichever phase
// meets it; nothing stored here needs decoding, so no run can be unreadable.
#include <algorithm>
#include <utility>
#include <vector>

#include "in_memory_maps.h"
#include "velmor/core/holder.h"
#include "velmor/persistence/in_memory.h"
#include "velmor/persistence/task_search.h"

namespace velmor::persistence {
namespace {

using core::Bytes;
using core::DateTime;
using core::ExecutionPosition;
using core::SignalKind;
using core::WorkflowSnapshot;
using task_search::Offer;
using InProgress = core::WorkflowSnapshotState::InProgress;

template <class At>
struct Parked {
  std::string instance_id;
  At at;  // the position as the scan saw it
};
using ParkedDelay = Parked<ExecutionPosition::AtDelay>;
using ParkedSignal = Parked<ExecutionPosition::AtSignal>;

// What the scan found to do, by kind.
struct ParkedWork {
  std::vector<std::string> requested;   // a pending request is to be applied
  std::vector<ParkedDelay> due;         // a delay whose wake time has come
  std::vector<ParkedSignal> signalled;  // an event is queued
  std::vector<ParkedSignal> timed_out;  // the wait's timeout has passed
  bool empty() const {
    return requested.empty() && due.empty() && signalled.empty() && timed_out.empty();
  }
};

bool held(const Claims& claims, std::string_view instance_id, std::string_view node,
          DateTime now) {
  auto it = claims.map.find(IdPairView{instance_id, node});
  return it != claims.map.end() && !it->second.expired(now);
}

// For a change about to be made under the claim write lock: true when no one
// holds the node. An expired claim still on it is dropped, so that its
// holder's later held save comes back Lost instead of writing over the change.
bool free_for_change(Claims& claims, std::string_view instance_id, std::string_view node,
                     DateTime now) {
  auto it = claims.map.find(IdPairView{instance_id, node});
  if (it == claims.map.end()) return true;
  if (!it->second.expired(now)) return false;
  claims.map.erase(it);
  return true;
}

// The stored snapshot when it is still in progress, parked exactly where the
// scan saw it, free of pending requests and unheld; nullptr otherwise.
template <class At>
WorkflowSnapshot* still_parked(SnapshotMap& snapshots, Claims& claims, const SignalMap& signals,
                               const Parked<At>& noted, DateTime now) {
  SnapshotMap::iterator it = snapshots.find(std::string_view(noted.instance_id));
  if (it == snapshots.end()) return nullptr;
  auto* in_progress = it->second.state.get_if<InProgress>();
  if (in_progress == nullptr) return nullptr;
  const At* at = in_progress->position.get_if<At>();
  if (at == nullptr || !(*at == noted.at)) return nullptr;
  if (has_pending_request(signals, noted.instance_id)) return nullptr;
  if (!free_for_change(claims, noted.instance_id, *in_progress->position.node_id(), now)) {
    return nullptr;
  }
  return &it->second;
}

// Applies a pending cancel request (recording the node the run stood at),
// else a pending pause request, to a run that is in progress and unheld.
void apply_if_unheld(SnapshotMap& snapshots, Claims& claims, SignalMap& signals,
                     std::string_view instance_id, DateTime now, const core::Clock& clock) {
  auto it = snapshots.find(instance_id);
  if (it == snapshots.end() || !has_pending_request(signals, instance_id)) return;
  WorkflowSnapshot& snapshot = it->second;
  auto node = snapshot.standing_node();
  if (!node) return;
  // A copy: cancelling replaces the position the view points into.
  const std::string at(*node);
  if (!free_for_change(claims, instance_id, at, now)) return;
  if (!apply_request(snapshot, signals, instance_id, SignalKind::Cancel, at, clock)) {
    (void)apply_request(snapshot, signals, instance_id, SignalKind::Pause, std::nullopt, clock);
  }
}

bool served(std::span<const std::string> definition_hashes, std::string_view hash) {
  return definition_hashes.empty() ||
         std::ranges::find(definition_hashes, hash) != definition_hashes.end();
}

// Phase 1: drops every expired claim, and every claim of an engine process on
// this machine that is gone (a forked child's, say): its run is free at once.
BackendResult<void> purge_expired_claims(InMemoryMaps& maps, const core::Clock& clock) {
  auto claims = maps.claims.write();
  if (!claims) return std::unexpected(lock_error(claims.error()));
  const DateTime now = clock.now();
  std::erase_if((*claims)->map, [&](const auto& entry) {
    return entry.second.expired(now) || core::holder::process_gone(entry.second.claim.worker_id);
  });
  return {};
}

// Phase 2: the unheld runs with upkeep to do, under read locks. Every run is
// looked at, served or not: this upkeep needs no workflow definition.
BackendResult<ParkedWork> scan_parked_runs(InMemoryMaps& maps, const core::Clock& clock) {
  auto snapshots = maps.snapshots.read();
  if (!snapshots) return std::unexpected(lock_error(snapshots.error()));
  auto claims = maps.claims.read();
  if (!claims) return std::unexpected(lock_error(claims.error()));
  auto signals = maps.signals.read();
  if (!signals) return std::unexpected(lock_error(signals.error()));
  auto events = maps.events.read();
  if (!events) return std::unexpected(lock_error(events.error()));
  const DateTime now = clock.now();

  ParkedWork work;
  for (const auto& [instance_id, snapshot] : **snapshots) {
    const auto* in_progress = snapshot.state.get_if<InProgress>();
    if (in_progress == nullptr) continue;
    // A run without a position is being started: its runner applies any
    // request at its first step.
    const auto node = in_progress->position.node_id();
    if (!node || held(**claims, instance_id, *node, now)) continue;
    if (has_pending_request(**signals, instance_id)) {
      work.requested.push_back(instance_id);
      continue;
    }
    const ExecutionPosition& position = in_progress->position;
    if (const auto* delay = position.get_if<ExecutionPosition::AtDelay>()) {
      if (now >= delay->wake_at) work.due.push_back({instance_id, *delay});
    } else if (const auto* wait = position.get_if<ExecutionPosition::AtSignal>()) {
      if ((*events)->has_queue(instance_id, wait->signal_name)) {
        work.signalled.push_back({instance_id, *wait});
      } else if (wait->wake_at && now >= *wait->wake_at) {
        work.timed_out.push_back({instance_id, *wait});
      }
    }
  }
  return work;
}

// Phase 3: settles what the scan found, under write locks, each run checked
// again first: requests, then due delays, then signal waits.
BackendResult<void> settle_parked_runs(InMemoryMaps& maps, const ParkedWork& work,
                                       const core::Clock& clock) {
  auto snapshots = maps.snapshots.write();
  if (!snapshots) return std::unexpected(lock_error(snapshots.error()));
  auto claims = maps.claims.write();
  if (!claims) return std::unexpected(lock_error(claims.error()));
  auto signals = maps.signals.write();
  if (!signals) return std::unexpected(lock_error(signals.error()));
  const DateTime now = clock.now();

  for (const auto& instance_id : work.requested) {
    apply_if_unheld(**snapshots, **claims, **signals, instance_id, now, clock);
  }
  for (const auto& noted : work.due) {
    if (auto* snapshot = still_parked(**snapshots, **claims, **signals, noted, now)) {
      snapshot->move_past(noted.at.delay_id, noted.at.next_task_id, clock);
    }
  }

  if (!work.signalled.empty()) {
    auto events = maps.events.write();
    if (!events) return std::unexpected(lock_error(events.error()));
    for (const auto& noted : work.signalled) {
      // Another consumer may have emptied the queue since the scan; the wait
      // then stays parked rather than settling on a payload it never got.
      // (Checked before the claim test, which may drop a lapsed claim.)
      if (!(*events)->has_queue(noted.instance_id, noted.at.signal_name)) continue;
      auto* snapshot = still_parked(**snapshots, **claims, **signals, noted, now);
      if (snapshot == nullptr) continue;  // the event stays queued for whoever waits now
      auto payload = (*events)->take_front(noted.instance_id, noted.at.signal_name);
      snapshot->mark_task_completed(noted.at.signal_id, std::move(*payload), clock);
      snapshot->move_past(noted.at.signal_id, noted.at.next_task_id, clock);
    }
  }
  // The timeout had passed with nothing queued when the scan looked: the
  // wait records an empty result. An event sent since came after the
  // timeout and stays queued.
  for (const auto& noted : work.timed_out) {
    if (auto* snapshot = still_parked(**snapshots, **claims, **signals, noted, now)) {
      snapshot->mark_task_completed(noted.at.signal_id, Bytes{}, clock);
      snapshot->move_past(noted.at.signal_id, noted.at.next_task_id, clock);
    }
  }
  return {};
}

// Phase 4: the ready runs' tasks, at most `limit`. Only runs that are
// offered count towards the limit: unserved, held and not yet due ones are
// passed over without using it up, so they cannot hide a ready run.
BackendResult<std::vector<Offer>> collect_offers(InMemoryMaps& maps, std::string_view worker_id,
                                                 std::size_t limit,
                                                 std::span<const std::string> definition_hashes,
                                                 const core::Clock& clock) {
  auto snapshots = maps.snapshots.read();
  if (!snapshots) return std::unexpected(lock_error(snapshots.error()));
  auto claims = maps.claims.read();
  if (!claims) return std::unexpected(lock_error(claims.error()));
  auto signals = maps.signals.read();
  if (!signals) return std::unexpected(lock_error(signals.error()));
  const DateTime now = clock.now();

  std::vector<Offer> offers;
  for (const auto& [instance_id, snapshot] : **snapshots) {
    if (offers.size() >= limit) break;
    if (!served(definition_hashes, snapshot.definition_hash)) continue;
    const auto node = task_search::ready_node(snapshot, now);
    if (!node || has_pending_request(**signals, instance_id)) continue;
    if (held(**claims, instance_id, *node, now)) continue;
    if (auto offer = task_search::offer_at(snapshot, *node, worker_id)) {
      offers.push_back(std::move(*offer));
    }
  }
  return offers;
}

}  // namespace

BackendResult<std::vector<core::AvailableTask>> InMemoryBackend::find_available_tasks(
    std::string_view worker_id, std::size_t limit, std::span<const std::string> definition_hashes) {
  if (auto purged = purge_expired_claims(*maps_, clock_); !purged) {
    return std::unexpected(std::move(purged.error()));
  }
  auto work = scan_parked_runs(*maps_, clock_);
  if (!work) return std::unexpected(std::move(work.error()));
  if (maps_->after_scan) maps_->after_scan();
  if (!work->empty()) {
    if (auto settled = settle_parked_runs(*maps_, *work, clock_); !settled) {
      return std::unexpected(std::move(settled.error()));
    }
  }
  if (limit == 0) return std::vector<core::AvailableTask>{};
  auto offers = collect_offers(*maps_, worker_id, limit, definition_hashes, clock_);
  if (!offers) return std::unexpected(std::move(offers.error()));
  return task_search::in_offer_order(std::move(*offers));
}

}  // namespace velmor::persistence
