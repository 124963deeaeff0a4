#pragma once
// Shared pieces of the runtime's tests: a scriptable task executor that logs
// its calls, tree builders and small value helpers.

#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/core/branch_results.h"
#include "velmor/core/bytes.h"
#include "velmor/core/clock.h"
#include "velmor/core/workflow.h"
#include "velmor/runtime/task_executor.h"

namespace velmor::runtime::testing {

inline core::Bytes bytes(std::string_view text) {
  return core::Bytes::copy_of(text);
}
inline std::string text(const core::Bytes& b) {
  return std::string(b.view());
}
inline core::DateTime at_unix(std::int64_t secs, std::uint32_t nanos = 0) {
  return *core::DateTime::from_unix(secs, nanos);
}
inline core::Duration secs(std::uint64_t s) {
  return core::Duration::from_secs(s);
}
inline core::Duration millis(std::uint64_t ms) {
  return core::Duration::from_millis(ms);
}
// The join task's input for these (branch id, output text) pairs.
inline std::string join_json(std::vector<std::pair<std::string, std::string>> pairs) {
  std::vector<std::pair<std::string, core::Bytes>> list;
  for (auto& [k, v] : pairs) list.emplace_back(k, bytes(v));
  return core::NamedBranchResults(std::move(list)).to_json_text();
}

// A task executor whose tasks, unless told otherwise, answer "id(input)".
// Per task id it can fail a given number of times first, take time on the
// clock, or run any behaviour; every call is logged with its time.
class TestExecutor {
 public:
  using Result = std::expected<core::Bytes, TaskError>;
  using Behaviour = std::function<Result(const core::Bytes& input)>;

  struct Call {
    std::string task_id;
    std::string input;
    TaskInputKind kind;
    core::DateTime at;
  };

  explicit TestExecutor(core::ManualClock& clock) : clock_(clock) {}

  std::vector<Call> calls;

  // The next `times` calls of the task fail with `message` (the n-th with
  // message + " #n" when numbered).
  void fail(const std::string& task_id, int times, const std::string& message = "boom",
            bool numbered = false) {
    for (int i = 1; i <= times; ++i) {
      std::string m = numbered ? message + " #" + std::to_string(i) : message;
      scripted_[task_id].push_back(
          [m](const core::Bytes&) -> Result { return std::unexpected(TaskError{m}); });
    }
  }
  // Every call of the task moves the clock on by `d` before it answers.
  void takes(const std::string& task_id, core::Duration d) { durations_[task_id] = d; }
  // Every call of the task (after the scripted ones) runs `behaviour`.
  void on(const std::string& task_id, Behaviour behaviour) {
    behaviours_[task_id] = std::move(behaviour);
  }

  std::vector<std::string> task_ids() const {
    std::vector<std::string> ids;
    for (const auto& c : calls) ids.push_back(c.task_id);
    return ids;
  }
  int count(std::string_view task_id) const {
    int n = 0;
    for (const auto& c : calls) n += c.task_id == task_id;
    return n;
  }

  TaskExecutor executor() {
    return [this](std::string_view task_id, const core::Bytes& input, TaskInputKind kind) {
      return run(std::string(task_id), input, kind);
    };
  }

 private:
  Result run(const std::string& task_id, const core::Bytes& input, TaskInputKind kind) {
    calls.push_back({task_id, std::string(input.view()), kind, clock_.now()});
    if (auto it = durations_.find(task_id); it != durations_.end()) clock_.advance(it->second);
    if (auto it = scripted_.find(task_id); it != scripted_.end() && !it->second.empty()) {
      auto next = std::move(it->second.front());
      it->second.pop_front();
      return next(input);
    }
    if (auto it = behaviours_.find(task_id); it != behaviours_.end()) return it->second(input);
    return core::Bytes(task_id + "(" + std::string(input.view()) + ")");
  }

  core::ManualClock& clock_;
  std::map<std::string, std::deque<Behaviour>> scripted_;
  std::map<std::string, Behaviour> behaviours_;
  std::map<std::string, core::Duration> durations_;
};

// Tree builders.
using Node = core::OwnedContinuation;
using core::WorkflowContinuation;

inline Node task(std::string id, Node next = nullptr) {
  return WorkflowContinuation::task(std::move(id), std::move(next));
}
inline Node task_with(std::string id, std::optional<core::Duration> timeout,
                      std::optional<core::RetryPolicy> policy, Node next = nullptr) {
  return WorkflowContinuation::task(std::move(id), timeout, std::move(policy), std::move(next));
}
inline Node delay(std::string id, core::Duration d, Node next = nullptr) {
  return WorkflowContinuation::delay(std::move(id), d, std::move(next));
}
inline Node await_signal(std::string id, std::string name,
                         std::optional<core::Duration> timeout = std::nullopt,
                         Node next = nullptr) {
  return WorkflowContinuation::await_signal(std::move(id), std::move(name), timeout,
                                            std::move(next));
}
inline Node fork_of(std::string id, std::vector<core::SharedContinuation> branches,
                    Node join = nullptr) {
  return WorkflowContinuation::fork(std::move(id), std::move(branches), std::move(join));
}
template <class... Nodes>
std::vector<core::SharedContinuation> branches(Nodes... nodes) {
  std::vector<core::SharedContinuation> out;
  (out.push_back(std::move(nodes)), ...);
  return out;
}
inline core::RetryPolicy policy(std::uint32_t max_retries, core::Duration initial,
                                float multiplier = 2.0f,
                                std::optional<core::Duration> max_delay = std::nullopt) {
  return core::RetryPolicy{max_retries, initial, multiplier, max_delay};
}

}  // namespace velmor::runtime::testing
