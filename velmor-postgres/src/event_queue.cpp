// PostgresBackend's queue of external events: one row per sent payload in
// velmor_workflow_events, consumed oldest first per (instance, signal name),
// or read in place and taken later by a held save.
#include <cstdint>
#include <utility>

#include "velmor/postgres/backend.h"

namespace velmor::postgres {
namespace {

using persistence::BackendResult;

constexpr std::string_view kSendEvent =
    "INSERT INTO velmor_workflow_events (instance_id, signal_name, payload) "
    "VALUES ($1, $2, $3)";

// Picks, locks, deletes and returns the oldest row in one statement. Rows
// that another consumer holds are skipped rather than waited for, so two
// consumers never get the same payload and never block each other.
constexpr std::string_view kConsumeEvent =
    "DELETE FROM velmor_workflow_events "
    "WHERE id = ("
    "SELECT id FROM velmor_workflow_events "
    "WHERE instance_id = $1 AND signal_name = $2 "
    "ORDER BY id ASC "
    "LIMIT 1 "
    "FOR UPDATE SKIP LOCKED"
    ") "
    "RETURNING payload";

// The oldest row of a queue, left in place. Its id names it to save_held,
// which deletes it with the save that records its payload.
constexpr std::string_view kPeekEvent =
    "SELECT id, payload FROM velmor_workflow_events "
    "WHERE instance_id = $1 AND signal_name = $2 "
    "ORDER BY id ASC "
    "LIMIT 1";

}  // namespace

BackendResult<void> PostgresBackend::send_event(std::string_view instance_id,
                                                std::string_view signal_name, core::Bytes payload) {
  auto inserted = pool().execute(
      kSendEvent, {Param::text(instance_id), Param::text(signal_name), Param::bytes(payload)});
  if (!inserted) return std::unexpected(to_backend_error(inserted.error()));
  return {};
}

BackendResult<std::optional<core::Bytes>> PostgresBackend::consume_event(
    std::string_view instance_id, std::string_view signal_name) {
  auto rows = pool().execute(kConsumeEvent, {Param::text(instance_id), Param::text(signal_name)});
  if (!rows) return std::unexpected(to_backend_error(rows.error()));
  if (rows->empty()) return std::nullopt;
  auto payload = rows->row().bytes("payload");
  if (!payload) return std::unexpected(to_backend_error(payload.error()));
  return std::optional<core::Bytes>(std::move(*payload));
}

BackendResult<std::optional<persistence::QueuedEvent>> PostgresBackend::peek_event(
    std::string_view instance_id, std::string_view signal_name) {
  auto rows = pool().execute(kPeekEvent, {Param::text(instance_id), Param::text(signal_name)});
  if (!rows) return std::unexpected(to_backend_error(rows.error()));
  if (rows->empty()) return std::nullopt;
  auto id = rows->row().int64("id");
  if (!id) return std::unexpected(to_backend_error(id.error()));
  auto payload = rows->row().bytes("payload");
  if (!payload) return std::unexpected(to_backend_error(payload.error()));
  return persistence::QueuedEvent{static_cast<std::uint64_t>(*id), std::move(*payload)};
}

}  // namespace velmor::postgres
