#include "velmor/runtime/held_run.h"

#include <algorithm>
#include <utility>

#include "timing.h"
#include "velmor/core/holder.h"
#include "velmor/persistence/messages.h"
#include "velmor/runtime/messages.h"

namespace velmor::runtime {
namespace {

using persistence::BackendError;
using persistence::BackendResult;
using persistence::HoldAfterSave;

// How often take_over reads a run that keeps moving before it leaves it to
// whoever moves it.
constexpr int kTakeOverAttempts = 3;

std::unexpected<BackendError> not_held() {
  return std::unexpected(BackendError::backend(std::string(messages::kRunNotHeld)));
}

std::unexpected<BackendError> held_by_parent() {
  return std::unexpected(BackendError::backend(std::string(messages::kRunHeldByParent)));
}

// Standing at a task that has yet to run: what a task search offers.
bool ready_for_next_runner(const core::WorkflowSnapshot& snapshot) {
  auto* state = snapshot.state.get_if<core::WorkflowSnapshotState::InProgress>();
  if (!state) return false;
  auto* at = state->position.get_if<core::ExecutionPosition::AtTask>();
  return at && !state->completed_tasks.contains(at->task_id);
}

}  // namespace

HeldRun::HeldRun(ClaimKeeper& keeper, RunHolder holder)
    : keeper_(keeper), store_(keeper.store()), holder_(std::move(holder)) {}

HeldRun::~HeldRun() {
  release();
}

void HeldRun::start_holding(std::string_view instance_id, std::string_view node,
                            std::uint64_t token) {
  instance_id_ = std::string(instance_id);
  node_ = std::string(node);
  token_ = token;
  if (!holder_.claim_ttl) return;  // a claim that never expires needs no renewals
  if (kept_) {
    // A hand-over: the fresh claim's schedule starts now.
    keeper_.move(*kept_, held_claim());
    return;
  }
  const core::Duration period = holder_.renew_every.value_or(timing::half(*holder_.claim_ttl));
  // A failed renewal is tried again soon: within a second, and often enough
  // that several tries fit into one period however short it is.
  const core::Duration quarter = timing::half(timing::half(period));
  const core::Duration retry =
      std::min(std::min(keeper_.recheck(), core::Duration::from_secs(1)), quarter);
  kept_ = keeper_.keep(held_claim(), {holder_.claim_ttl, period, retry});
}

void HeldRun::stop_holding() {
  if (kept_ && !of_another_process()) keeper_.stop(*kept_);
  kept_.reset();
  node_.reset();
}

// In a forked child the hold is its parent's, released (or left to lapse)
// by the parent in its own time: the child only forgets it.
void HeldRun::release() {
  if (!of_another_process()) {
    if (node_) {
      keeper_.release(kept_, held_claim());
    } else if (kept_) {
      keeper_.stop(*kept_);
    }
  }
  kept_.reset();
  node_.reset();
}

void HeldRun::keep_until(const std::shared_ptr<TaskEnd>& end) {
  if (node_ && !of_another_process()) keeper_.release_when(kept_, held_claim(), end);
  kept_.reset();
  node_.reset();
}

BackendResult<bool> HeldRun::hold(std::string_view instance_id, std::string_view node) {
  auto claimed = store_.claim_task(instance_id, node, holder_.id, holder_.claim_ttl);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (!*claimed) {
    // Held: by an engine on this machine whose process is gone, the claim is
    // taken over at once rather than a lifetime later.
    auto live = store_.live_claim(instance_id, node);
    if (!live) return std::unexpected(std::move(live.error()));
    if (!*live || !core::holder::process_gone((*live)->worker_id)) return false;
    claimed = store_.take_over_claim(**live, holder_.id, holder_.claim_ttl);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (!*claimed) return false;  // someone else was quicker
  }
  start_holding(instance_id, node, (*claimed)->token);
  return true;
}

BackendResult<HeldRun::TakeOver> HeldRun::take_over(std::string_view instance_id,
                                                    std::string_view first_node, Intent intent) {
  using Stored = std::optional<core::WorkflowSnapshot>;
  // The stored run, nothing when it is not stored; other errors end it all.
  auto read = [&]() -> BackendResult<Stored> {
    auto stored = store_.load_snapshot(instance_id);
    if (stored) return Stored(std::move(*stored));
    if (stored.error().kind == BackendError::Kind::NotFound) return Stored();
    return std::unexpected(std::move(stored.error()));
  };
  auto in_progress = [](const Stored& stored) {
    return stored && stored->state.is<core::WorkflowSnapshotState::InProgress>();
  };

  for (int attempt = 0; attempt < kTakeOverAttempts; ++attempt) {
    auto before = read();
    if (!before) return std::unexpected(std::move(before.error()));
    const bool running = in_progress(*before);
    // Resuming a run that ended, is paused or is not stored: nothing to hold.
    if (!running && intent == Intent::Resume) return TakeOver{Taken::Free, std::move(*before)};
    const std::string node(running ? (*before)->standing_node().value_or(first_node) : first_node);

    auto claimed = hold(instance_id, node);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (!*claimed) return TakeOver{Taken::HeldElsewhere, std::nullopt};
    // Read again under the claim: the holder before may have moved the run
    // on and released this node just before it was claimed.
    auto again = read();
    if (!again) {
      release();
      return std::unexpected(std::move(again.error()));
    }
    if (intent == Intent::Resume) {
      // Resuming follows the run wherever it went.
      if (in_progress(*again) && (*again)->standing_node().value_or(first_node) == node) {
        return TakeOver{Taken::Held, std::move(*again)};
      }
      release();
      continue;
    }
    // Starting afresh: whoever changed the run between the two reads carried
    // it on (or started it) while this call was under way, and it is theirs.
    // Only an unchanged run (the node is free whenever none is under way)
    // may be replaced.
    if (*again == *before) return TakeOver{Taken::Held, std::move(*again)};
    release();
    return TakeOver{Taken::Overtaken, std::move(*again)};
  }
  return TakeOver{Taken::HeldElsewhere, std::nullopt};
}

BackendResult<void> HeldRun::still_held() const {
  if (of_another_process()) return held_by_parent();
  if (lost_ || !node_) return not_held();
  return {};
}

BackendResult<void> HeldRun::save_snapshot(const core::WorkflowSnapshot& snapshot) {
  if (auto held = still_held(); !held) return held;
  no_request_since_save_ = false;
  // Asked before the save: a stop that came meanwhile is acted on right
  // after it.
  const bool give_up = checkpoint_hook_ && checkpoint_hook_();
  auto after = store_.save_held(
      snapshot, persistence::RunHold{holder_.id, *node_, token_, holder_.claim_ttl, starts_afresh_},
      pending_event_);
  // A checkpoint refused as too large was never sent, and the run ends
  // failed on it: the event it would have taken goes with the save that
  // ends the run, so that it is not handed to a run started afresh under the
  // same id, which would end the same way.
  if (after || !after.error().checkpoint_too_large) pending_event_.reset();
  // A save that keeps the claim gives it a fresh expiry, and so may one that
  // failed on the way: should the claim's release wait for the store later,
  // it is worth trying for a lifetime from here.
  if (kept_ && (!after || after->hold == HoldAfterSave::Kept)) keeper_.refreshed(*kept_);
  if (!after) return std::unexpected(std::move(after.error()));
  starts_afresh_ = false;
  switch (after->hold) {
    case HoldAfterSave::Kept:
      break;
    case HoldAfterSave::HandedOver:
      // The new claim expires one lifetime from now; renewing it on the old
      // schedule would renew it earlier than it needs.
      start_holding(instance_id_, *snapshot.standing_node(), after->token);
      break;
    case HoldAfterSave::Released:
      // The run ended: nothing is left to hold.
      stop_holding();
      return {};
    case HoldAfterSave::Surrendered:
      // The save stands, but the run now belongs to whoever holds its node.
      stop_holding();
      lost_ = true;
      return {};
    case HoldAfterSave::Lost:
      stop_holding();
      lost_ = true;
      return not_held();
  }
  no_request_since_save_ = !after->request_pending;
  // The hook is asked at every checkpoint, but a stop is acted on only where
  // the run has just moved on to a task yet to run: a save that kept the
  // claim may be followed by the task itself (the deadline is saved just
  // before it runs), which must not run unheld, or be the last task's result,
  // which the next step finalises.
  if (give_up && after->hold == HoldAfterSave::HandedOver && ready_for_next_runner(snapshot)) {
    // Given up between two steps: the run stays where this save left it, and
    // the walk's next store call (the next node's guard check) fails.
    release();
    lost_ = true;
  }
  return {};
}

BackendResult<void> HeldRun::save_task_result(std::string_view instance_id,
                                              std::string_view task_id, core::Bytes output) {
  no_request_since_save_ = false;
  if (auto held = still_held(); !held) return held;
  // A fork's branch results are written one by one, not through a held save,
  // and a branch task may run longer than a claim that stopped being renewed.
  // If the claim lapsed and another runner took the run over meanwhile, this
  // walk's outputs must not mix with that runner's: the store writes the
  // result only while the claim is still this very one, in the same step.
  (void)instance_id;  // the held run's own
  auto saved = store_.save_branch_result(held_claim(), task_id, std::move(output));
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!*saved) {
    stop_holding();
    lost_ = true;
    return not_held();
  }
  return {};
}

