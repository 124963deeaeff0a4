#pragma once
// TaskRegistry: task id → (metadata, callable). The worker is handed one,
// always empty from the binding; nothing in the engine reads it.
//
// Not thread-safe: one thread at a time (share it read-only once filled).

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "velmor/core/task.h"
#include "velmor/core/workflow.h"

namespace velmor::core {

class TaskRegistry {
 public:
  using Entry = std::pair<TaskMetadata, TaskFunc>;

  // A later registration under the same id replaces the earlier one.
  void insert(std::string task_id, TaskMetadata metadata, TaskFunc func) {
    tasks_.insert_or_assign(std::move(task_id), Entry{std::move(metadata), std::move(func)});
  }
  // Null when no task has this id.
  const Entry* find(std::string_view task_id) const {
    auto it = tasks_.find(task_id);
    return it == tasks_.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return tasks_.size(); }
  bool empty() const { return tasks_.empty(); }

 private:
  std::map<std::string, Entry, std::less<>> tasks_;
};

}  // namespace velmor::core
