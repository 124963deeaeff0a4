#pragma once
// BuilderTask: one step recorded by PyFlowBuilder, with its metadata already
// converted; the build folds the steps into the definition tree.
//
// Immutable once recorded: share freely across threads.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velmor/core/task.h"

namespace velmor::py {

// A fork branch: its (task id, metadata) pairs, in the order given.
using BranchPairs = std::vector<std::pair<std::string, core::TaskMetadata>>;

struct BuilderTask {
  struct Task {
    std::string task_id;
    core::TaskMetadata metadata;
  };
  struct Fork {
    std::vector<BranchPairs> branches;  // at least one, none of them empty
    std::string join_id;
    core::TaskMetadata join_metadata;
  };
  // Durations stay float seconds until the build. They are finite, not below
  // zero and below 2^64 seconds, so the build can always convert them.
  struct Delay {
    std::string delay_id;
    double seconds = 0;
  };
  struct Signal {
    std::string signal_id;
    std::string signal_name;
    std::optional<double> timeout_secs;
  };
  using Step = std::variant<Task, Fork, Delay, Signal>;
};

}  // namespace velmor::py
