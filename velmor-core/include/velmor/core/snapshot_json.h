#pragma once
// The snapshot document: the compact UTF-8 JSON text of a whole
// WorkflowSnapshot, as the PostgreSQL store keeps it for every instance and
// every history entry.
//
// The writer produces one canonical text: members in declaration order, no
// whitespace, externally tagged states and positions (the position NotStarted
// as the bare string "NotStarted"), byte buffers as arrays of numbers,
// durations as {"secs":S,"nanos":N}, date-times as RFC 3339 text ending in Z,
// and the top-level initial_input, task_deadline and task_retries left out
// when there is nothing to write. Inside records an absent value is null.
//
// The reader accepts that text and looser variants of it: whitespace between
// tokens, members in any order, unknown members (skipped), records given as
// arrays of their field values, the policy member max_attempts for
// max_retries, byte buffers given as strings, {"NotStarted":null}, lenient
// RFC 3339 with any offset, and nanoseconds of a second or more in a
// duration. Every refusal is a message followed by " at line L column C".
//
// Thread-safe: all functions may be called concurrently.

#include <expected>
#include <string>
#include <string_view>

#include "velmor/core/bytes.h"
#include "velmor/core/snapshot.h"

namespace velmor::core {

// WorkflowSnapshot::to_json and WorkflowSnapshot::from_json are these two.

// Writes the document. Never fails.
//
// A back-off multiplier that is not a finite number has no JSON number. It
// is written as the finite value that retries treat alike (an infinity as the
// largest float of its sign, not-a-number as 0.0: the computed delays are the
// same), so that the document stays readable; writing null there would leave
// the instance's stored snapshot unreadable for good.
Bytes snapshot_to_json(const WorkflowSnapshot& snapshot);

// Reads a whole document. The error is the refusal's message, ending in
// " at line L column C"; nothing of a partly read snapshot is returned.
std::expected<WorkflowSnapshot, std::string> snapshot_from_json(std::string_view document);

}  // namespace velmor::core
