/*
 * Forwards each persistence::Backend operation to whichever store the variant holds, in-memory or
 * PostgreSQL, through held(), which resolves the variant to a Backend reference on each call. The
 * constructor checks once that the held pointer is set, so held() can dereference it without a
 * check. No method adds logic of its own: arguments pass through, byte payloads are handed on with
 * std::move, and each result, success or failure, is returned exactly as the held store produced
 * it.
 */
#include "backend_kind.h"

#include <utility>

#include "velmor/core/panic.h"

namespace velmor::py {

using persistence::BackendResult;

BackendKind::BackendKind(Store store) : store_(std::move(store)) {
  // std::visit applies the same check to either alternative, so a null pointer reaches core::panic
  // at construction instead of being dereferenced later by held().
  std::visit(
      [](const auto& held) {
        if (!held) core::panic("BackendKind: no store");
      },
      store_);
}

persistence::Backend& BackendKind::held() const {
  // The visitor must return one type for both alternatives, so its return type is fixed to
  // Backend&; the method can be const because only the shared pointer is const, not the store it
  // points to.
  return std::visit([](const auto& held) -> persistence::Backend& { return *held; }, store_);
}

BackendResult<void> BackendKind::save_snapshot(const core::WorkflowSnapshot& snapshot) {
  return held().save_snapshot(snapshot);
}

BackendResult<void> BackendKind::save_task_result(std::string_view instance_id,
                                                  std::string_view task_id, core::Bytes output) {
  // The output bytes are moved on, so this wrapper makes no copy of its own.
  return held().save_task_result(instance_id, task_id, std::move(output));
}

BackendResult<core::WorkflowSnapshot> BackendKind::load_snapshot(std::string_view instance_id) {
  return held().load_snapshot(instance_id);
}

BackendResult<void> BackendKind::store_signal(std::string_view instance_id, core::SignalKind kind,
                                              const core::SignalRequest& request) {
  return held().store_signal(instance_id, kind, request);
}

BackendResult<std::optional<core::SignalRequest>> BackendKind::get_signal(
    std::string_view instance_id, core::SignalKind kind) {
  return held().get_signal(instance_id, kind);
}

BackendResult<void> BackendKind::clear_signal(std::string_view instance_id, core::SignalKind kind) {
  return held().clear_signal(instance_id, kind);
}

BackendResult<void> BackendKind::send_event(std::string_view instance_id,
                                            std::string_view signal_name, core::Bytes payload) {
  // The payload is moved on, as in save_task_result.
  return held().send_event(instance_id, signal_name, std::move(payload));
}

BackendResult<std::optional<core::Bytes>> BackendKind::consume_event(std::string_view instance_id,
                                                                     std::string_view signal_name) {
  return held().consume_event(instance_id, signal_name);
}

BackendResult<bool> BackendKind::check_and_cancel(
    std::string_view instance_id, std::optional<std::string_view> interrupted_at_task) {
  return held().check_and_cancel(instance_id, interrupted_at_task);
}

BackendResult<bool> BackendKind::check_and_pause(std::string_view instance_id) {
  return held().check_and_pause(instance_id);
}

BackendResult<core::WorkflowSnapshot> BackendKind::unpause(std::string_view instance_id) {
  // The snapshot returned is whatever the held store produced for the unpaused run; this wrapper
  // does not reload or change it.
  return held().unpause(instance_id);
}

BackendResult<std::optional<core::TaskClaim>> BackendKind::claim_task(
    std::string_view instance_id, std::string_view task_id, std::string_view worker_id,
    std::optional<core::Duration> ttl) {
  // The optional ttl is passed as given, std::nullopt included.
  return held().claim_task(instance_id, task_id, worker_id, ttl);
}

BackendResult<void> BackendKind::release_task_claim(std::string_view instance_id,
                                                    std::string_view task_id,
                                                    std::string_view worker_id) {
  return held().release_task_claim(instance_id, task_id, worker_id);
}

BackendResult<void> BackendKind::extend_task_claim(std::string_view instance_id,
                                                   std::string_view task_id,
                                                   std::string_view worker_id,
                                                   core::Duration additional) {
  return held().extend_task_claim(instance_id, task_id, worker_id, additional);
}

BackendResult<std::vector<core::AvailableTask>> BackendKind::find_available_tasks(
    std::string_view worker_id, std::size_t limit,
    std::span<const std::string> definition_hashes) {
  // The span of definition hashes is only viewed; it stays valid because the held store's call
  // returns before this one does.
  return held().find_available_tasks(worker_id, limit, definition_hashes);
}

BackendResult<persistence::AppliedRequest> BackendKind::apply_pending_request(
    std::string_view instance_id, std::optional<std::string_view> interrupted_at_task) {
  return held().apply_pending_request(instance_id, interrupted_at_task);
}

BackendResult<std::optional<persistence::QueuedEvent>> BackendKind::peek_event(
    std::string_view instance_id, std::string_view signal_name) {
  return held().peek_event(instance_id, signal_name);
}

BackendResult<persistence::HeldSave> BackendKind::save_held(
    const core::WorkflowSnapshot& snapshot, const persistence::RunHold& hold,
    std::optional<std::uint64_t> consumed_event) {
  // The optional consumed_event is passed as given; the race test calls this with std::nullopt.
  return held().save_held(snapshot, hold, consumed_event);
}

}  // namespace velmor::py
