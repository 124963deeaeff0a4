#pragma once
// The persistence contract: SnapshotStore, SignalStore and TaskClaimStore, the
// three interfaces through which the runtime, the worker and the Python binding
// reach stored state. Every operation is a plain blocking call that yields its
// value or a BackendError.
//
// Thread-safe: every implementation must allow all members to be called
// concurrently. Sequences of operations (the default check and unpause
// operations below among them) are not atomic.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/core/bytes.h"
#include "velmor/core/claims.h"
#include "velmor/core/clock.h"
#include "velmor/core/duration.h"
#include "velmor/core/snapshot.h"
#include "velmor/persistence/errors.h"

namespace velmor::persistence {

// Snapshots are handed in and out as independent copies: changing one changes
// nothing stored until it is saved.
class SnapshotStore {
 public:
  virtual ~SnapshotStore() = default;

  // Stores the whole snapshot under its instance id, replacing any earlier
  // one. No version check: the last writer wins.
  [[nodiscard]] virtual BackendResult<void> save_snapshot(
      const core::WorkflowSnapshot& snapshot) = 0;

  // Records one step's output on the stored snapshot (effective only while it
  // is in progress; succeeds either way). NotFound when there is no snapshot.
  [[nodiscard]] virtual BackendResult<void> save_task_result(std::string_view instance_id,
                                                             std::string_view task_id,
                                                             core::Bytes output) = 0;

  // NotFound (the instance id) when there is no snapshot.
  [[nodiscard]] virtual BackendResult<core::WorkflowSnapshot> load_snapshot(
      std::string_view instance_id) = 0;
};

// What a guard check applied to the stored snapshot.
enum class AppliedRequest : std::uint8_t { None, Cancelled, Paused };

// The oldest queued event of one (instance, signal name) queue, read without
// taking it. The token names that event to Backend::save_held, which takes it
// in the same step as the save that records its payload.
struct QueuedEvent {
  std::uint64_t token = 0;
  core::Bytes payload;
};

// Pause and cancel requests, signal events, and the operations that apply a
// request to the stored snapshot. Built on the same store's snapshots.
class SignalStore : public SnapshotStore {
 public:
  // Records a pause or cancel request for a later check of its kind, at most
  // one per kind per instance. Refused with NotFound for a missing snapshot,
  // CannotCancel for a Completed or Failed one, CannotPause for a Completed,
  // Failed or Cancelled one (the state text as message).
  [[nodiscard]] virtual BackendResult<void> store_signal(std::string_view instance_id,
                                                         core::SignalKind kind,
                                                         const core::SignalRequest& request) = 0;

  // A copy of the stored request of that kind, if any.
  [[nodiscard]] virtual BackendResult<std::optional<core::SignalRequest>> get_signal(
      std::string_view instance_id, core::SignalKind kind) = 0;

  // Removes the request of that kind; succeeds also when none is stored.
  [[nodiscard]] virtual BackendResult<void> clear_signal(std::string_view instance_id,
                                                         core::SignalKind kind) = 0;

  // Appends a payload to the first-in first-out queue of (instance, signal
  // name). The instance need not exist yet.
  [[nodiscard]] virtual BackendResult<void> send_event(std::string_view instance_id,
                                                       std::string_view signal_name,
                                                       core::Bytes payload) = 0;

  // Removes and returns the oldest payload of (instance, signal name).
  [[nodiscard]] virtual BackendResult<std::optional<core::Bytes>> consume_event(
      std::string_view instance_id, std::string_view signal_name) = 0;

  // Applies a pending cancel request to an in-progress snapshot (recording the
  // task at which the run was stopped) and removes it, with a pending pause
  // request, as the run has ended: true. No request, or a snapshot that is
  // not in progress (the request then stays): false.
  // A store may use default_check_and_cancel below or an atomic version of
  // its own.
  [[nodiscard]] virtual BackendResult<bool> check_and_cancel(
      std::string_view instance_id, std::optional<std::string_view> interrupted_at_task) = 0;

  // The same for a pending pause request.
  [[nodiscard]] virtual BackendResult<bool> check_and_pause(std::string_view instance_id) = 0;

  // Moves a paused snapshot back to in progress and returns it. NotFound for a
  // missing snapshot; CannotPause with the refusal text when it is not paused.
  [[nodiscard]] virtual BackendResult<core::WorkflowSnapshot> unpause(
      std::string_view instance_id) = 0;

  // The guard check of a walk: check_and_cancel, then (only when it applied
  // nothing) check_and_pause, with their effects. A store may first look for
  // both kinds in one read and skip the locking paths when neither is pending.
  [[nodiscard]] virtual BackendResult<AppliedRequest> apply_pending_request(
      std::string_view instance_id, std::optional<std::string_view> interrupted_at_task);

  // The oldest event of (instance, signal name), left queued. A store without
  // a way to read an event in place takes it here (its token then means
  // nothing to save_held).
  [[nodiscard]] virtual BackendResult<std::optional<QueuedEvent>> peek_event(
      std::string_view instance_id, std::string_view signal_name);
};

// Expiring claims that keep two workers from running one task at once, and
// the search for tasks that are ready to run. Used only by the worker.
class TaskClaimStore {
 public:
  virtual ~TaskClaimStore() = default;

