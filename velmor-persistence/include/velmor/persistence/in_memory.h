#pragma once
// InMemoryBackend: the store kept in process memory. Four maps (snapshots,
// claims, signals, events), each behind a blocking read-write lock of its own.
// A lock whose writer failed by an exception stays poisoned: every later
// operation that needs it fails with a Backend error, "Lock error: poisoned
// lock: another task failed inside". Nothing survives the process; share one
// store (std::shared_ptr) between every engine and worker that must see the
// same workflows.
//
// Thread-safe: all members may be called concurrently.

#include <memory>

#include "velmor/core/clock.h"
#include "velmor/persistence/backend.h"

namespace velmor::persistence {

// The store's maps and their locks; defined where the store is implemented.
struct InMemoryMaps;

class InMemoryBackend final : public Backend {
 public:
  // Requires: `clock` outlives the store. It serves every "now" of the store:
  // snapshot time stamps, claim times, due delays, retries and timeouts.
  explicit InMemoryBackend(const core::Clock& clock = core::Clock::system());
  ~InMemoryBackend() override;
  InMemoryBackend(const InMemoryBackend&) = delete;
  InMemoryBackend& operator=(const InMemoryBackend&) = delete;

  // SnapshotStore.
  [[nodiscard]] BackendResult<void> save_snapshot(const core::WorkflowSnapshot& snapshot) override;
  [[nodiscard]] BackendResult<void> save_task_result(std::string_view instance_id,
                                                     std::string_view task_id,
                                                     core::Bytes output) override;
  [[nodiscard]] BackendResult<core::WorkflowSnapshot> load_snapshot(
      std::string_view instance_id) override;

  // SignalStore. A pause request for a Paused workflow and a cancel request
  // for a Cancelled one succeed without being stored. The state is read and
  // the request stored without the state changing in between.
  [[nodiscard]] BackendResult<void> store_signal(std::string_view instance_id,
                                                 core::SignalKind kind,
                                                 const core::SignalRequest& request) override;
  [[nodiscard]] BackendResult<std::optional<core::SignalRequest>> get_signal(
      std::string_view instance_id, core::SignalKind kind) override;
  [[nodiscard]] BackendResult<void> clear_signal(std::string_view instance_id,
                                                 core::SignalKind kind) override;
  [[nodiscard]] BackendResult<void> send_event(std::string_view instance_id,
                                               std::string_view signal_name,
                                               core::Bytes payload) override;
  [[nodiscard]] BackendResult<std::optional<core::Bytes>> consume_event(
      std::string_view instance_id, std::string_view signal_name) override;
  // Every sent event carries a token of its own (never 0), which save_held
  // takes to consume exactly that event.
  [[nodiscard]] BackendResult<std::optional<QueuedEvent>> peek_event(
      std::string_view instance_id, std::string_view signal_name) override;
  // The checks apply the stored request and remove exactly that request in
  // one step under the snapshot and signal locks.
  [[nodiscard]] BackendResult<bool> check_and_cancel(
      std::string_view instance_id, std::optional<std::string_view> interrupted_at_task) override;
  [[nodiscard]] BackendResult<bool> check_and_pause(std::string_view instance_id) override;
  // Both checks in one step: a pending cancel request is applied, else a
  // pending pause request. One read of the request map when neither is
  // pending.
  [[nodiscard]] BackendResult<AppliedRequest> apply_pending_request(
      std::string_view instance_id, std::optional<std::string_view> interrupted_at_task) override;
  [[nodiscard]] BackendResult<core::WorkflowSnapshot> unpause(
      std::string_view instance_id) override;

  // TaskClaimStore. Claims are keyed by the (instance id, task id) pair. A
  // claim expires at the exact instant its lifetime ends, on the store's
  // clock (an extension adds to that instant); the TaskClaim handed out shows
  // it in whole seconds, rounded down. Fence tokens count up from 1, one per
  // claim made.
  [[nodiscard]] BackendResult<std::optional<core::TaskClaim>> claim_task(
      std::string_view instance_id, std::string_view task_id, std::string_view worker_id,
      std::optional<core::Duration> ttl) override;
  [[nodiscard]] BackendResult<void> release_task_claim(std::string_view instance_id,
                                                       std::string_view task_id,
                                                       std::string_view worker_id) override;
  [[nodiscard]] BackendResult<void> extend_task_claim(std::string_view instance_id,
                                                      std::string_view task_id,
                                                      std::string_view worker_id,
                                                      core::Duration additional) override;
  // Offers runs standing at a task or at a join (whose task has the join's
  // id). Besides that, it drops expired claims (and those of engine
  // processes on this machine that are gone) and, for runs that no one
  // holds (no live claim on the node at which the run stands), applies a
  // pending cancel request (recording that node as interrupted), else a
  // pending pause request, and moves on runs parked at a due delay, at a
  // signal wait whose event has arrived, or at one whose timeout has passed
  // (recording an empty result for it), whatever their definition. A held
  // run is left alone and never offered. A limit of 0 yields nothing.
  [[nodiscard]] BackendResult<std::vector<core::AvailableTask>> find_available_tasks(
      std::string_view worker_id, std::size_t limit,
      std::span<const std::string> definition_hashes) override;

  // Backend. The whole held save (the check of the hold, the claim of the
  // run's next node, the save, the event taken and the release) is one step
  // under the snapshot, claim and event locks: no other operation sees any
  // part of it without the rest.
  [[nodiscard]] BackendResult<HeldSave> save_held(
      const core::WorkflowSnapshot& snapshot, const RunHold& hold,
      std::optional<std::uint64_t> consumed_event) override;
  // Each one step under the claim lock (and the snapshot lock for a branch
  // result).
  [[nodiscard]] BackendResult<bool> renew_claim(const HeldClaim& claim,
                                                std::optional<core::Duration> ttl) override;
  [[nodiscard]] BackendResult<bool> release_claim(const HeldClaim& claim) override;
  [[nodiscard]] BackendResult<bool> save_branch_result(const HeldClaim& claim,
                                                       std::string_view task_id,
                                                       core::Bytes output) override;
  [[nodiscard]] BackendResult<std::optional<core::TaskClaim>> live_claim(
      std::string_view instance_id, std::string_view node) override;
  [[nodiscard]] BackendResult<std::optional<core::TaskClaim>> take_over_claim(
      const core::TaskClaim& gone, std::string_view worker_id,
      std::optional<core::Duration> ttl) override;

 private:
  friend class InMemoryBackendTestAccess;

  const core::Clock& clock_;
  std::unique_ptr<InMemoryMaps> maps_;
};

}  // namespace velmor::persistence