BackendResult<core::WorkflowSnapshot> HeldRun::load_snapshot(std::string_view instance_id) {
  no_request_since_save_ = false;
  return store_.load_snapshot(instance_id);
}

BackendResult<void> HeldRun::store_signal(std::string_view instance_id, core::SignalKind kind,
                                          const core::SignalRequest& request) {
  no_request_since_save_ = false;
  return store_.store_signal(instance_id, kind, request);
}

BackendResult<std::optional<core::SignalRequest>> HeldRun::get_signal(std::string_view instance_id,
                                                                      core::SignalKind kind) {
  no_request_since_save_ = false;
  return store_.get_signal(instance_id, kind);
}

BackendResult<void> HeldRun::clear_signal(std::string_view instance_id, core::SignalKind kind) {
  no_request_since_save_ = false;
  return store_.clear_signal(instance_id, kind);
}

BackendResult<void> HeldRun::send_event(std::string_view instance_id, std::string_view signal_name,
                                        core::Bytes payload) {
  no_request_since_save_ = false;
  return store_.send_event(instance_id, signal_name, std::move(payload));
}

BackendResult<std::optional<core::Bytes>> HeldRun::consume_event(std::string_view instance_id,
                                                                 std::string_view signal_name) {
  no_request_since_save_ = false;
  if (auto held = still_held(); !held) return std::unexpected(std::move(held.error()));
  auto event = store_.peek_event(instance_id, signal_name);
  if (!event) return std::unexpected(std::move(event.error()));
  if (!*event) return std::nullopt;
  // Taken by the save that records it, in the same step.
  pending_event_ = (*event)->token;
  return std::optional<core::Bytes>(std::move((*event)->payload));
}

