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

#include "claim_statements.h"
#include "helpers.h"
#include "velmor/persistence/messages.h"
#include "velmor/postgres/backend.h"

namespace velmor::postgres {
namespace {

using persistence::BackendError;
using persistence::BackendResult;
namespace messages = persistence::messages;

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


BackendError claim_not_found(std::string_view instance_id, std::string_view task_id) {
  return BackendError::not_found(messages::claim_key_text(instance_id, task_id));
}

BackendError owned_by_other(std::string_view holder) {
  return BackendError::backend(messages::claim_owned_by_other(holder));
}

}  // namespace

namespace claim_statements {

std::optional<core::DateTime> expiry(const core::Clock& clock, std::optional<core::Duration> ttl) {
  if (!ttl) return std::nullopt;
  if (ttl->as_millis() > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return clock.now().checked_add(*ttl);
}

}  // namespace claim_statements

BackendResult<std::optional<core::TaskClaim>> PostgresBackend::claim_task(
    std::string_view instance_id, std::string_view task_id, std::string_view worker_id,
    std::optional<core::Duration> ttl) {
  const Statement claim = claim_statements::claim(instance_id, task_id, worker_id,
                                                  claim_statements::expiry(clock(), ttl));
  auto rows = pool().execute(claim.sql, claim.params);
  if (!rows) return failed(rows.error());
  if (rows->empty()) return std::nullopt;
  const Row row = rows->row();
  auto claimed = row.int64("claimed_epoch");
  if (!claimed) return failed(claimed.error());
  auto expires = row.optional_int64("expires_epoch");
  if (!expires) return failed(expires.error());
  return core::TaskClaim{
      .instance_id = std::string(row.text("instance_id")),
      .task_id = std::string(row.text("task_id")),
      .worker_id = std::string(row.text("worker_id")),
      .claimed_at = static_cast<std::uint64_t>(*claimed),
      .expires_at = *expires ? std::optional(static_cast<std::uint64_t>(**expires)) : std::nullopt,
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
  if (row.text("worker_id") != worker_id) {
    return std::unexpected(owned_by_other(row.text("worker_id")));
  }
  auto secs = row.optional_int64("expires_secs");
  if (!secs) return failed(secs.error());
  if (!*secs) return {};  // a claim without expiry lives until released

  // The base is the stored expiry, not now: each renewal pushes it on by
  // `additional`.
  auto micros = row.optional_int64("expires_micros");
  if (!micros) return failed(micros.error());
  const auto base = core::DateTime::from_unix(
      **secs, static_cast<std::uint32_t>(micros->value_or(0)) * 1000u);
  if (!base) {
    return std::unexpected(BackendError::backend(std::string(messages::kInvalidTimestamp)));
  }
  const auto extended = base->checked_add(additional);
  if (!extended) {
    return std::unexpected(BackendError::backend(std::string(messages::kTimeOverflow)));
  }

  std::vector<Statement> update;
  update.push_back(
      {kExtendClaim, {Param::timestamp(*extended), Param::text(instance_id), Param::text(task_id)}});
  if (auto committed = tx->commit_with(std::move(update)); !committed) {
    return failed(committed.error().error);
  }
  return {};
}

// The holder's delete comes first: it is the whole release in the usual case.
// Only when it deletes nothing is the claim looked up, to say why.
BackendResult<void> PostgresBackend::release_task_claim(std::string_view instance_id,
                                                        std::string_view task_id,
                                                        std::string_view worker_id) {
  const Statement release = claim_statements::release(instance_id, task_id, worker_id);
  auto deleted = pool().execute(release.sql, release.params);
  if (!deleted) return failed(deleted.error());
  if (deleted->affected_rows() > 0) return {};
  auto rows = pool().execute(kClaimHolder, {Param::text(instance_id), Param::text(task_id)});
  if (!rows) return failed(rows.error());
  if (rows->empty()) return std::unexpected(claim_not_found(instance_id, task_id));
  const std::string_view holder = rows->row().text("worker_id");
  // A claim taken over since the delete is another's; one that reappeared
  // for this worker was claimed anew and stays.
  if (holder != worker_id) return std::unexpected(owned_by_other(holder));
  return {};
}

}  // namespace velmor::postgres
