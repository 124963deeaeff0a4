#pragma once
// PostgresBackend: the store that keeps workflow state in a PostgreSQL
// database. It exists only as the result of connect(), which opens a
// connection pool, refuses servers older than version 13 and brings the
// schema up to date with the embedded migrations. Snapshots are stored whole
// as their JSON document (JsonCodec), with derived columns for SQL.
//
// Thread-safe: all members may be called concurrently; at most
// max_connections statements or transactions run at once on the pool, and
// one claim renewal besides on a session of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/core/bytes.h"
#include "velmor/core/clock.h"
#include "velmor/core/snapshot.h"
#include "velmor/persistence/backend.h"
#include "velmor/postgres/pool.h"

namespace velmor::postgres {

class RenewalSession;

class PostgresBackend final : public persistence::Backend {
 public:
  // Opens the pool from the URL (libpq's syntax; the PG* environment
  // variables fill what it leaves out), checks the server version and runs the
  // migrations. Every failure is a Backend error; a failed connect closes
  // every connection it opened.
  [[nodiscard]] static persistence::BackendResult<std::shared_ptr<PostgresBackend>> connect(
      std::string_view url);
  // Requires: `clock` outlives the store. It stamps snapshot changes and
  // decides which delays and retries are due; claim times are the server's.
  [[nodiscard]] static persistence::BackendResult<std::shared_ptr<PostgresBackend>> connect(
      std::string_view url, const PoolOptions& options, const core::Clock& clock);

  ~PostgresBackend() override;

  // The longest snapshot document the store writes. The server takes a
  // value of nearly 1 GiB (one allocation, a protocol message and a row are
  // each bounded by 2^30 - 1 bytes), but it hands a BYTEA back in text form,
  // two hex digits a byte, built in one such allocation: a document of more
  // than 536,870,910 bytes could be stored and never read back, which would
  // strand its run. The round figure below that leaves room for the columns
  // read in the same row, and keeps a write whose other parameters repeat
  // parts of the document (its ids, a failure's text) under the bound on a
  // message.
  static constexpr std::size_t kCheckpointLimit = 500'000'000;

  // The snapshot's document (JsonCodec) as every write of a snapshot sends
  // it, failures as Serialization errors: a snapshot that does not encode,
  // and a document longer than kCheckpointLimit, refused before anything is
  // sent (sent, it would cost the session, or be stored for good and never
  // read back), marked BackendError::checkpoint_too_large. Of the same kind
  // as a document that does not encode, a write that cannot be made fails no
  // task search; the mark tells a runner, and the search's settling of a
  // parked run, that the run ends failed on it, as any later try would be
  // refused the same.
  //
  // The refusal names the node whose output the checkpoint records, so that
  // a user can tell which task (or which signal's payload) made it too
  // large: `step`, the node the write is made at (a held node, a branch
  // whose result is recorded, a parked node being settled), when the
  // snapshot holds an output of it or has completed with it; without one,
  // the node whose output the snapshot recorded last.
  [[nodiscard]] persistence::BackendResult<core::Bytes> encode(
      const core::WorkflowSnapshot& snapshot,
      std::optional<std::string_view> step = std::nullopt) const;
  [[nodiscard]] static persistence::BackendResult<core::WorkflowSnapshot> decode(
      std::string_view document);

  // SnapshotStore (snapshot_store.cpp).
  [[nodiscard]] persistence::BackendResult<void> save_snapshot(
      const core::WorkflowSnapshot& snapshot) override;
  [[nodiscard]] persistence::BackendResult<void> save_task_result(std::string_view instance_id,
                                                                  std::string_view task_id,
                                                                  core::Bytes output) override;
  [[nodiscard]] persistence::BackendResult<core::WorkflowSnapshot> load_snapshot(
      std::string_view instance_id) override;

