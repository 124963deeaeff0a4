#pragma once
// BackendKind: the binding's choice of store, made from a Python backend
// object. It implements the whole store contract by handing every operation,
// unchanged, to the store it holds, so that the runtime, the durable engine
// and the worker work on it alone. The pause and cancel checks and unpause
// go to the store's own operations too, which apply a request in one step:
// the contract's default bodies load, change and save separately, and a save
// made in between would be overwritten.
//
// Thread-safe: all members may be called concurrently; the held store does
// all the synchronisation. A copy shares the same store.

#include <memory>
#include <variant>

#include "velmor/persistence/backend.h"
#include "velmor/persistence/in_memory.h"
#include "velmor/postgres/backend.h"

namespace velmor::py {

class BackendKind final : public persistence::Backend {
 public:
  using InMemory = std::shared_ptr<persistence::InMemoryBackend>;
  using Postgres = std::shared_ptr<postgres::PostgresBackend>;
  using Store = std::variant<InMemory, Postgres>;

  // Requires: the held pointer is not null.
  explicit BackendKind(Store store);

  const Store& store() const { return store_; }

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

  // TaskClaimStore.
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
  [[nodiscard]] persistence::BackendResult<persistence::AppliedRequest> apply_pending_request(
      std::string_view instance_id, std::optional<std::string_view> interrupted_at_task) override;
  [[nodiscard]] persistence::BackendResult<std::optional<persistence::QueuedEvent>> peek_event(
      std::string_view instance_id, std::string_view signal_name) override;
  [[nodiscard]] persistence::BackendResult<persistence::HeldSave> save_held(
      const core::WorkflowSnapshot& snapshot, const persistence::RunHold& hold,
      std::optional<std::uint64_t> consumed_event) override;

 private:
  persistence::Backend& held() const;

  Store store_;
};

}  // namespace velmor::py
