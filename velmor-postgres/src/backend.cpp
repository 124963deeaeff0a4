#include "velmor/postgres/backend.h"

#include "messages.h"
#include "renewal_session.h"
#include "server_version.h"
#include "velmor/persistence/serialization/json.h"
#include "velmor/postgres/error.h"
#include "velmor/postgres/migrations.h"

namespace velmor::postgres {

using persistence::BackendError;
using persistence::BackendResult;

BackendResult<std::shared_ptr<PostgresBackend>> PostgresBackend::connect(std::string_view url) {
  return connect(url, PoolOptions{}, core::Clock::system());
}

BackendResult<std::shared_ptr<PostgresBackend>> PostgresBackend::connect(std::string_view url,
                                                                         const PoolOptions& options,
                                                                         const core::Clock& clock) {
  auto pool = Pool::open(url, options);
  if (!pool) return std::unexpected(to_backend_error(pool.error()));
  // On failure the pool goes out of scope here, closing what it opened.
  if (auto checked = init(**pool); !checked) return std::unexpected(std::move(checked.error()));
  return std::shared_ptr<PostgresBackend>(
      new PostgresBackend(std::move(*pool), clock, std::string(url)));
}

PostgresBackend::PostgresBackend(std::shared_ptr<Pool> pool, const core::Clock& clock,
                                 std::string url)
    : pool_(std::move(pool)),
      clock_(&clock),
      renewals_(
          std::make_unique<RenewalSession>(std::move(url), pool_->options().unanswered_timeout)) {}

PostgresBackend::~PostgresBackend() = default;

BackendResult<void> PostgresBackend::init(Pool& pool) {
  auto version = pool.fetch_one("SHOW server_version_num");
  if (!version) return std::unexpected(to_backend_error(version.error()));
  if (auto supported = check_server_version(version->row().text("server_version_num"));
      !supported) {
    return supported;
  }
  if (auto migrated = migrations::run(pool); !migrated) {
    return std::unexpected(BackendError::backend("migration failed: " + migrated.error().message));
  }
  return {};
}

namespace {

// The server's bound on one allocation (MaxAllocSize), which bounds a message
// it reads and the text of a value it sends back.
constexpr std::size_t kServerAllocLimit = (std::size_t{1} << 30) - 1;

// The longest document's text (a prefix of two characters, two digits a
// byte, the string's end) fits with room to spare, and so does a write that
// sends the document and, besides it, parameters no longer than it.
static_assert(2 * PostgresBackend::kCheckpointLimit + 3 < kServerAllocLimit - (1 << 20));

// The node whose output `snapshot` records, as encode names it in a refusal.
std::optional<std::string_view> recorded_step(const core::WorkflowSnapshot& snapshot,
                                              std::optional<std::string_view> step) {
  using State = core::WorkflowSnapshotState;
  if (step) {
    // A save at a task that failed (its retry recorded) holds no output of it.
    if (snapshot.state.is<State::Completed>() || snapshot.get_task_result(*step)) return step;
    return std::nullopt;
  }
  const std::optional<std::string>* last = nullptr;
  if (const auto* running = snapshot.state.get_if<State::InProgress>()) {
    last = &running->last_completed_task_id;
  } else if (const auto* paused = snapshot.state.get_if<State::Paused>()) {
    last = &paused->last_completed_task_id;
  }
  if (last == nullptr || !*last) return std::nullopt;
  return std::string_view(**last);
}

}  // namespace

BackendResult<core::Bytes> PostgresBackend::encode(const core::WorkflowSnapshot& snapshot,
                                                   std::optional<std::string_view> step) const {
  auto document = persistence::serialization::json::JsonCodec::encode(snapshot);
  if (document && document->size() > checkpoint_limit_) {
    return std::unexpected(BackendError::refused_checkpoint(messages::checkpoint_too_large(
        document->size(), checkpoint_limit_, recorded_step(snapshot, step))));
  }
  return document;
}

BackendResult<core::WorkflowSnapshot> PostgresBackend::decode(std::string_view document) {
  return persistence::serialization::json::JsonCodec::decode(document);
}

}  // namespace velmor::postgres
