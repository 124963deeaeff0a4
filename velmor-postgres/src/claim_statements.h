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
// Claim times may hold any value of their columns, 'infinity' and
// '-infinity' among them (written by hand or by other tools), and no such
// row may fail a statement that reads it: it would stop every run that
// statement serves, not just its own. An expires_at of 'infinity' never
// passes (like NULL); '-infinity' has passed. A claimed_at that is not a
// finite time (or lies beyond the tokens' range) has no token (NULL), so no
// fence ever matches that claim: it holds its node until it lapses, and
// whoever takes it over then writes a fresh claimed_at.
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
// that nothing is lost to a floating-point epoch on older servers. NULL for
// a claimed_at that is not finite, or so late (past the year 294,000) that
// its microseconds would not fit a BIGINT.
#define VELMOR_CLAIM_TOKEN_OF(at)                                                       \
  "(CASE WHEN isfinite(" at ") AND EXTRACT(EPOCH FROM " at                              \
  ") < 9223372036854 THEN "                                                             \
  "FLOOR(EXTRACT(EPOCH FROM " at "))::BIGINT * 1000000 + EXTRACT(MICROSECONDS FROM " at \
  ")::BIGINT % 1000000 END)"
#define VELMOR_CLAIM_TOKEN VELMOR_CLAIM_TOKEN_OF("claimed_at")

// The clause that holds only for the one claim a holder took, on the claim
// row's columns (`row` names the row with its dot, or is empty), for the
// given instance, node, holder and token.
#define VELMOR_HELD_CLAIM_OF(row, instance, node, holder, token)                                \
  row "instance_id = " instance " AND " row "task_id = " node " AND " row "worker_id = " holder \
      " AND " VELMOR_CLAIM_TOKEN_OF(row "claimed_at") " = " token

// The same with $1 instance, $2 node, $3 holder, $4 token.
#define VELMOR_HELD_CLAIM VELMOR_HELD_CLAIM_OF("", "$1", "$2", "$3", "$4")

// A claim time in whole seconds since the epoch: 0 for any time before it
// (TaskClaim counts unsigned), and `beyond` for 'infinity'.
#define VELMOR_CLAIM_SECS(at, beyond)                                \
  "CASE WHEN " at " <= TIMESTAMPTZ 'epoch' THEN 0 WHEN isfinite(" at \
  ") THEN EXTRACT(EPOCH FROM " at ")::BIGINT ELSE " beyond " END"

// A claim row as TaskClaim is read from it (task_claim_store.cpp): claimed_at
// and expires_at in whole seconds (an expires_at of 'infinity' as none), and
// the token.
#define VELMOR_CLAIMED_SECS VELMOR_CLAIM_SECS("claimed_at", "9223372036854775807")
#define VELMOR_EXPIRES_SECS VELMOR_CLAIM_SECS("expires_at", "NULL")
#define VELMOR_CLAIM_COLUMNS                              \
  "instance_id, task_id, worker_id, " VELMOR_CLAIMED_SECS \
  " AS claimed_epoch, " VELMOR_EXPIRES_SECS " AS expires_epoch, " VELMOR_CLAIM_TOKEN " AS token"

// The claimed_at of a claim that replaces the one claimed at `at`: now, and
// at least a microsecond past the replaced one when that has a token (not
// quite at the end of the tokens' range, so that the new one has one too).
#define VELMOR_NEXT_CLAIMED_AT(at)                                                    \
  "GREATEST(clock_timestamp(), CASE WHEN isfinite(" at ") AND EXTRACT(EPOCH FROM " at \
  ") < 9223372036853 THEN " at " + INTERVAL '1 microsecond' END)"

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
    "claimed_at = " VELMOR_NEXT_CLAIMED_AT("velmor_task_claims.claimed_at") ", "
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

// The claims of one renewal call, as rows: row n of the arrays ($1
// instances, $2 nodes, $3 holders, $4 tokens, $5 lifetimes in microseconds,
// NULL for none) names one claim, at place n.
#define VELMOR_RENEWALS                                                          \
  "unnest($1::TEXT[], $2::TEXT[], $3::TEXT[], $4::BIGINT[], $5::BIGINT[]) "      \
  "WITH ORDINALITY AS r(instance_id, task_id, worker_id, token, lifetime, place)"

// The renewals of one call, as one fenced statement: each claim that is still
// the very claim taken gets its fresh expiry, and its place comes back. A
// claim whose row another transaction holds (its holder's own checkpoint,
// waiting for a lock of its own) is passed by, not waited for: one busy row
// must not hold up the renewals of every other claim.
inline constexpr std::string_view kRenewEach =
    "UPDATE velmor_task_claims c SET expires_at = " VELMOR_EXPIRY("l.lifetime") " "
    "FROM (SELECT h.instance_id, h.task_id, r.lifetime, r.place FROM " VELMOR_RENEWALS " "
    "JOIN velmor_task_claims h ON "
    VELMOR_HELD_CLAIM_OF("h.", "r.instance_id", "r.task_id", "r.worker_id", "r.token")
    " FOR UPDATE OF h SKIP LOCKED) AS l "
    "WHERE c.instance_id = l.instance_id AND c.task_id = l.task_id RETURNING l.place";

// Read after kRenewEach in the same transaction, without waiting for any
// row: the places of the claims that are still the very claims taken, as
// last committed (or just renewed). One passed by as busy is among them.
inline constexpr std::string_view kStillHeld =
    "SELECT r.place FROM " VELMOR_RENEWALS " JOIN velmor_task_claims h ON "
    VELMOR_HELD_CLAIM_OF("h.", "r.instance_id", "r.task_id", "r.worker_id", "r.token");

// The releases of one call, as one fenced statement: each claim that is still
// the very claim taken ($1 instances, $2 nodes, $3 holders, $4 tokens) is
// deleted; one taken over since is left to its holder.
inline constexpr std::string_view kReleaseEach =
    "DELETE FROM velmor_task_claims c USING "
    "unnest($1::TEXT[], $2::TEXT[], $3::TEXT[], $4::BIGINT[]) AS r(instance_id, task_id, "
    "worker_id, token) WHERE "
    VELMOR_HELD_CLAIM_OF("c.", "r.instance_id", "r.task_id", "r.worker_id", "r.token");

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
