#pragma once
// The claim statements that more than one operation sends: claim_task's
// upsert, which held saves also send inside their own transactions, the
// fenced ones by which a holder keeps, checks and gives up its claim, and
// the bits of SQL they share.
//
// Time: every expiry is the server's now() plus the lifetime, computed in
// the statement, and expiry is judged by the server's now(): the clients'
// clocks never enter into it. A claim's fence token is its claimed_at in
// whole microseconds since the epoch, as the server wrote it; a claim takes
// clock_timestamp(), and one taken over in place at least a microsecond more
// than the claim it replaces, so two claims on one pair never share a token.
//
// Immutable: share freely across threads (constants and plain functions).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/core/duration.h"
#include "velmor/persistence/backend.h"
#include "velmor/postgres/connection.h"

namespace velmor::postgres::claim_statements {

// claimed_at as the fence token: whole microseconds, read as integers so
// that nothing is lost to a floating-point epoch on older servers.
#define VELMOR_CLAIM_TOKEN                                    \
  "(FLOOR(EXTRACT(EPOCH FROM claimed_at))::BIGINT * 1000000 + " \
  "EXTRACT(MICROSECONDS FROM claimed_at)::BIGINT % 1000000)"

// The clause that holds only for the one claim a holder took: $1 instance,
// $2 node, $3 holder, $4 token.
#define VELMOR_HELD_CLAIM                                                    \
  "instance_id = $1 AND task_id = $2 AND worker_id = $3 AND " VELMOR_CLAIM_TOKEN \
  " = $4"

// A claim row as TaskClaim is read from it (task_claim_store.cpp): claimed_at
// and expires_at in whole seconds, and the token.
#define VELMOR_CLAIM_COLUMNS                                   \
  "instance_id, task_id, worker_id, "                          \
  "EXTRACT(EPOCH FROM claimed_at)::BIGINT AS claimed_epoch, "  \
  "EXTRACT(EPOCH FROM expires_at)::BIGINT AS expires_epoch, " VELMOR_CLAIM_TOKEN " AS token"

// now() plus a lifetime of $n microseconds; NULL (no expiry) without one.
#define VELMOR_EXPIRY(n) "now() + " n "::BIGINT * INTERVAL '1 microsecond'"

// Inserts a claim, or takes over one whose expiry has passed. A live claim
// (no expiry, or one not yet passed) makes the guarded update touch nothing,
// so no row comes back: whoever holds it, the caller included. Concurrent
// claims of one free task serialise on the primary key, and exactly one of
// them gets a row. $4: the lifetime in microseconds.
inline constexpr std::string_view kClaim =
    "INSERT INTO velmor_task_claims (instance_id, task_id, worker_id, claimed_at, expires_at) "
    "VALUES ($1, $2, $3, clock_timestamp(), " VELMOR_EXPIRY("$4") ") "
    "ON CONFLICT (instance_id, task_id) DO UPDATE "
    "SET worker_id = $3, "
    "claimed_at = GREATEST(clock_timestamp(), "
    "velmor_task_claims.claimed_at + INTERVAL '1 microsecond'), "
    "expires_at = " VELMOR_EXPIRY("$4") " "
    "WHERE velmor_task_claims.expires_at IS NOT NULL AND velmor_task_claims.expires_at < now() "
    "RETURNING " VELMOR_CLAIM_COLUMNS;

// Deletes the claim only while `worker_id` holds it: a claim taken over by
// another worker survives.
inline constexpr std::string_view kRelease =
    "DELETE FROM velmor_task_claims WHERE instance_id = $1 AND task_id = $2 AND worker_id = $3";

// The holder's own release: only the very claim it took.
inline constexpr std::string_view kReleaseHeld =
    "DELETE FROM velmor_task_claims WHERE " VELMOR_HELD_CLAIM;

// The holder's renewal: a fresh expiry, $5 microseconds from the server's
// now, on the very claim it took. A row back: renewed.
inline constexpr std::string_view kRenewHeld =
    "UPDATE velmor_task_claims SET expires_at = " VELMOR_EXPIRY("$5") " WHERE " VELMOR_HELD_CLAIM
    " RETURNING 1";

// The lifetime handed to the server in microseconds; none for no lifetime,
// and for one so long that now() plus it could leave the server's range of
// time stamps (a few hundred thousand years): such a claim never expires.
std::optional<std::int64_t> lifetime_micros(std::optional<core::Duration> ttl);

inline Param lifetime(std::optional<core::Duration> ttl) {
  const auto micros = lifetime_micros(ttl);
  return micros ? Param::int64(*micros) : Param::null(PgType::Int8);
}

inline Params held(const persistence::HeldClaim& claim) {
  return {Param::text(claim.instance_id), Param::text(claim.node), Param::text(claim.worker_id),
          Param::int64(static_cast<std::int64_t>(claim.token))};
}

inline Statement claim(std::string_view instance_id, std::string_view task_id,
                       std::string_view worker_id, std::optional<core::Duration> ttl) {
  return {kClaim,
          {Param::text(instance_id), Param::text(task_id), Param::text(worker_id), lifetime(ttl)}};
}

inline Statement release(std::string_view instance_id, std::string_view task_id,
                         std::string_view worker_id) {
  return {kRelease, {Param::text(instance_id), Param::text(task_id), Param::text(worker_id)}};
}

inline Statement release_held(const persistence::HeldClaim& claim) {
  return {kReleaseHeld, held(claim)};
}

inline Statement renew_held(const persistence::HeldClaim& claim,
                            std::optional<core::Duration> ttl) {
  Params params = held(claim);
  params.push_back(lifetime(ttl));
  return {kRenewHeld, std::move(params)};
}

}  // namespace velmor::postgres::claim_statements