BackendResult<std::optional<persistence::QueuedEvent>> HeldRun::peek_event(
    std::string_view instance_id, std::string_view signal_name) {
  no_request_since_save_ = false;
  return store_.peek_event(instance_id, signal_name);
}

BackendResult<bool> HeldRun::check_and_cancel(std::string_view instance_id,
                                              std::optional<std::string_view> interrupted_at_task) {
  no_request_since_save_ = false;
  if (auto held = still_held(); !held) return std::unexpected(std::move(held.error()));
  return store_.check_and_cancel(instance_id, interrupted_at_task);
}

BackendResult<bool> HeldRun::check_and_pause(std::string_view instance_id) {
  no_request_since_save_ = false;
  if (auto held = still_held(); !held) return std::unexpected(std::move(held.error()));
  return store_.check_and_pause(instance_id);
}

BackendResult<persistence::AppliedRequest> HeldRun::apply_pending_request(
    std::string_view instance_id, std::optional<std::string_view> interrupted_at_task) {
  if (auto held = still_held(); !held) return std::unexpected(std::move(held.error()));
  if (no_request_since_save_) return persistence::AppliedRequest::None;
  return store_.apply_pending_request(instance_id, interrupted_at_task);
}

BackendResult<core::WorkflowSnapshot> HeldRun::unpause(std::string_view instance_id) {
  no_request_since_save_ = false;
  return store_.unpause(instance_id);
}

}  // namespace velmor::runtime
