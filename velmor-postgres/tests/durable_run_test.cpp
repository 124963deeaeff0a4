// The runtime's durable walk on the PostgreSQL store, end to end: checkpoints,
// forks, delays, signal waits, retries, and pause and cancel requests applied
// by the store's own checks, across resumes.
#include <gtest/gtest.h>

#include "../../velmor-runtime/tests/runtime_fixtures.h"
#include "store_fixture.h"
#include "velmor/runtime/execution/lifecycle.h"

namespace velmor::postgres::testing {
namespace {

namespace rt = velmor::runtime::testing;
using core::SignalKind;
using core::WorkflowSnapshotState;
using core::WorkflowStatus;
using runtime::lifecycle::RunOutcome;

class DurableRunTest : public StoreTest {
 protected:
  runtime::RuntimeResult<RunOutcome> run(const core::WorkflowContinuation& tree) {
    return runtime::lifecycle::run_durable(*store, tree, "hash", "wf", tree.first_task_id(),
                                           bytes("1"), tasks.executor(), clock);
  }
  runtime::RuntimeResult<RunOutcome> resume(const core::WorkflowContinuation& tree) {
    return runtime::lifecycle::resume_durable(*store, tree, "hash", "wf", tasks.executor(), clock);
  }
  std::string history_versions() {
    return std::string(sql("SELECT string_agg(version::text, ',' ORDER BY id) AS v "
                           "FROM velmor_workflow_snapshot_history")
                           .row()
                           .text("v"));
  }

  rt::TestExecutor tasks{clock};
};

TEST_F(DurableRunTest, ForkDelaySignalAndRetriesAcrossResumes) {
  auto tree = rt::task_with(
      "fetch", std::nullopt, rt::policy(2, core::Duration::from_secs(1)),
      rt::fork_of("a||b", rt::branches(rt::task("a"), rt::task("b")),
                  rt::task("merge", rt::delay("cool", rt::secs(60),
                                              rt::await_signal("approval", "approved", std::nullopt,
                                                               rt::task("finish"))))));
  tasks.fail("fetch", 1);
  auto first = run(*tree);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->first.variant_name(), "Waiting");
  EXPECT_EQ(tasks.task_ids(), (std::vector<std::string>{"fetch", "fetch", "a", "b", "merge"}));
  auto parked = snapshot_row("wf");
  EXPECT_EQ(parked["status"], "InProgress");
  EXPECT_EQ(parked["position_kind"], "AtDelay");
  EXPECT_TRUE(parked["wake"].has_value());

  clock.advance(rt::secs(60));
  auto second = resume(*tree);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->first,
            WorkflowStatus(WorkflowStatus::AwaitingSignal{"approval", "approved", std::nullopt}));
  EXPECT_EQ(snapshot_row("wf")["position_kind"], "AtSignal");

  ASSERT_TRUE(store->send_event("wf", "approved", bytes("\"ok\"")));
  auto third = resume(*tree);
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_EQ(third->first, WorkflowStatus(WorkflowStatus::Completed{}));
  EXPECT_EQ(rt::text(*third->second), "finish(\"ok\")");
  EXPECT_EQ(tasks.count("a"), 1);
  EXPECT_EQ(tasks.count("merge"), 1);

  auto done = snapshot_row("wf");
  EXPECT_EQ(done["status"], "Completed");
  EXPECT_EQ(done["ended"], "true");
  for (const auto& [id, row] : task_rows("wf")) {
    EXPECT_EQ(row.first, "completed") << id;
  }
  EXPECT_EQ(sql("SELECT id FROM velmor_workflow_events").size(), 0u);
  // One history row per checkpoint, numbered without gaps.
  const auto versions = history_versions();
  const auto count = sql("SELECT id FROM velmor_workflow_snapshot_history").size();
  std::string expected;
  for (std::size_t i = 1; i <= count; ++i) expected += (i > 1 ? "," : "") + std::to_string(i);
  EXPECT_EQ(versions, expected);
  EXPECT_GT(count, 5u);
}

TEST_F(DurableRunTest, PauseUnpauseAndCancelFromInsideTasks) {
  auto tree = rt::task("a", rt::task("b", rt::task("c")));
  tasks.on("a", [&](const core::Bytes& in) -> rt::TestExecutor::Result {
    EXPECT_TRUE(store->store_signal("wf", SignalKind::Pause, {"hold", "bob", clock.now()}));
    return in;
  });
  auto paused = run(*tree);
  ASSERT_TRUE(paused) << paused.error().display();
  EXPECT_EQ(paused->first, WorkflowStatus(WorkflowStatus::Paused{"hold", "bob"}));
  EXPECT_EQ(snapshot_row("wf")["status"], "Paused");
  EXPECT_EQ(sql("SELECT kind FROM velmor_workflow_signals").size(), 0u);

  // Resuming a paused run reports it paused and runs nothing.
  auto still = resume(*tree);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->first, WorkflowStatus(WorkflowStatus::Paused{"hold", "bob"}));
  EXPECT_EQ(tasks.task_ids(), (std::vector<std::string>{"a"}));

  ASSERT_TRUE(store->unpause("wf"));
  tasks.on("b", [&](const core::Bytes& in) -> rt::TestExecutor::Result {
    EXPECT_TRUE(store->store_signal("wf", SignalKind::Cancel, {"stop", "alice", clock.now()}));
    return in;
  });
  auto cancelled = resume(*tree);
  ASSERT_TRUE(cancelled) << cancelled.error().display();
  EXPECT_EQ(cancelled->first, WorkflowStatus(WorkflowStatus::Cancelled{"stop", "alice"}));
  EXPECT_EQ(tasks.task_ids(), (std::vector<std::string>{"a", "b"}));
  auto stored = store->load_snapshot("wf");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->state.is<WorkflowSnapshotState::Cancelled>());
  auto row = snapshot_row("wf");
  EXPECT_EQ(row["status"], "Cancelled");
  EXPECT_EQ(row["ended"], "true");
  // Each checkpoint marks the task it completed: the cancel closes only the
  // task the run stood at, and the finished ones stay completed.
  using Rows = std::map<std::string, std::pair<std::string, std::string>>;
  EXPECT_EQ(
      task_rows("wf"),
      (Rows{{"a", {"completed", "-"}}, {"b", {"completed", "-"}}, {"c", {"cancelled", "-"}}}));

  // A resume of a missing instance reports the store's text.
  auto missing =
      runtime::lifecycle::resume_durable(*store, *tree, "hash", "nope", tasks.executor(), clock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Snapshot not found: nope");
}

}  // namespace
}  // namespace velmor::postgres::testing
