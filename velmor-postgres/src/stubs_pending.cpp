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

// --- task_claim_store.cpp ---
persistence::BackendResult<std::vector<core::AvailableTask>> PostgresBackend::find_available_tasks(
    std::string_view, std::size_t) {
  return std::unexpected(not_implemented());
}

}  // namespace velmor::postgres
