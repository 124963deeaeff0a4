#pragma once
// Records a pooled worker's task execution passes between its steps: the
// claim it holds on the task while running it, and what running the task
// gave.
//
// Not thread-safe: one thread at a time (one execution owns them).

#include <memory>
#include <string>
#include <variant>

#include "velmor/core/bytes.h"
#include "velmor/persistence/backend.h"
#include "velmor/runtime/error.h"

namespace velmor::runtime {

// A claim this worker holds on one task. It ends by release, by a quiet
// release, or by being dropped: dropping releases nothing, so the claim stays
// in the store until it expires.
class ActiveTaskClaim {
 public:
  ActiveTaskClaim(std::shared_ptr<persistence::TaskClaimStore> store, std::string instance_id,
                  std::string task_id, std::string worker_id)
      : store_(std::move(store)),
        instance_id_(std::move(instance_id)),
        task_id_(std::move(task_id)),
        worker_id_(std::move(worker_id)) {}

  const std::string& instance_id() const { return instance_id_; }
  const std::string& task_id() const { return task_id_; }
  const std::string& worker_id() const { return worker_id_; }
  persistence::TaskClaimStore& store() const { return *store_; }

  // Deletes the claim from the store.
  [[nodiscard]] RuntimeResult<void> release() &&;
  // The same; a failure is dropped (the claim may already belong to another
  // worker, whose claim then stays).
  void release_quietly() &&;

 private:
  std::shared_ptr<persistence::TaskClaimStore> store_;
  std::string instance_id_;
  std::string task_id_;
  std::string worker_id_;
};

// What running a task gave.
struct TaskOutcome {
  struct Output {
    core::Bytes output;
  };
  // The executor's error, as RuntimeError::Task.
  struct Failed {
    RuntimeError error;
  };
  // The executor threw; the text is the exception's message when it had one.
  struct Panicked {
    std::optional<std::string> payload;
  };
  // The deadline passed before the task returned; RuntimeError::Workflow
  // holding WorkflowError::TaskTimedOut.
  struct TimedOut {
    RuntimeError error;
  };
  std::variant<Output, Failed, Panicked, TimedOut> value;
};

}  // namespace velmor::runtime