  // The new claim, or nothing when a live claim already holds the pair, the
  // caller's own included. An expired claim is taken over. Without ttl the
  // claim never expires.
  [[nodiscard]] virtual BackendResult<std::optional<core::TaskClaim>> claim_task(
      std::string_view instance_id, std::string_view task_id, std::string_view worker_id,
      std::optional<core::Duration> ttl) = 0;

  // NotFound (the claim key) when there is no claim; Backend when another
  // worker holds it (the claim stays).
  [[nodiscard]] virtual BackendResult<void> release_task_claim(std::string_view instance_id,
                                                               std::string_view task_id,
                                                               std::string_view worker_id) = 0;

  // Moves the STORED expiry later by `additional` (not now + additional); a
  // claim without expiry stays as it is. Errors as for release.
  [[nodiscard]] virtual BackendResult<void> extend_task_claim(std::string_view instance_id,
                                                              std::string_view task_id,
                                                              std::string_view worker_id,
                                                              core::Duration additional) = 0;

  // At most `limit` runs that may be carried on now, each as the task (or
  // join) at which it stands: not held, not waiting for a retry time, of
  // in-progress instances without a pending pause or cancel request, whose
  // definition hash is one of `definition_hashes` (any hash when it is
  // empty). A task with a stored result is offered too: the run was cut off
  // before it moved on, and its next runner passes the task by. Tasks whose
  // last failure this worker recorded come last. A run that no one holds,
  // parked at a delay that is due or at a signal wait whose event arrived or
  // whose timeout passed, is moved on first; one that has a pending request
  // gets it applied. A claim of a durable engine process on this machine
  // that is gone (core::holder) holds nothing: it is dropped.
  // Requires: limit > 0.
  [[nodiscard]] virtual BackendResult<std::vector<core::AvailableTask>> find_available_tasks(
      std::string_view worker_id, std::size_t limit,
      std::span<const std::string> definition_hashes) = 0;
};

// One claim as the runner that took it knows it: its key, its holder and its
// fence token (TaskClaim::token). A write fenced by it passes only while the
// stored claim is this very claim: not once it was taken over, and not for
// another runner that happens to use the same holder id.
struct HeldClaim {
  std::string_view instance_id;
  std::string_view node;
  std::string_view worker_id;
  std::uint64_t token = 0;
};

// One claim that a runner keeps renewed: the claim as it holds it, and the
// lifetime each renewal gives it from the store's now (none: no expiry).
struct ClaimRenewal {
  HeldClaim claim;
  std::optional<core::Duration> ttl;
};

// What became of one claim of a renewal call.
enum class RenewalOutcome : std::uint8_t {
  Renewed,
  // Not the held claim any more: gone, or taken by another.
  NotHeld,
  // Its row was busy in another transaction (the holder's own checkpoint,
  // say, waiting for a lock): neither renewed nor known to be lost. The
  // renewal is to be tried again soon.
  Busy,
};

// A runner's hold on a run: the claim it holds on the node at which the
// stored run stands (WorkflowSnapshot::standing_node).
struct RunHold {
  std::string_view worker_id;
  std::string_view node;
  // The held claim's fence token.
  std::uint64_t token = 0;
  // The lifetime of the claim from this save on: the held claim's when it
  // stays, the one taken on the run's next node otherwise.
  std::optional<core::Duration> ttl;
  // The save starts the run afresh: pause and cancel requests stored for the
  // run it replaces are removed with it.
  bool starts_afresh = false;
};

// What a held save left its runner holding.
enum class HoldAfterSave : std::uint8_t {
  // The run stands where it stood; the claim stays.
  Kept,
  // The run stands at another node, now claimed by the runner; the claim on
  // the old node was released.
  HandedOver,
  // The run stands at another node that someone else holds (a claim left
  // over by an earlier holder): the old claim was released and the runner
  // holds nothing. The save stands.
  Surrendered,
  // The run stands at no node (it ended, or has no position): the claim was
  // released.
  Released,
  // The runner no longer held the node (its claim lapsed and was taken
  // over): nothing was written.
  Lost,
};

// What a held save did: what it left the runner holding, and whether a pause
// or cancel request was pending for the run as the save took effect (true
// when the store did not look). A guard check right after the save may go by
// that answer instead of asking again.
struct HeldSave {
  HoldAfterSave hold = HoldAfterSave::Kept;
  bool request_pending = true;
  // The fence token of the claim the runner holds after the save: the new
  // claim's after a hand-over, the same one when it was kept.
  std::uint64_t token = 0;

