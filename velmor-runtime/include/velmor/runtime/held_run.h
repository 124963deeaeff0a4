#pragma once
// HeldRun: one runner's hold on one run. Whoever carries a run on (a durable
// engine's run or resume, or a worker) first claims the node at which the
// stored run stands, and every later save of the run goes through the hold:
// when the run moves to another node the claim moves with it, in the same
// store step as the checkpoint, so the run is never ready and unheld in
// between. Nobody else carries a held run on: workers' searches pass it over
// and a second engine stops at once. While a claim is held the process's
// ClaimKeeper renews it on a monotonic schedule (every half lifetime, or as
// the holder says), each renewal setting the expiry one lifetime past the
// store's now, and a renewal that fails is tried again about every second;
// when the holder's process dies the claim lapses and the run can be taken
// over from its last checkpoint, at once by a runner on the same machine
// that can tell the holder's process is gone (core::holder). A holder that
// lets a claim go while the store is away has the keeper release it once
// the store answers again.
//
// Every write of the holder is fenced by the token of the very claim it
// took (persistence::HeldClaim), not by its id: two processes that use one
// id never pass each other's fences.
//
// A HeldRun is itself a SignalStore over the underlying store, so the walk
// runs on it unchanged:
// - save_snapshot saves through Backend::save_held and moves the claim along;
// - consume_event only reads the oldest event: the next save takes it in the
//   same step, so an event is never lost to a failed checkpoint (one the
//   store refused as too large, on which the run ends failed, leaves it to
//   the save that ends the run);
// - save_task_result (a fork branch's result) is written in one store step
//   with the check that the claim is still this holder's, so a walk whose
//   claim lapsed while a long branch task ran does not write into the run
//   that another runner carries on;
// - apply_pending_request (the walk's guard check) goes by what the last save
//   read of the run's requests while nothing else came between;
// - every other operation is the store's own.
// When the hold is lost (the claim lapsed and someone else took the run, or
// the run moved to a node that another holder's claim keeps) or given up
// (see set_checkpoint_hook), every later operation that would change the run
// fails: the walk ends, and its caller, seeing lost(), reports the run as
// still in progress instead of finalising it.
//
// A hold belongs to the process whose walk took it. A process forked in the
// middle of a walk (a task that forks) has a copy of the walk but not the
// hold: there every operation that would change the run fails (the run is
// its parent's), and releasing or dropping the hold does nothing, so that
// neither the child's exit nor its errors reach the parent's run.
//
// Not thread-safe: one walk uses it at a time. The keeper's thread only
// renews the claim.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/core/clock.h"
#include "velmor/core/duration.h"
#include "velmor/core/process.h"
#include "velmor/core/snapshot.h"
#include "velmor/persistence/backend.h"
#include "velmor/runtime/claim_keeper.h"
#include "velmor/runtime/task_end.h"

namespace velmor::runtime {

// The claim lifetime of a worker that is given none: long enough that a
// healthy holder never loses its claim, short enough that a dead one's run
// is taken over within minutes.
inline constexpr core::Duration kDefaultClaimTtl = core::Duration::from_secs(300);

// A durable engine's claim lifetime and renewal period: a run whose engine
// died on another machine is taken over within about half a minute, and
// two renewals may fail in a row before the claim is in danger.
inline constexpr core::Duration kEngineClaimTtl = core::Duration::from_secs(30);
inline constexpr core::Duration kEngineRenewEvery = core::Duration::from_secs(10);

// Who holds runs: the id written into claims, and the claims' lifetime.
struct RunHolder {
  std::string id;
  // Absent: claims never expire and are not renewed.
  std::optional<core::Duration> claim_ttl;
  // How often a held claim is renewed; absent: every half lifetime.
  std::optional<core::Duration> renew_every = std::nullopt;
};

class HeldRun final : public persistence::SignalStore {
 public:
  // Works on the keeper's store; its claims are renewed by the keeper. A
  // renewal that failed is tried again after the keeper's recheck time (at
  // most a second, and never more than a quarter of the renewal period).
  // Requires: `keeper` outlives the HeldRun.
  HeldRun(ClaimKeeper& keeper, RunHolder holder);
  // Releases a claim still held (release).
  ~HeldRun() override;
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;

  // Claims `node` of the instance for this holder. False when another live
  // claim holds it, unless that claim's holder is an engine process on this
  // machine that is gone: its claim is taken over at once. Requires: nothing
  // is held yet.
  [[nodiscard]] persistence::BackendResult<bool> hold(std::string_view instance_id,
                                                      std::string_view node);

  // What take_over found.
  enum class Taken : std::uint8_t {
    // The stored run (if any) stands where this holder now holds it.
    Held,
    // Resuming a run that is not in progress (it ended or is paused) or not
    // stored: nothing needed holding.
    Free,
    // Someone else carries the run on.
    HeldElsewhere,
    // Starting afresh, the run was found changed once it was held: another
    // runner carried it on (or started it) between the first look and the
    // claim. The run is left to that runner's outcome; `snapshot` is the
    // run as it stands now.
    Overtaken,
  };
  // Why a run is taken over.
  enum class Intent : std::uint8_t {
    // To carry it on from where it stands.
    Resume,
    // To start it afresh at the first node, whatever it holds now.
    StartAfresh,
  };
  // Holds the run of `instance_id` wherever it stands: claims the node of
  // the stored run and reads the run again. Resuming, it keeps the claim only
  // if the run still stands there (else tries again where it went); starting
  // afresh, only if the run is exactly as first read (else Overtaken). An
  // in-progress run that has no position yet is held at `first_node`; so is,
  // when starting afresh, a run that is not in progress or not stored (two
  // runs started at once meet there). Requires: nothing is held yet.
  // `snapshot` is the stored run as read under the claim (nothing when it is
  // not stored, or when someone else holds it).
  struct TakeOver {
    Taken taken = Taken::Free;
    std::optional<core::WorkflowSnapshot> snapshot;
  };
  [[nodiscard]] persistence::BackendResult<TakeOver> take_over(std::string_view instance_id,
                                                               std::string_view first_node,
                                                               Intent intent);

