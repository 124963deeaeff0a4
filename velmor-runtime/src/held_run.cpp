#include "velmor/runtime/held_run.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "heartbeat.h"
#include "timing.h"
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

// Standing at a task that has yet to run: what a task search offers.
bool ready_for_next_runner(const core::WorkflowSnapshot& snapshot) {
  auto* state = snapshot.state.get_if<core::WorkflowSnapshotState::InProgress>();
  if (!state) return false;
  auto* at = state->position.get_if<core::ExecutionPosition::AtTask>();
  return at && !state->completed_tasks.contains(at->task_id);
}

// A claim operation's refusal because the claim is no longer the holder's:
// gone, or taken over by another.
bool claim_gone(const BackendError& error) {
  return error.kind == BackendError::Kind::NotFound ||
         error.message.starts_with(persistence::messages::claim_owned_by_other(""));
}

// How long, and how often, a failed release is tried again.
constexpr std::chrono::milliseconds kReleaseRetryTime{5000};
constexpr std::chrono::milliseconds kReleaseRetryFirstPause{50};
constexpr std::chrono::milliseconds kReleaseRetryLongestPause{1000};

}  // namespace

HeldRun::HeldRun(persistence::Backend& store, RunHolder holder, const core::Clock& clock,
                 core::Duration recheck)
    : store_(store), holder_(std::move(holder)), clock_(clock), recheck_(recheck) {}

HeldRun::~HeldRun() {
  release();
}

void HeldRun::start_holding(std::string_view instance_id, std::string_view node) {
  instance_id_ = std::string(instance_id);
  node_ = std::string(node);
  {
    std::scoped_lock lock(renew_mu_);
    renewed_ = Renewed{instance_id_, *node_};
  }
  if (!holder_.claim_ttl) return;
  if (heartbeat_) {
    // Still running from an earlier hold: the fresh claim's schedule starts now.
    heartbeat_->restart();
    return;
  }
  // Every half lifetime the expiry moves on by half a lifetime: it stays
  // about one lifetime ahead of now for as long as the holder lives.
  const core::Duration period = timing::half(*holder_.claim_ttl);
  heartbeat_ = std::make_unique<Heartbeat>(
      [this, period] {
        std::optional<Renewed> renewed;
        {
          std::scoped_lock lock(renew_mu_);
          renewed = renewed_;
        }
        if (renewed) {
          (void)store_.extend_task_claim(renewed->instance_id, renewed->node, holder_.id, period);
        }
      },
      period, clock_, recheck_);
}

void HeldRun::stop_holding() {
  {
    std::scoped_lock lock(renew_mu_);
    renewed_.reset();
  }
  node_.reset();
}

void HeldRun::release() {
  if (heartbeat_) {
    heartbeat_->stop();
    heartbeat_.reset();
  }
  if (node_) {
    // A release that fails while the claim is still this holder's (the store
    // out of reach: a database restarting, say) is tried again for a few
    // seconds of real time: else the run would stay held by a claim that
    // nobody renews until it lapses, a whole lifetime later.
    auto pause = kReleaseRetryFirstPause;
    const auto give_up_at = std::chrono::steady_clock::now() + kReleaseRetryTime;
    for (;;) {
      auto released = store_.release_task_claim(instance_id_, *node_, holder_.id);
      if (released || claim_gone(released.error())) break;
      if (std::chrono::steady_clock::now() + pause > give_up_at) break;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, kReleaseRetryLongestPause);
    }
  }
  stop_holding();
}

BackendResult<bool> HeldRun::hold(std::string_view instance_id, std::string_view node) {
  auto claimed = store_.claim_task(instance_id, node, holder_.id, holder_.claim_ttl);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (!*claimed) return false;
  start_holding(instance_id, node);
  return true;
}

BackendResult<HeldRun::TakeOver> HeldRun::take_over(std::string_view instance_id,
                                                    std::string_view first_node, Intent intent) {
  // The node to hold the run at; nothing when it needs no holding.
  auto node_of = [&](const BackendResult<core::WorkflowSnapshot>& stored)
      -> BackendResult<std::optional<std::string>> {
    if (!stored && stored.error().kind != BackendError::Kind::NotFound) {
      return std::unexpected(stored.error());
    }
    const bool in_progress = stored && stored->state.is<core::WorkflowSnapshotState::InProgress>();
    if (in_progress) {
      return std::optional<std::string>(stored->standing_node().value_or(first_node));
    }
    if (intent == Intent::StartAfresh) return std::optional<std::string>(first_node);
    return std::optional<std::string>();
  };

  auto stored_copy = [](BackendResult<core::WorkflowSnapshot>& stored) {
    return stored ? std::optional<core::WorkflowSnapshot>(std::move(*stored)) : std::nullopt;
  };
  for (int attempt = 0; attempt < kTakeOverAttempts; ++attempt) {
    auto stored = store_.load_snapshot(instance_id);
    auto node = node_of(stored);
    if (!node) return std::unexpected(std::move(node.error()));
    if (!*node) return TakeOver{Taken::Free, stored_copy(stored)};
    auto claimed = hold(instance_id, **node);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    if (!*claimed) return TakeOver{Taken::HeldElsewhere, std::nullopt};
    // Read again under the claim: the holder before may have moved the run
    // on and released this node just before it was claimed.
    auto again = store_.load_snapshot(instance_id);
    auto node_again = node_of(again);
    if (!node_again) {
      release();
      return std::unexpected(std::move(node_again.error()));
    }
    if (*node_again == *node) return TakeOver{Taken::Held, stored_copy(again)};
    release();
  }
  return TakeOver{Taken::HeldElsewhere, std::nullopt};
}

BackendResult<void> HeldRun::still_held() const {
  if (lost_ || !node_) return not_held();
  return {};
}

BackendResult<void> HeldRun::save_snapshot(const core::WorkflowSnapshot& snapshot) {
  if (auto held = still_held(); !held) return held;
  no_request_since_save_ = false;
  // Asked before the save, so that whatever the hook does to the run (a
  // control operation it serves stores a pause, say) is seen by the save's
  // reading of the requests.
  const bool give_up = checkpoint_hook_ && checkpoint_hook_();
  auto after = store_.save_held(
      snapshot, persistence::RunHold{holder_.id, *node_, holder_.claim_ttl}, pending_event_);
  pending_event_.reset();
  if (!after) return std::unexpected(std::move(after.error()));
  switch (after->hold) {
    case HoldAfterSave::Kept:
      break;
    case HoldAfterSave::HandedOver:
      node_ = std::string(*snapshot.standing_node());
      {
        std::scoped_lock lock(renew_mu_);
        renewed_ = Renewed{instance_id_, *node_};
      }
      // The new claim expires one lifetime from now; renewing it on the old
      // schedule would push it up to half a lifetime further ahead.
      if (heartbeat_) heartbeat_->restart();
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
  // The hook is asked at every checkpoint (it may have other work to do
  // there), but a stop is acted on only where the run has just moved on to a
  // task yet to run: a save that kept the claim may be followed by the task
  // itself (the deadline is saved just before it runs), which must not run
  // unheld, or be the last task's result, which the next step finalises.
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
  // walk's outputs must not mix with that runner's: check that the claim is
  // still ours first (extending by nothing changes nothing).
  if (auto ours = store_.extend_task_claim(instance_id_, *node_, holder_.id, {}); !ours) {
    if (claim_gone(ours.error())) {
      stop_holding();
      lost_ = true;
      return not_held();
    }
    return std::unexpected(std::move(ours.error()));
  }
  return store_.save_task_result(instance_id, task_id, std::move(output));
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
