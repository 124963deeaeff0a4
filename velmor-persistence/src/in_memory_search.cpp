// InMemoryBackend: the search for available tasks. Besides answering which
// tasks may run, it does the upkeep that lets workers carry on runs that no
// one is carrying: it drops expired claims, applies pending cancel and pause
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
// The search works in four lock sections (purge; scan; settle; collect and
// order) and holds no lock between them, so anything may happen to a snapshot
// between the scan and the settling. The settling therefore decides nothing on
// the scan's word alone: under its write locks it checks again that the
// snapshot is still in progress, unheld, parked at the very position the scan
// saw, with no pending request (or, for a request, that one is still pending),
// and it takes a signal's event only if one is still queued. Otherwise a run
// cancelled, paused, failed, claimed or moved on meanwhile could be completed
// or moved by a stale scan.
#include <algorithm>
#include <utility>
#include <vector>

#include "in_memory_maps.h"
#include "velmor/persistence/in_memory.h"

namespace velmor::persistence {
namespace {

using core::Bytes;
using core::DateTime;
using core::ExecutionPosition;
using core::SignalKind;
using core::WorkflowSnapshot;
using InProgress = core::WorkflowSnapshotState::InProgress;

template <class At>
struct Parked {
  std::string instance_id;
  At at;  // the position as the scan saw it
};
using ParkedDelay = Parked<ExecutionPosition::AtDelay>;
using ParkedSignal = Parked<ExecutionPosition::AtSignal>;

struct ParkedWork {
  std::vector<std::string> requested;      // a pending request is to be applied
  std::vector<ParkedDelay> due_with_next;  // move to the next task
  std::vector<ParkedDelay> due_last;       // the delay ends the workflow
  std::vector<ParkedSignal> signalled;     // an event is queued
  std::vector<ParkedSignal> timed_out;     // the wait's timeout has passed
  bool empty() const {
    return requested.empty() && due_with_next.empty() && due_last.empty() && signalled.empty() &&
           timed_out.empty();
  }
};

bool held(const ClaimMap& claims, std::string_view instance_id, std::string_view node,
          DateTime now) {
  auto it = claims.find(IdPairView{instance_id, node});
  return it != claims.end() && !it->second.expired(now);
}

// For a change about to be made under the claim write lock: true when no one
// holds the node. An expired claim still on it is dropped, so that its
// holder's later held save comes back Lost instead of writing over the change.
bool free_for_change(ClaimMap& claims, std::string_view instance_id, std::string_view node,
                     DateTime now) {
  auto it = claims.find(IdPairView{instance_id, node});
  if (it == claims.end()) return true;
  if (!it->second.expired(now)) return false;
  claims.erase(it);
  return true;
}

// The stored snapshot when it is still in progress, parked exactly where the
// scan saw it, free of pending requests and unheld; nullptr otherwise.
template <class At>
WorkflowSnapshot* still_parked(SnapshotMap& snapshots, ClaimMap& claims, const SignalMap& signals,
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
void apply_if_unheld(SnapshotMap& snapshots, ClaimMap& claims, SignalMap& signals,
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

// Records the wait's result under its node id and moves on.
void settle_signal(WorkflowSnapshot& snapshot, const ExecutionPosition::AtSignal& at, Bytes payload,
                   const core::Clock& clock) {
  snapshot.mark_task_completed(at.signal_id, std::move(payload), clock);
  if (at.next_task_id) {
    snapshot.update_position(ExecutionPosition::AtTask{*at.next_task_id}, clock);
  } else {
    snapshot.mark_completed(snapshot.get_task_result_bytes(at.signal_id).value_or(Bytes{}), clock);
  }
}

// The task a worker would run for a run standing here: a task, or a join
// (whose task has the join's id). Nothing for any other position.
std::optional<std::string_view> offered_task(const ExecutionPosition& position) {
  if (const auto* at = position.get_if<ExecutionPosition::AtTask>()) return at->task_id;
  if (const auto* at = position.get_if<ExecutionPosition::AtJoin>()) return at->join_id;
  return std::nullopt;
}

bool served(std::span<const std::string> definition_hashes, std::string_view hash) {
  return definition_hashes.empty() || std::ranges::find(definition_hashes, hash) !=
                                          definition_hashes.end();
}

struct Candidate {
  core::AvailableTask task;
  bool failed_last_by_this_worker;
};

}  // namespace

BackendResult<std::vector<core::AvailableTask>> InMemoryBackend::find_available_tasks(
    std::string_view worker_id, std::size_t limit,
    std::span<const std::string> definition_hashes) {
  // Purge expired claims.
  {
    auto claims = maps_->claims.write();
    if (!claims) return std::unexpected(lock_error(claims.error()));
    const DateTime now = clock_.now();
    std::erase_if(**claims, [&](const auto& entry) { return entry.second.expired(now); });
  }

  // Scan for unheld runs with work to do. Every run is looked at, served or
  // not: this upkeep needs no workflow definition.
  ParkedWork work;
  {
    auto snapshots = maps_->snapshots.read();
    if (!snapshots) return std::unexpected(lock_error(snapshots.error()));
    auto claims = maps_->claims.read();
    if (!claims) return std::unexpected(lock_error(claims.error()));
    auto signals = maps_->signals.read();
    if (!signals) return std::unexpected(lock_error(signals.error()));
    auto events = maps_->events.read();
    if (!events) return std::unexpected(lock_error(events.error()));
    const DateTime now = clock_.now();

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
        if (now < delay->wake_at) continue;
        auto& list = delay->next_task_id ? work.due_with_next : work.due_last;
        list.push_back({instance_id, *delay});
      } else if (const auto* wait = position.get_if<ExecutionPosition::AtSignal>()) {
        if ((*events)->has_queue(instance_id, wait->signal_name)) {
          work.signalled.push_back({instance_id, *wait});
        } else if (wait->wake_at && now >= *wait->wake_at) {
          work.timed_out.push_back({instance_id, *wait});
        }
      }
    }
  }

