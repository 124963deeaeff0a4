// PostgresBackend as a TaskClaimStore: the expiring claims by which one worker
// holds one task of one instance. Claims are keyed by the (instance id, task
// id) pair, the table's primary key; the joined "instance:task" text appears
// only in messages.
//
// Expiry instants are computed on the worker's clock; whether a claim has
// expired is decided by the server's now(), so every worker sharing the
// database agrees on it whatever its own clock says.
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "velmor/core/panic.h"
#include "velmor/persistence/messages.h"
#include "velmor/postgres/backend.h"

namespace velmor::postgres {
namespace {

using persistence::BackendError;
using persistence::BackendResult;
namespace messages = persistence::messages;

// Inserts a claim, or takes over one whose expiry has passed. A live claim
// (no expiry, or one not yet passed) makes the guarded update touch nothing,
// so no row comes back: whoever holds it, the caller included. Concurrent
// claims of one free task serialise on the primary key, and exactly one of
// them gets a row.
constexpr std::string_view kClaim =
    "INSERT INTO velmor_task_claims (instance_id, task_id, worker_id, expires_at) "
    "VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (instance_id, task_id) DO UPDATE "
    "SET worker_id = $3, claimed_at = now(), expires_at = $4 "
    "WHERE velmor_task_claims.expires_at IS NOT NULL AND velmor_task_claims.expires_at < now() "
    "RETURNING instance_id, task_id, worker_id, "
    "EXTRACT(EPOCH FROM claimed_at)::BIGINT AS claimed_epoch, "
    "EXTRACT(EPOCH FROM expires_at)::BIGINT AS expires_epoch";

// The stored expiry as whole seconds and microseconds: integers read the same
// whatever the session's DateStyle and TimeZone, and carry the exact stored
// instant (the microseconds field of EXTRACT counts the seconds with their
// fraction, and an offset never has a fraction of a second).
constexpr std::string_view kLockClaim =
    "SELECT worker_id, "
    "FLOOR(EXTRACT(EPOCH FROM expires_at))::BIGINT AS expires_secs, "
    "EXTRACT(MICROSECONDS FROM expires_at)::BIGINT % 1000000 AS expires_micros "
    "FROM velmor_task_claims WHERE instance_id = $1 AND task_id = $2 FOR UPDATE";

constexpr std::string_view kExtendClaim =
    "UPDATE velmor_task_claims SET expires_at = $1 WHERE instance_id = $2 AND task_id = $3";

constexpr std::string_view kClaimHolder =
    "SELECT worker_id FROM velmor_task_claims WHERE instance_id = $1 AND task_id = $2";

// Tests the holder once more: a claim taken over since it was read survives.
constexpr std::string_view kReleaseClaim =
    "DELETE FROM velmor_task_claims WHERE instance_id = $1 AND task_id = $2 AND worker_id = $3";

std::unexpected<BackendError> failed(const PgError& error) {
  return std::unexpected(to_backend_error(error));
}

BackendError claim_not_found(std::string_view instance_id, std::string_view task_id) {
  return BackendError::not_found(messages::claim_key_text(instance_id, task_id));
}

BackendError owned_by_other(std::string_view holder) {
  return BackendError::backend(messages::claim_owned_by_other(holder));
}

// The schema fixes these columns' types; a value of another form means the
// table is not the one the migrations made.
template <class T>
T schema_value(PgResult<T> value, std::string_view column) {
  if (!value) {
    core::panic("velmor_task_claims column " + std::string(column) +
                " has an unexpected form: " + value.error().message);
  }
  return std::move(*value);
}

// now + ttl, or none: no ttl, a ttl beyond the largest signed 64-bit number of
// milliseconds, or a sum past the date-time range leave the claim without an
// expiry.
std::optional<core::DateTime> claim_expiry(const core::Clock& clock,
                                           std::optional<core::Duration> ttl) {
  if (!ttl) return std::nullopt;
  if (ttl->as_millis() > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return clock.now().checked_add(*ttl);
}

}  // namespace

BackendResult<std::optional<core::TaskClaim>> PostgresBackend::claim_task(
    std::string_view instance_id, std::string_view task_id, std::string_view worker_id,
    std::optional<core::Duration> ttl) {
  auto rows = pool().execute(
      kClaim, {Param::text(instance_id), Param::text(task_id), Param::text(worker_id),
               Param::optional_timestamp(claim_expiry(clock(), ttl))});
  if (!rows) return failed(rows.error());
  if (rows->empty()) return std::nullopt;
  const Row row = rows->row();
  const auto expires = schema_value(row.optional_int64("expires_epoch"), "expires_epoch");
  return core::TaskClaim{
      .instance_id = std::string(row.text("instance_id")),
      .task_id = std::string(row.text("task_id")),
      .worker_id = std::string(row.text("worker_id")),
      .claimed_at =
          static_cast<std::uint64_t>(schema_value(row.int64("claimed_epoch"), "claimed_epoch")),
      .expires_at = expires ? std::optional(static_cast<std::uint64_t>(*expires)) : std::nullopt,
  };
}

// The read and the update run in one transaction under the claim's row lock:
// a claim taken over by another worker between them would otherwise have its
// fresh expiry replaced by one computed from the previous holder's.
BackendResult<void> PostgresBackend::extend_task_claim(std::string_view instance_id,
                                                       std::string_view task_id,
                                                       std::string_view worker_id,
                                                       core::Duration additional) {
  auto tx = pool().begin();
  if (!tx) return failed(tx.error());
  auto rows = tx->execute(kLockClaim, {Param::text(instance_id), Param::text(task_id)});
  if (!rows) return failed(rows.error());
  if (rows->empty()) return std::unexpected(claim_not_found(instance_id, task_id));
  const Row row = rows->row();
  if (row.text("worker_id") != worker_id)
    return std::unexpected(owned_by_other(row.text("worker_id")));
  const auto secs = schema_value(row.optional_int64("expires_secs"), "expires_secs");
  if (!secs) return {};  // a claim without expiry lives until released

  // The base is the stored expiry, not now: each renewal pushes it on by
  // `additional`.
  const auto micros = schema_value(row.optional_int64("expires_micros"), "expires_micros");
  const auto base =
      core::DateTime::from_unix(*secs, static_cast<std::uint32_t>(micros.value_or(0)) * 1000u);
  if (!base)
    return std::unexpected(BackendError::backend(std::string(messages::kInvalidTimestamp)));
  const auto extended = base->checked_add(additional);
  if (!extended)
    return std::unexpected(BackendError::backend(std::string(messages::kTimeOverflow)));

  auto updated = tx->execute(
      kExtendClaim, {Param::timestamp(*extended), Param::text(instance_id), Param::text(task_id)});
  if (!updated) return failed(updated.error());
  if (auto committed = tx->commit(); !committed) return failed(committed.error());
  return {};
}

BackendResult<void> PostgresBackend::release_task_claim(std::string_view instance_id,
                                                        std::string_view task_id,
                                                        std::string_view worker_id) {
  auto rows = pool().execute(kClaimHolder, {Param::text(instance_id), Param::text(task_id)});
  if (!rows) return failed(rows.error());
  if (rows->empty()) return std::unexpected(claim_not_found(instance_id, task_id));
  const std::string holder(rows->row().text("worker_id"));
  if (holder != worker_id) return std::unexpected(owned_by_other(holder));
  auto deleted = pool().execute(
      kReleaseClaim, {Param::text(instance_id), Param::text(task_id), Param::text(worker_id)});
  if (!deleted) return failed(deleted.error());
  return {};
}

}  // namespace velmor::postgres