  // SignalStore (signal_store.cpp). The checks and unpause are each one
  // transaction under the request and snapshot row locks.
  [[nodiscard]] persistence::BackendResult<void> store_signal(
      std::string_view instance_id, core::SignalKind kind,
      const core::SignalRequest& request) override;
  [[nodiscard]] persistence::BackendResult<std::optional<core::SignalRequest>> get_signal(
      std::string_view instance_id, core::SignalKind kind) override;
  [[nodiscard]] persistence::BackendResult<void> clear_signal(std::string_view instance_id,
                                                              core::SignalKind kind) override;
  // A payload longer than kCheckpointLimit could never be recorded by the
  // checkpoint of the wait that takes it (sent, a large one would cost the
  // session, or be queued for good and never read back): it is refused
  // before anything is sent, as a Backend error naming both sizes.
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
  // One unlocked read when nothing is pending; the checks above otherwise.
  [[nodiscard]] persistence::BackendResult<persistence::AppliedRequest> apply_pending_request(
      std::string_view instance_id, std::optional<std::string_view> interrupted_at_task) override;
  // The token is the event row's id (event_queue.cpp).
  [[nodiscard]] persistence::BackendResult<std::optional<persistence::QueuedEvent>> peek_event(
      std::string_view instance_id, std::string_view signal_name) override;

  // TaskClaimStore (task_claim_store.cpp).
  [[nodiscard]] persistence::BackendResult<std::optional<core::TaskClaim>> claim_task(
      std::string_view instance_id, std::string_view task_id, std::string_view worker_id,
      std::optional<core::Duration> ttl) override;
  [[nodiscard]] persistence::BackendResult<void> release_task_claim(
      std::string_view instance_id, std::string_view task_id, std::string_view worker_id) override;
  [[nodiscard]] persistence::BackendResult<void> extend_task_claim(
      std::string_view instance_id, std::string_view task_id, std::string_view worker_id,
      core::Duration additional) override;
  [[nodiscard]] persistence::BackendResult<std::vector<core::AvailableTask>> find_available_tasks(
      std::string_view worker_id, std::size_t limit,
      std::span<const std::string> definition_hashes) override;

  // One transaction in one round trip (held_save.cpp).
  [[nodiscard]] persistence::BackendResult<persistence::HeldSave> save_held(
      const core::WorkflowSnapshot& snapshot, const persistence::RunHold& hold,
      std::optional<std::uint64_t> consumed_event) override;
  // One statement each (task_claim_store.cpp); the branch result one
  // transaction under the claim's and the snapshot's row locks
  // (snapshot_store.cpp).
  [[nodiscard]] persistence::BackendResult<bool> renew_claim(
      const persistence::HeldClaim& claim, std::optional<core::Duration> ttl) override;
  [[nodiscard]] persistence::BackendResult<bool> release_claim(
      const persistence::HeldClaim& claim) override;
  // One statement in one round trip on the store's renewal session, never on
  // the pool, and never counted in the pool's counts (renewal_session.h).
  [[nodiscard]] persistence::BackendResult<std::vector<persistence::RenewalOutcome>> renew_claims(
      std::span<const persistence::ClaimRenewal> renewals,
      std::chrono::steady_clock::time_point deadline) override;
  // The same path as renew_claims.
  [[nodiscard]] persistence::BackendResult<void> release_claims(
      std::span<const persistence::HeldClaim> claims,
      std::chrono::steady_clock::time_point deadline) override;

  // The pool's sessions and the renewal session (Pool::close_sessions).
  void close_sessions() override;
  [[nodiscard]] persistence::BackendResult<bool> save_branch_result(
      const persistence::HeldClaim& claim, std::string_view task_id, core::Bytes output) override;
  [[nodiscard]] persistence::BackendResult<std::optional<core::TaskClaim>> live_claim(
      std::string_view instance_id, std::string_view node) override;
  [[nodiscard]] persistence::BackendResult<std::optional<core::TaskClaim>> take_over_claim(
      const core::TaskClaim& gone, std::string_view worker_id,
      std::optional<core::Duration> ttl) override;

  // Every statement and transaction of the store runs on this pool, but for
  // the claim renewals of renew_claims and the late releases of
  // release_claims.
  Pool& pool() const { return *pool_; }
  const core::Clock& clock() const { return *clock_; }

 private:
  friend class PostgresBackendTestAccess;

  // `url` is the pool's: the renewal session is opened from it.
  PostgresBackend(std::shared_ptr<Pool> pool, const core::Clock& clock, std::string url);
  // The start-up checks on an open pool: server version, then migrations.
  [[nodiscard]] static persistence::BackendResult<void> init(Pool& pool);

  std::shared_ptr<Pool> pool_;
  const core::Clock* clock_;
  std::unique_ptr<RenewalSession> renewals_;
  // kCheckpointLimit; tests lower it (backend_internal.h) before the store
  // is shared.
  std::size_t checkpoint_limit_ = kCheckpointLimit;
};

}  // namespace velmor::postgres