  if (maps_->after_scan) maps_->after_scan();

  // Settle what the scan found: requests first, then due delays, then
  // signal waits.
  if (!work.empty()) {
    auto snapshots = maps_->snapshots.write();
    if (!snapshots) return std::unexpected(lock_error(snapshots.error()));
    auto claims = maps_->claims.write();
    if (!claims) return std::unexpected(lock_error(claims.error()));
    auto signals = maps_->signals.write();
    if (!signals) return std::unexpected(lock_error(signals.error()));
    const DateTime now = clock_.now();

    for (const auto& instance_id : work.requested) {
      apply_if_unheld(**snapshots, **claims, **signals, instance_id, now, clock_);
    }
    for (const auto& noted : work.due_with_next) {
      if (auto* snapshot = still_parked(**snapshots, **claims, **signals, noted, now)) {
        snapshot->update_position(ExecutionPosition::AtTask{*noted.at.next_task_id}, clock_);
      }
    }
    for (const auto& noted : work.due_last) {
      if (auto* snapshot = still_parked(**snapshots, **claims, **signals, noted, now)) {
        snapshot->mark_completed(
            snapshot->get_task_result_bytes(noted.at.delay_id).value_or(Bytes{}), clock_);
      }
    }

    if (!work.signalled.empty()) {
      auto events = maps_->events.write();
      if (!events) return std::unexpected(lock_error(events.error()));
      for (const auto& noted : work.signalled) {
        // Another consumer may have emptied the queue since the scan; the wait
        // then stays parked rather than settling on a payload it never got.
        // (Checked before the claim test, which may drop a lapsed claim.)
        if (!(*events)->has_queue(noted.instance_id, noted.at.signal_name)) continue;
        auto* snapshot = still_parked(**snapshots, **claims, **signals, noted, now);
        if (snapshot == nullptr) continue;  // the event stays queued for whoever waits now
        auto payload = (*events)->take_front(noted.instance_id, noted.at.signal_name);
        settle_signal(*snapshot, noted.at, std::move(*payload), clock_);
      }
    }
    // The timeout had passed with nothing queued when the scan looked: the
    // wait records an empty result. An event sent since came after the
    // timeout and stays queued.
    for (const auto& noted : work.timed_out) {
      if (auto* snapshot = still_parked(**snapshots, **claims, **signals, noted, now)) {
        settle_signal(*snapshot, noted.at, Bytes{}, clock_);
      }
    }
  }

  // Collect the ready tasks, then order them. Only runs that are offered
  // count towards the limit: unserved, held and not yet due ones are passed
  // over without using it up, so they cannot hide a ready run.
  std::vector<Candidate> candidates;
  if (limit > 0) {
    auto snapshots = maps_->snapshots.read();
    if (!snapshots) return std::unexpected(lock_error(snapshots.error()));
    auto claims = maps_->claims.read();
    if (!claims) return std::unexpected(lock_error(claims.error()));
    auto signals = maps_->signals.read();
    if (!signals) return std::unexpected(lock_error(signals.error()));
    const DateTime now = clock_.now();

    for (const auto& [instance_id, snapshot] : **snapshots) {
      if (!served(definition_hashes, snapshot.definition_hash)) continue;
      const auto* in_progress = snapshot.state.get_if<InProgress>();
      if (in_progress == nullptr || has_pending_request(**signals, instance_id)) continue;
      const auto task_id = offered_task(in_progress->position);
      if (!task_id || held(**claims, instance_id, *task_id, now)) continue;
      // A run may stand at a task whose result is stored: its last task, when
      // the run was cut off before it was finalised, or a fork's first task
      // while the fork's branches ran. Carried on, it passes that task by.
      auto retry = snapshot.task_retries.find(*task_id);
      if (retry != snapshot.task_retries.end() && now < retry->second.next_retry_at) continue;
      std::optional<Bytes> input = in_progress->completed_tasks.empty()
                                       ? snapshot.initial_input
                                       : snapshot.get_last_task_output();
      if (!input) continue;

      const bool failed_here =
          retry != snapshot.task_retries.end() && retry->second.last_failed_worker == worker_id;
      candidates.push_back({core::AvailableTask{instance_id, std::string(*task_id),
                                                snapshot.definition_hash, std::move(*input)},
                            failed_here});
      if (candidates.size() >= limit) break;
    }
  }

  // Tasks this worker failed last go behind the others, so that another
  // worker's attempt comes first; the limit was applied before this.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [](const Candidate& c) { return !c.failed_last_by_this_worker; });
  std::vector<core::AvailableTask> tasks;
  tasks.reserve(candidates.size());
  for (auto& c : candidates) tasks.push_back(std::move(c.task));
  return tasks;
}

}  // namespace velmor::persistence
