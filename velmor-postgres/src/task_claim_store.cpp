// PostgresBackend as a TaskClaimStore: the expiring claims by which one worker
// holds one task of one instance. Claims are keyed by the (instance id, task
// id) pair, the table's primary key; the joined "instance:task" text appears
// only in messages.
//
// Expiry instants are computed and judged on the server's clock (now()), so
// every worker sharing the database agrees on them whatever its own clock
// says, except that extend_task_claim moves a stored expiry on by a span.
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
// fraction, and an offset never has a fraction of a second). NULL for an
// expiry that is not finite, which no span moves.
constexpr std::string_view kLockClaim =
    "SELECT worker_id, "
    "CASE WHEN isfinite(expires_at) THEN FLOOR(EXTRACT(EPOCH FROM expires_at))::BIGINT END "
    "AS expires_secs, "
    "CASE WHEN isfinite(expires_at) THEN EXTRACT(MICROSECONDS FROM expires_at)::BIGINT % 1000000 "
    "END AS expires_micros "
    "FROM velmor_task_claims WHERE instance_id = $1 AND task_id = $2 FOR UPDATE";

constexpr std::string_view kExtendClaim =
    "UPDATE velmor_task_claims SET expires_at = $1 WHERE instance_id = $2 AND task_id = $3";

// The live claim on a pair, as claim_of reads it.
constexpr std::string_view kLiveClaim =
    "SELECT " VELMOR_CLAIM_COLUMNS " "
    "FROM velmor_task_claims WHERE instance_id = $1 AND task_id = $2 "
    "AND (expires_at IS NULL OR expires_at >= now())";

// Replaces the very claim $1-$4 with one of $5 lasting $6 microseconds, the
// token at least a microsecond more than the one it replaces.
constexpr std::string_view kTakeOverClaim =
    "UPDATE velmor_task_claims SET worker_id = $5, "
    "claimed_at = " VELMOR_NEXT_CLAIMED_AT("claimed_at") ", "
    "expires_at = " VELMOR_EXPIRY("$6") " WHERE " VELMOR_HELD_CLAIM " "
    "RETURNING " VELMOR_CLAIM_COLUMNS;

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

std::optional<std::int64_t> lifetime_micros(std::optional<core::Duration> ttl) {
  // About 250,000 years: now() plus anything shorter stays well inside the
  // server's range of time stamps for tens of thousands of years.
  constexpr std::uint64_t kLongestSecs = 7'889'400'000'000;
  if (!ttl || ttl->secs >= kLongestSecs) return std::nullopt;
  return static_cast<std::int64_t>(ttl->secs) * 1'000'000 + ttl->nanos / 1000;
}

}  // namespace claim_statements

namespace {

// A claim row as claim_task's upsert, live_claim and take_over_claim return
// it. A claim whose claimed_at has no token (claim_statements.h) is given
// token 0: a fenced write with it never matches that claim, whose token
// reads as NULL, so whoever got it that way can report the claim held but
// never write under it or take it over.
BackendResult<core::TaskClaim> claim_of(const Row& row) {
  auto claimed = row.int64("claimed_epoch");
  if (!claimed) return failed(claimed.error());
  auto expires = row.optional_int64("expires_epoch");
  if (!expires) return failed(expires.error());
  auto token = row.optional_int64("token");
  if (!token) return failed(token.error());
  return core::TaskClaim{
      .instance_id = std::string(row.text("instance_id")),
      .task_id = std::string(row.text("task_id")),
      .worker_id = std::string(row.text("worker_id")),
      .claimed_at = static_cast<std::uint64_t>(*claimed),
      .expires_at = *expires ? std::optional(static_cast<std::uint64_t>(**expires)) : std::nullopt,
      .token = static_cast<std::uint64_t>(token->value_or(0)),
  };
}

}  // namespace

BackendResult<std::optional<core::TaskClaim>> PostgresBackend::claim_task(
    std::string_view instance_id, std::string_view task_id, std::string_view worker_id,
    std::optional<core::Duration> ttl) {
  const Statement claim = claim_statements::claim(instance_id, task_id, worker_id, ttl);
  auto rows = pool().execute(claim.sql, claim.params);
  if (!rows) return failed(rows.error());
  if (rows->empty()) return std::nullopt;
  return claim_of(rows->row());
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
  // A claim without expiry lives until released; one that expires at
  // 'infinity' or '-infinity' stays as it is however far it is moved.
  if (!*secs) return {};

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


BackendResult<bool> PostgresBackend::renew_claim(const persistence::HeldClaim& claim,
                                                 std::optional<core::Duration> ttl) {
  const Statement renew = claim_statements::renew_held(claim, ttl);
  auto rows = pool().execute(renew.sql, renew.params);
  if (!rows) return failed(rows.error());
  return !rows->empty();
}

BackendResult<bool> PostgresBackend::release_claim(const persistence::HeldClaim& claim) {
  const Statement release = claim_statements::release_held(claim);
  auto deleted = pool().execute(release.sql, release.params);
  if (!deleted) return failed(deleted.error());
  return deleted->affected_rows() > 0;
}

BackendResult<std::optional<core::TaskClaim>> PostgresBackend::live_claim(
    std::string_view instance_id, std::string_view node) {
  auto rows = pool().execute(kLiveClaim, {Param::text(instance_id), Param::text(node)});
  if (!rows) return failed(rows.error());
  if (rows->empty()) return std::nullopt;
  auto claim = claim_of(rows->row());
  if (!claim) return std::unexpected(std::move(claim.error()));
  return std::move(*claim);
}

BackendResult<std::optional<core::TaskClaim>> PostgresBackend::take_over_claim(
    const core::TaskClaim& gone, std::string_view worker_id, std::optional<core::Duration> ttl) {
  Params params = claim_statements::held({gone.instance_id, gone.task_id, gone.worker_id,
                                          gone.token});
  params.push_back(Param::text(worker_id));
  params.push_back(claim_statements::lifetime(ttl));
  auto rows = pool().execute(kTakeOverClaim, params);
  if (!rows) return failed(rows.error());
  if (rows->empty()) return std::nullopt;
  auto claim = claim_of(rows->row());
  if (!claim) return std::unexpected(std::move(claim.error()));
  return std::move(*claim);
}

}  // namespace velmor::postgres
