#pragma once
// Internal pieces of the in-process walk, exposed for its tests.

#include <optional>

#include "velmor/core/duration.h"
#include "velmor/core/task.h"

namespace velmor::runtime::executors {

// A span of float seconds as a Duration, rounded to the nearest nanosecond
// (ties to even); below 2^-31 s (negative zero included) it is zero. Nothing
// for a negative, not-a-number, infinite or too large (2^64 s) value.
std::optional<core::Duration> duration_from_secs_f32(float seconds);

// The wait of the in-process walk before its next retry: initial_delay first
// (not bounded by max_delay), then the previous wait times the multiplier in
// single precision, bounded by max_delay when the policy has one. Nothing when
// the product has no meaningful wait (negative, not a number, infinite or
// huge) and there is no max_delay to fall back on: the task is then not
// retried, rather than sleeping for an unbounded time.
std::optional<core::Duration> next_sync_retry_wait(std::optional<core::Duration> previous,
                                                   const core::RetryPolicy& policy);

}  // namespace velmor::runtime::executors