  friend bool operator==(const HeldSave& save, HoldAfterSave hold) { return save.hold == hold; }
};

// A store that implements the whole contract, and the fenced operations by
// which a runner keeps, uses and gives up the claim it holds. Every expiry
// they set is the store's own time plus the lifetime: the store's clock (the
// database server's, or the process's for a store in memory) is the one
// clock by which expiry is judged.
class Backend : public SignalStore, public TaskClaimStore {
 public:
  // Saves a snapshot of a run the caller holds, moving the hold along with
  // the run: when the snapshot stands at another node than hold.node, that
  // node is claimed for hold.worker_id before the save takes effect and
  // hold.node is released after it, so the run is never ready and unheld in
  // between; a claim that stays gets a fresh expiry. Nothing is written
  // unless the held claim is still the one with hold.token. With
  // `consumed_event` (a token from peek_event) that event is taken in the
  // same step: if the save fails, it stays queued, and if it is gone already
  // nothing is written (a Backend error). A save that ends the run
  // (completed, failed or cancelled), or that starts it afresh, removes the
  // run's pending pause and cancel requests in the same step: a request
  // never outlives the run it was made for. A store may do all of it in one
  // transaction, and read the run's pending requests in it; the default runs
  // the steps one after another and does not look.
  [[nodiscard]] virtual BackendResult<HeldSave> save_held(
      const core::WorkflowSnapshot& snapshot, const RunHold& hold,
      std::optional<std::uint64_t> consumed_event);

  // Sets the claim's expiry to the store's now plus `ttl` (none: it never
  // expires), while it is still the held claim. False, changing nothing,
  // when it is not: gone, or taken by another.
  [[nodiscard]] virtual BackendResult<bool> renew_claim(const HeldClaim& claim,
                                                        std::optional<core::Duration> ttl) = 0;

  // Renews, as renew_claim does, every claim of `renewals` that is still the
  // held claim, in one step: what became of each, in the order given. Meant
  // for the renewals of a process's holders: a store may run it on a path of
  // its own (a connection kept for it alone) that no other call of the
  // process waits on or holds up, so that no other work can delay a
  // renewal, and pass a claim by as Busy rather than wait for another
  // transaction that holds it. It gives up at `deadline` with a Backend
  // error (the claims may or may not have been renewed then). The default
  // renews the claims one by one with renew_claim and does not watch the
  // deadline.
  [[nodiscard]] virtual BackendResult<std::vector<RenewalOutcome>> renew_claims(
      std::span<const ClaimRenewal> renewals, std::chrono::steady_clock::time_point deadline);

  // Deletes the claim while it is still the held claim; false otherwise.
  [[nodiscard]] virtual BackendResult<bool> release_claim(const HeldClaim& claim) = 0;

  // Deletes, as release_claim does, every claim of `claims` that is still the
  // held claim, leaving alone those that are not. Meant for the releases a
  // process's holders could not make when they let their claims go (the
  // store was out of reach): a store may run it on the path of
  // renew_claims, which no other call of the process holds up. It gives up
  // at `deadline` with a Backend error (the claims may or may not have been
  // released then). The default releases the claims one by one with
  // release_claim and does not watch the deadline.
  [[nodiscard]] virtual BackendResult<void> release_claims(
      std::span<const HeldClaim> claims, std::chrono::steady_clock::time_point deadline);

  // Told by an owner that is done with the store while others may still
  // hold it (a worker whose loop has ended, its handles kept): a store that
  // keeps sessions to a server closes this process's, those in use as they
  // are given back; later calls still work, each on a session closed after
  // it. The default keeps nothing and does nothing.
  virtual void close_sessions() {}

  // A fork branch's result recorded on the stored run (as save_task_result
  // does), in one step with the check that `claim` is still held: false, and
  // nothing written, when it is not.
  [[nodiscard]] virtual BackendResult<bool> save_branch_result(const HeldClaim& claim,
                                                               std::string_view task_id,
                                                               core::Bytes output) = 0;

  // The live claim on (instance, node), if any.
  [[nodiscard]] virtual BackendResult<std::optional<core::TaskClaim>> live_claim(
      std::string_view instance_id, std::string_view node) = 0;

  // Replaces `gone`, a live claim whose holder is known to be dead, with a
  // claim of `worker_id`, only while the stored claim is still exactly
  // `gone` (its holder and token): the new claim, or nothing.
  [[nodiscard]] virtual BackendResult<std::optional<core::TaskClaim>> take_over_claim(
      const core::TaskClaim& gone, std::string_view worker_id,
      std::optional<core::Duration> ttl) = 0;
};

// The shared default check and unpause operations: plain sequences of the
// store's own get_signal, load_snapshot, save_snapshot and clear_signal, with
// nothing locked in between. `clock` stamps the snapshot's changes. A store
// without atomic versions of its own implements the virtual operations with
// these, and a caller that must bypass a store's own versions calls them
// directly. A save that fails leaves the request stored; a clear that fails
// leaves the snapshot already saved as cancelled (paused).
[[nodiscard]] BackendResult<bool> default_check_and_cancel(
    SignalStore& store, const core::Clock& clock, std::string_view instance_id,
    std::optional<std::string_view> interrupted_at_task);
[[nodiscard]] BackendResult<bool> default_check_and_pause(SignalStore& store,
                                                          const core::Clock& clock,
                                                          std::string_view instance_id);
[[nodiscard]] BackendResult<core::WorkflowSnapshot> default_unpause(SignalStore& store,
                                                                    const core::Clock& clock,
                                                                    std::string_view instance_id);

}  // namespace velmor::persistence
