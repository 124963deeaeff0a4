// Placeholder bodies for store operations not written yet, so that the library
// links. Whoever implements an operation in its own file (snapshot_store.cpp,
// signal_store.cpp, task_claim_store.cpp) deletes its placeholder here in the
// same commit; delete this file with the last one.

#include "velmor/postgres/backend.h"

namespace velmor::postgres {

namespace {
persistence::BackendError not_implemented() {
  return persistence::BackendError::backend("not implemented");
}
}  // namespace

// --- snapshot_store.cpp ---
persistence::BackendResult<void> PostgresBackend::save_snapshot(const core::WorkflowSnapshot&) {
  return std::unexpected(not_implemented());
}
persistence::BackendResult<void> PostgresBackend::save_task_result(std::string_view,
                                                                   std::string_view, core::Bytes) {
  return std::unexpected(not_implemented());
}
persistence::BackendResult<core::WorkflowSnapshot> PostgresBackend::load_snapshot(
    std::string_view) {
  return std::unexpected(not_implemented());
}

// --- signal_store.cpp ---
persistence::BackendResult<void> PostgresBackend::store_signal(std::string_view, core::SignalKind,
                                                               const core::SignalRequest&) {
  return std::unexpected(not_implemented());
}
persistence::BackendResult<std::optional<core::SignalRequest>> PostgresBackend::get_signal(
    std::string_view, core::SignalKind) {
  return std::unexpected(not_implemented());
}
persistence::BackendResult<void> PostgresBackend::clear_signal(std::string_view, core::SignalKind) {
  return std::unexpected(not_implemented());
}
persistence::BackendResult<void> PostgresBackend::send_event(std::string_view, std::string_view,
                                                             core::Bytes) {
  return std::unexpected(not_implemented());
}
persistence::BackendResult<std::optional<core::Bytes>> PostgresBackend::consume_event(
    std::string_view, std::string_view) {
  return std::unexpected(not_implemented());
}
persistence::BackendResult<bool> PostgresBackend::check_and_cancel(
    std::string_view, std::optional<std::string_view>) {
  return std::unexpected(not_implemented());
}
persistence::BackendResult<bool> PostgresBackend::check_and_pause(std::string_view) {
  return std::unexpected(not_implemented());
}
persistence::BackendResult<core::WorkflowSnapshot> PostgresBackend::unpause(std::string_view) {
  return std::unexpected(not_implemented());
}

// --- task_claim_store.cpp ---
persistence::BackendResult<std::optional<core::TaskClaim>> PostgresBackend::claim_task(
    std::string_view, std::string_view, std::string_view, std::optional<core::Duration>) {
  return std::unexpected(not_implemented());
}
persistence::BackendResult<void> PostgresBackend::release_task_claim(std::string_view,
                                                                     std::string_view,
                                                                     std::string_view) {
  return std::unexpected(not_implemented());
}
persistence::BackendResult<void> PostgresBackend::extend_task_claim(std::string_view,
                                                                    std::string_view,
                                                                    std::string_view,
                                                                    core::Duration) {
  return std::unexpected(not_implemented());
}
persistence::BackendResult<std::vector<core::AvailableTask>> PostgresBackend::find_available_tasks(
    std::string_view, std::size_t) {
  return std::unexpected(not_implemented());
}

}  // namespace velmor::postgres