  // Called after each save that keeps the run held. Answering true gives the
  // run up at the first such save that moved it on to a task yet to run: the
  // claim is released and the walk ends at its next store call (that task's
  // guard check), leaving the run ready for another runner. Elsewhere (a
  // checkpoint just before a task runs, a join) the run is carried on and the
  // hook asked again at the next save.
  void set_checkpoint_hook(std::function<bool()> hook) { checkpoint_hook_ = std::move(hook); }

  // The next save starts the run afresh: requests stored for the run it
  // replaces go with it.
  void start_afresh_at_next_save() { starts_afresh_ = true; }

  // True once the hold was lost or given up.
  bool lost() const { return lost_; }
  // True in a process forked from the one whose walk made this HeldRun: the
  // hold, if any, is that process's.
  bool of_another_process() const { return !origin_.is_this_process(); }
  // The node whose claim is held, if any.
  const std::optional<std::string>& node() const { return node_; }

  // Stops renewing the claim still held and releases it: at once, or, when
  // the store cannot take it back now, by the keeper as soon as the store
  // answers again (ClaimKeeper::release).
  void release();

  // The walk was interrupted while its task still runs on another thread:
  // the claim held now stays, renewed, until `end` comes, and is released
  // then; this HeldRun holds nothing any more.
  void keep_until(const std::shared_ptr<TaskEnd>& end);

  // SnapshotStore.
  [[nodiscard]] persistence::BackendResult<void> save_snapshot(
      const core::WorkflowSnapshot& snapshot) override;
  [[nodiscard]] persistence::BackendResult<void> save_task_result(std::string_view instance_id,
                                                                  std::string_view task_id,
                                                                  core::Bytes output) override;
  [[nodiscard]] persistence::BackendResult<core::WorkflowSnapshot> load_snapshot(
      std::string_view instance_id) override;

  // SignalStore.
  [[nodiscard]] persistence::BackendResult<void> store_signal(
      std::string_view instance_id, core::SignalKind kind,
      const core::SignalRequest& request) override;
  [[nodiscard]] persistence::BackendResult<std::optional<core::SignalRequest>> get_signal(
      std::string_view instance_id, core::SignalKind kind) override;
  [[nodiscard]] persistence::BackendResult<void> clear_signal(std::string_view instance_id,
                                                              core::SignalKind kind) override;
  [[nodiscard]] persistence::BackendResult<void> send_event(std::string_view instance_id,
                                                            std::string_view signal_name,
                                                            core::Bytes payload) override;
  [[nodiscard]] persistence::BackendResult<std::optional<core::Bytes>> consume_event(
      std::string_view instance_id, std::string_view signal_name) override;
  [[nodiscard]] persistence::BackendResult<bool> check_and_cancel(
      std::string_view instance_id, std::optional<std::string_view> interrupted_at_task) override;
  [[nodiscard]] persistence::BackendResult<bool> check_and_pause(
      std::string_view instance_id) override;
  [[nodiscard]] persistence::BackendResult<core::WorkflowSnapshot> unpause(
      std::string_view instance_id) override;
  [[nodiscard]] persistence::BackendResult<persistence::AppliedRequest> apply_pending_request(
      std::string_view instance_id, std::optional<std::string_view> interrupted_at_task) override;
  [[nodiscard]] persistence::BackendResult<std::optional<persistence::QueuedEvent>> peek_event(
      std::string_view instance_id, std::string_view signal_name) override;

 private:
  // The error of an operation that would change a run this holder no longer holds.
  persistence::BackendResult<void> still_held() const;
  // Starts holding `node` (claimed already, with `token`) and has the keeper
  // renew it.
  void start_holding(std::string_view instance_id, std::string_view node, std::uint64_t token);
  // Holds nothing any more; the keeper stops renewing.
  void stop_holding();
  // The claim held now, for a fenced store call. Requires: node_.
  persistence::HeldClaim held_claim() const {
    return {instance_id_, *node_, holder_.id, token_};
  }

  ClaimKeeper& keeper_;
  persistence::Backend& store_;
  const RunHolder holder_;
  const core::process::Origin origin_;

  std::string instance_id_;
  std::optional<std::string> node_;
  std::uint64_t token_ = 0;
  bool lost_ = false;
  bool starts_afresh_ = false;
  // The event read by consume_event, taken by the next save (the one after a
  // checkpoint refused as too large: see save_snapshot).
  std::optional<std::uint64_t> pending_event_;
  std::function<bool()> checkpoint_hook_;
  // The last held save found no pause or cancel request pending, and nothing
  // but guard checks came since: those checks go by that answer. A walk
  // checks right after each checkpoint and again before the next node, with
  // only the walk's own bookkeeping in between, so one reading made in the
  // checkpoint's transaction serves both; any other store call (a branch's
  // result, a load, an event) ends it.
  bool no_request_since_save_ = false;

  // The held claim's name in the keeper, while it renews one.
  std::optional<ClaimKeeper::Key> kept_;
};

}  // namespace velmor::runtime
