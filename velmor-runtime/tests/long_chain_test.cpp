// Workflows of a hundred thousand sequential steps: every walk follows a
// chain in a loop, so its length never reaches the call stack.
#include <gtest/gtest.h>

#include "runtime_fixtures.h"
#include "velmor/runtime/execution/executors.h"

namespace velmor::runtime {
namespace {

using namespace testing;
using core::WorkflowSnapshot;

constexpr int kSteps = 100'000;

// A store that keeps one small snapshot and only counts what the walk asks of
// it, so that a long walk costs linear time (a recording store copies the
// whole growing snapshot at every save).
class CountingStore final : public persistence::SignalStore {
 public:
  template <class T>
  using Result = persistence::BackendResult<T>;

  explicit CountingStore(WorkflowSnapshot initial) : initial_(std::move(initial)) {}

  std::size_t saves = 0;
  std::size_t task_results = 0;
  std::size_t guard_checks = 0;

  Result<void> save_snapshot(const WorkflowSnapshot&) override {
    ++saves;
    return {};
  }
  Result<void> save_task_result(std::string_view, std::string_view, core::Bytes) override {
    ++task_results;
    return {};
  }
  Result<WorkflowSnapshot> load_snapshot(std::string_view) override { return initial_; }
  Result<void> store_signal(std::string_view, core::SignalKind,
                            const core::SignalRequest&) override {
    return {};
  }
  Result<std::optional<core::SignalRequest>> get_signal(std::string_view,
                                                        core::SignalKind) override {
    return std::nullopt;
  }
  Result<void> clear_signal(std::string_view, core::SignalKind) override { return {}; }
  Result<void> send_event(std::string_view, std::string_view, core::Bytes) override { return {}; }
  Result<std::optional<core::Bytes>> consume_event(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  Result<bool> check_and_cancel(std::string_view, std::optional<std::string_view>) override {
    ++guard_checks;
    return false;
  }
  Result<bool> check_and_pause(std::string_view) override { return false; }
  Result<WorkflowSnapshot> unpause(std::string_view) override { return initial_; }

 private:
  WorkflowSnapshot initial_;
};

// A chain of `steps` tasks "<prefix>0" .. "<prefix>N-1", ending in `tail`.
// Built from the end so that building it does not recurse either.
Node chain(const std::string& prefix, int steps, Node tail = nullptr) {
  Node node = std::move(tail);
  for (int i = steps - 1; i >= 0; --i) node = task(prefix + std::to_string(i), std::move(node));
  return node;
}

// Answers every task with a short constant (the usual "id(input)" would grow
// with the chain) and counts the calls.
struct CountingExecutor {
  std::size_t calls = 0;
  std::string last_task;

  TaskExecutor executor() {
    return [this](std::string_view task_id, const core::Bytes&, TaskInputKind) {
      ++calls;
      last_task = task_id;
      return std::expected<core::Bytes, TaskError>(bytes("\"ok\""));
    };
  }
};

// A long chain, then a fork whose one branch is a long chain, then a join.
Node long_tree() {
  std::vector<core::SharedContinuation> arms;
  arms.push_back(chain("b", kSteps));
  return chain("m", kSteps, fork_of("b0", std::move(arms), task("j")));
}

TEST(LongChainTest, DurableWalkAndBranchWalkLoop) {
  core::ManualClock clock{at_unix(1'700'000'000)};
  CountingExecutor tasks;
  auto snapshot = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clock);
  CountingStore store{snapshot};
  auto tree = long_tree();
  auto out = executors::execute_continuation_with_checkpointing(*tree, bytes("in"), snapshot, store,
                                                                tasks.executor(), clock);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(tasks.calls, 2u * kSteps + 1);
  EXPECT_EQ(tasks.last_task, "j");
  // One checkpoint per main-path task plus the fork's completion save; each
  // branch task stores its result, and the fork stores the branch.
  EXPECT_EQ(store.saves, kSteps + 2u);
  EXPECT_EQ(store.task_results, kSteps + 1u);
  EXPECT_EQ(store.guard_checks, 2u * (kSteps + 1) + 2);
}

TEST(LongChainTest, InProcessWalkLoops) {
  core::ManualClock clock{at_unix(1'700'000'000)};
  CountingExecutor tasks;
  auto tree = long_tree();
  auto out = executors::execute_continuation_sync(
      *tree, bytes("in"), tasks.executor(), [](const TaskError&) { return true; }, clock);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(tasks.calls, 2u * kSteps + 1);
  EXPECT_EQ(tasks.last_task, "j");
}

}  // namespace
}  // namespace velmor::runtime
