#pragma once
// TaskClaim: a worker's expiring hold on one task of one workflow instance,
// which keeps two workers from running the same task at once.
// AvailableTask: one task that a store offers to a worker as ready to run.
// Both are plain records built by the stores.
//
// Immutable: share freely across threads.

#include <cstdint>
#include <optional>
#include <string>

#include "velmor/core/bytes.h"
#include "velmor/core/clock.h"

namespace velmor::core {

struct TaskClaim {
  std::string instance_id;
  std::string task_id;
  // The holder: the id of the worker that claimed the task.
  std::string worker_id;
  // Whole Unix seconds (UTC).
  std::uint64_t claimed_at = 0;
  // Whole Unix seconds (UTC); absent means the claim lives until released.
  std::optional<std::uint64_t> expires_at;
  // The fence of this one claim: a number the store gives no other claim on
  // the same (instance, task) pair, not even one taken later by the same
  // worker id. Whoever took the claim passes the store's fenced writes with
  // it; a second process that uses the same worker id does not.
  std::uint64_t token = 0;

  // True once the current Unix second (rounded down) has reached expires_at:
  // the bound is inclusive. A claim without expiry never expires.
  bool is_expired(const Clock& clock) const;

  friend bool operator==(const TaskClaim&, const TaskClaim&) = default;
};

struct AvailableTask {
  std::string instance_id;
  // The task at which the instance's snapshot stands.
  std::string task_id;
  // The snapshot's definition hash; the worker finds the workflow by it.
  std::string definition_hash;
  // The last completed task's output when any task result is stored, else
  // the initial input.
  Bytes input;

  friend bool operator==(const AvailableTask&, const AvailableTask&) = default;
};

}  // namespace velmor::core
