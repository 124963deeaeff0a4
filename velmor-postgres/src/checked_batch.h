#pragma once
// The checks of a transaction sent whole in one round trip (held saves and
// the task search's settlings). No answer can steer the statements after it,
// so each check is a statement that fails when its test fails: a division by
// the number of rows that pass it. The failure skips every later statement
// and the server rolls the transaction back; the failing statement's place
// and code tell a check's refusal from a database failure.
//
// Immutable: share freely across threads (constants and plain functions).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmor/postgres/connection.h"
#include "velmor/postgres/error.h"

namespace velmor::postgres::checked_batch {

// The SQLSTATE of a check's deliberate failure (division by zero).
inline constexpr std::string_view kRefusalCode = "22012";

// Fails unless the event is still queued; takes it otherwise.
inline constexpr std::string_view kTakeEvent =
    "WITH taken AS ("
    "DELETE FROM velmor_workflow_events WHERE id = $1 AND instance_id = $2 RETURNING 1) "
    "SELECT 1 / (SELECT count(*) FROM taken) AS taken";

inline Statement take_event(std::uint64_t token, std::string_view instance_id) {
  return {kTakeEvent, {Param::int64(static_cast<std::int64_t>(token)), Param::text(instance_id)}};
}

// Whether the error is a check's refusal rather than a database failure.
inline bool is_refusal(const PgError& error) {
  return error.kind == PgError::Kind::Server && error.sqlstate == kRefusalCode;
}

// Whether the batch was refused by its check at `statement`.
inline bool refused_at(const BatchError& failure, std::size_t statement) {
  return failure.statement == statement && is_refusal(failure.error);
}

}  // namespace velmor::postgres::checked_batch
