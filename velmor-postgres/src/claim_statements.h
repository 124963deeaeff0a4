#pragma once
// The claim statements that more than one operation sends: claim_task's
// upsert, which held saves and the task search's settlings also send inside
// their own transactions, and the holder's release.
//
// Immutable: share freely across threads (constants and plain functions).

#include <optional>
#include <string_view>

#include "velmor/core/clock.h"
#include "velmor/core/date_time.h"
#include "velmor/core/duration.h"
#include "velmor/postgres/connection.h"

namespace velmor::postgres::claim_statements {

// Inserts a claim, or takes over one whose expiry has passed. A live claim
// (no expiry, or one not yet passed) makes the guarded update touch nothing,
// so no row comes back: whoever holds it, the caller included. Concurrent
// claims of one free task serialise on the primary key, and exactly one of
// them gets a row.
inline constexpr std::string_view kClaim =
    "INSERT INTO velmor_task_claims (instance_id, task_id, worker_id, expires_at) "
    "VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (instance_id, task_id) DO UPDATE "
    "SET worker_id = $3, claimed_at = now(), expires_at = $4 "
    "WHERE velmor_task_claims.expires_at IS NOT NULL AND velmor_task_claims.expires_at < now() "
    "RETURNING instance_id, task_id, worker_id, "
    "EXTRACT(EPOCH FROM claimed_at)::BIGINT AS claimed_epoch, "
    "EXTRACT(EPOCH FROM expires_at)::BIGINT AS expires_epoch";

// Deletes the claim only while `worker_id` holds it: a claim taken over by
// another worker survives.
inline constexpr std::string_view kRelease =
    "DELETE FROM velmor_task_claims WHERE instance_id = $1 AND task_id = $2 AND worker_id = $3";

// now + ttl on the worker's clock, or none: no ttl, a ttl beyond the largest
// signed 64-bit number of milliseconds, or a sum past the date-time range
// leave the claim without an expiry.
std::optional<core::DateTime> expiry(const core::Clock& clock, std::optional<core::Duration> ttl);

inline Statement claim(std::string_view instance_id, std::string_view task_id,
                       std::string_view worker_id, std::optional<core::DateTime> expires_at) {
  return {kClaim,
          {Param::text(instance_id), Param::text(task_id), Param::text(worker_id),
           Param::optional_timestamp(expires_at)}};
}

inline Statement release(std::string_view instance_id, std::string_view task_id,
                         std::string_view worker_id) {
  return {kRelease, {Param::text(instance_id), Param::text(task_id), Param::text(worker_id)}};
}

}  // namespace velmor::postgres::claim_statements
