// InMemoryBackend: the search for available tasks. Besides answering which
// tasks may run, it does the upkeep that lets workers carry on workflows a
// durable run left parked: it drops expired claims and settles delays and
// signal waits whose time has come or whose event has arrived.
//
// The search works in four lock sections (purge; scan; settle; collect and
// order) and holds no lock between them, so anything may happen to a snapshot
// between the scan and the settling. The settling therefore decides nothing on
// the scan's word alone: under its write lock it checks again that the
// snapshot is still in progress, parked at the very position the scan saw,
// with no pending request, and it takes a signal's event only if one is still
// queued. Otherwise a run cancelled, paused, failed or moved on meanwhile
// could be completed or moved by a stale scan.
#include <algorithm>
#include <utility>
#include <vector>

#include "in_memory_maps.h"
#include "velmor/persistence/in_memory.h"

namespace velmor::persistence {
namespace {

using core::Bytes;
using core::ExecutionPosition;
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
  std::vector<ParkedDelay> due_with_next;  // move to the next task
  std::vector<ParkedDelay> due_last;       // the delay ends the workflow
  std::vector<ParkedSignal> signalled;     // an event is queued
  std::vector<ParkedSignal> timed_out;     // the wait's timeout has passed
  bool empty() const {
    return due_with_next.empty() && due_last.empty() && signalled.empty() && timed_out.empty();
  }
};

// The stored snapshot when it is still in progress, parked exactly where the
// scan saw it and free of pending requests; nullptr otherwise.
template <class At>
WorkflowSnapshot* still_parked(SnapshotMap& snapshots, const SignalMap& signals,
                               const Parked<At>& noted) {
  SnapshotMap::iterator it = snapshots.find(std::string_view(noted.instance_id));
  if (it == snapshots.end()) return nullptr;
  auto* in_progress = it->second.state.get_if<InProgress>();
  if (in_progress == nullptr) return nullptr;
  const At* at = in_progress->position.get_if<At>();
  if (at == nullptr || !(*at == noted.at)) return nullptr;
  if (has_pending_request(signals, noted.instance_id)) return nullptr;
  return &it->second;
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

struct Candidate {
  core::AvailableTask task;
  bool failed_last_by_this_worker;
};

}  // namespace

BackendResult<std::vector<core::AvailableTask>> InMemoryBackend::find_available_tasks(
    std::string_view worker_id, std::size_t limit,
    std::span<const std::string> /*definition_hashes*/) {
  // Purge expired claims.
  {
    auto claims = maps_->claims.write();
    if (!claims) return std::unexpected(lock_error(claims.error()));
    const core::DateTime now = clock_.now();
    std::erase_if(**claims, [&](const auto& entry) { return entry.second.expired(now); });
  }

  // Scan for parked work.
  ParkedWork work;
  {
    auto snapshots = maps_->snapshots.read();
    if (!snapshots) return std::unexpected(lock_error(snapshots.error()));
    auto signals = maps_->signals.read();
    if (!signals) return std::unexpected(lock_error(signals.error()));
    auto events = maps_->events.read();
    if (!events) return std::unexpected(lock_error(events.error()));

    for (const auto& [instance_id, snapshot] : **snapshots) {
      const auto* in_progress = snapshot.state.get_if<InProgress>();
      if (in_progress == nullptr || has_pending_request(**signals, instance_id)) continue;
      const ExecutionPosition& position = in_progress->position;
      if (const auto* delay = position.get_if<ExecutionPosition::AtDelay>()) {
        if (clock_.now() < delay->wake_at) continue;
        auto& list = delay->next_task_id ? work.due_with_next : work.due_last;
        list.push_back({instance_id, *delay});
      } else if (const auto* wait = position.get_if<ExecutionPosition::AtSignal>()) {
        if ((*events)->has_queue(instance_id, wait->signal_name)) {
          work.signalled.push_back({instance_id, *wait});
        } else if (wait->wake_at && clock_.now() >= *wait->wake_at) {
          work.timed_out.push_back({instance_id, *wait});
        }
      }
    }
  }

  if (maps_->after_scan) maps_->after_scan();

  // Settle what the scan found.
  if (!work.empty()) {
    auto snapshots = maps_->snapshots.write();
    if (!snapshots) return std::unexpected(lock_error(snapshots.error()));
    auto signals = maps_->signals.read();
    if (!signals) return std::unexpected(lock_error(signals.error()));

    for (const auto& noted : work.due_with_next) {
      if (auto* snapshot = still_parked(**snapshots, **signals, noted)) {
        snapshot->update_position(ExecutionPosition::AtTask{*noted.at.next_task_id}, clock_);
      }
    }
    for (const auto& noted : work.due_last) {
      if (auto* snapshot = still_parked(**snapshots, **signals, noted)) {
        snapshot->mark_completed(
            snapshot->get_task_result_bytes(noted.at.delay_id).value_or(Bytes{}), clock_);
      }
    }

    if (!work.signalled.empty()) {
      auto events = maps_->events.write();
      if (!events) return std::unexpected(lock_error(events.error()));
      for (const auto& noted : work.signalled) {
        auto* snapshot = still_parked(**snapshots, **signals, noted);
        if (snapshot == nullptr) continue;  // the event stays queued for whoever waits now
        // Another consumer may have emptied the queue since the scan; the wait
        // then stays parked rather than settling on a payload it never got.
        if (auto payload = (*events)->take_front(noted.instance_id, noted.at.signal_name)) {
          settle_signal(*snapshot, noted.at, std::move(*payload), clock_);
        }
      }
    }
    // The timeout had passed with nothing queued when the scan looked: the
    // wait records an empty result. An event sent since came after the
    // timeout and stays queued.
    for (const auto& noted : work.timed_out) {
      if (auto* snapshot = still_parked(**snapshots, **signals, noted)) {
        settle_signal(*snapshot, noted.at, Bytes{}, clock_);
      }
    }
  }

  // Collect the ready tasks, then order them.
  std::vector<Candidate> candidates;
  if (limit > 0) {
    auto snapshots = maps_->snapshots.read();
    if (!snapshots) return std::unexpected(lock_error(snapshots.error()));
    auto claims = maps_->claims.read();
    if (!claims) return std::unexpected(lock_error(claims.error()));
    auto signals = maps_->signals.read();
    if (!signals) return std::unexpected(lock_error(signals.error()));

    for (const auto& [instance_id, snapshot] : **snapshots) {
      const auto* in_progress = snapshot.state.get_if<InProgress>();
      if (in_progress == nullptr || has_pending_request(**signals, instance_id)) continue;
      const auto* at = in_progress->position.get_if<ExecutionPosition::AtTask>();
      if (at == nullptr) continue;
      // Any claim keeps the task back, even one that expired after the purge.
      if ((*claims)->contains(IdPairView{instance_id, at->task_id})) continue;
      if (in_progress->completed_tasks.contains(at->task_id)) continue;
      auto retry = snapshot.task_retries.find(at->task_id);
      if (retry != snapshot.task_retries.end() && clock_.now() < retry->second.next_retry_at) {
        continue;
      }
      std::optional<Bytes> input = in_progress->completed_tasks.empty()
                                       ? snapshot.initial_input
                                       : snapshot.get_last_task_output();
      if (!input) continue;

      const bool failed_here =
          retry != snapshot.task_retries.end() && retry->second.last_failed_worker == worker_id;
      candidates.push_back(
          {core::AvailableTask{instance_id, at->task_id, snapshot.definition_hash, *input},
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
