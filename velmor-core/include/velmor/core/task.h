#pragma once
// Per-task options: the retry policy of a task and the metadata given with a
// task to the flow builder. The definition tree keeps only the timeout and the
// retry policy.
//
// Immutable: share freely across threads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmor/core/duration.h"

namespace velmor::core {

// How a failed task is retried. Fields in declaration order, which is also
// their order in the snapshot document.
struct RetryPolicy {
  std::uint32_t max_retries = 0;
  Duration initial_delay;
  float backoff_multiplier = 1.0f;
  // Bounds each wait after the first; applied only by the in-process executor.
  std::optional<Duration> max_delay;

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

struct TaskMetadata {
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<Duration> timeout;
  std::optional<RetryPolicy> retries;
  std::vector<std::string> tags;
};

}  // namespace velmor::core
