// Durable runs and resumes against the in-memory store, end to end: the
// store's own checks, events and unpause working with the walk.
#include <gtest/gtest.h>

#include "runtime_fixtures.h"
#include "velmor/persistence/in_memory.h"
#include "velmor/runtime/execution/lifecycle.h"

namespace velmor::runtime {
namespace {

using namespace testing;
using core::SignalKind;
using core::WorkflowSnapshotState;
using core::WorkflowStatus;

// Run starts the tree at its first task with input "1"; resume carries on from whatever the store
// holds for "wf".
class InMemoryRunTest : public ::testing::Test {
 protected:
  RuntimeResult<lifecycle::RunOutcome> run(const core::WorkflowContinuation& tree) {
    return lifecycle::run_durable(store, tree, "hash", "wf", tree.first_task_id(), bytes("1"),
                                  tasks.executor(), clock);
  }
  RuntimeResult<lifecycle::RunOutcome> resume(const core::WorkflowContinuation& tree) {
    return lifecycle::resume_durable(store, tree, "hash", "wf", tasks.executor(), clock);
  }

  core::ManualClock clock{at_unix(1'700'000'000)};
  persistence::InMemoryBackend store{clock};
  TestExecutor tasks{clock};
};

// "fetch" fails once and is retried; the fork runs "a" and "b" before "merge", and the 60s delay
// makes the first run return Waiting.
TEST_F(InMemoryRunTest, ForkDelaySignalAndRetriesAcrossResumes) {
  auto tree = task_with("fetch", std::nullopt, policy(2, core::Duration::from_secs(1)),
                        fork_of("a||b", branches(task("a"), task("b")),
                                task("merge", delay("cool", secs(60),
                                                    await_signal("approval", "approved",
                                                                 std::nullopt, task("finish"))))));
  tasks.fail("fetch", 1);
  auto first = run(*tree);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.variant_name(), "Waiting");
  EXPECT_EQ(tasks.task_ids(), (std::vector<std::string>{"fetch", "fetch", "a", "b", "merge"}));

  // Advancing exactly the delay is enough for resume to pass it and stop at the signal wait.
  clock.advance(secs(60));
  auto second = resume(*tree);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first,
            WorkflowStatus(WorkflowStatus::AwaitingSignal{"approval", "approved", std::nullopt}));

  // The event's payload becomes finish's input, and tasks completed in earlier calls are not run
  // again.
  ASSERT_TRUE(store.send_event("wf", "approved", bytes("\"ok\"")));
  auto third = resume(*tree);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->first, WorkflowStatus(WorkflowStatus::Completed{}));
  EXPECT_EQ(text(*third->second), "finish(\"ok\")");
  EXPECT_EQ(tasks.count("a"), 1);
  EXPECT_EQ(tasks.count("merge"), 1);
}

// A pause stored while "a" runs stops the run after a's checkpoint with the given reason and
// requester; after unpause, a cancel stored during "b" ends it before "c".
TEST_F(InMemoryRunTest, PauseUnpauseAndCancel) {
  auto tree = task("a", task("b", task("c")));
  tasks.on("a", [&](const core::Bytes& in) -> TestExecutor::Result {
    EXPECT_TRUE(store.store_signal("wf", SignalKind::Pause, {"hold", "bob", clock.now()}));
    return in;
  });
  auto paused = run(*tree);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->first, WorkflowStatus(WorkflowStatus::Paused{"hold", "bob"}));

  ASSERT_TRUE(store.unpause("wf"));
  tasks.on("b", [&](const core::Bytes& in) -> TestExecutor::Result {
    EXPECT_TRUE(store.store_signal("wf", SignalKind::Cancel, {"stop", "alice", clock.now()}));
    return in;
  });
  auto cancelled = resume(*tree);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->first, WorkflowStatus(WorkflowStatus::Cancelled{"stop", "alice"}));
  EXPECT_EQ(tasks.task_ids(), (std::vector<std::string>{"a", "b"}));
  auto stored = store.load_snapshot("wf");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->state.is<WorkflowSnapshotState::Cancelled>());
}

// The task's failure message is carried both into the returned status and into the stored Failed
// state.
TEST_F(InMemoryRunTest, FailedTaskFailsTheRun) {
  auto tree = task("a");
  tasks.fail("a", 1, "ValueError: bad");
  auto outcome = run(*tree);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->first, WorkflowStatus(WorkflowStatus::Failed{"ValueError: bad"}));
  EXPECT_EQ(store.load_snapshot("wf")->state,
            WorkflowSnapshotState(WorkflowSnapshotState::Failed{"ValueError: bad"}));
}

}  // namespace
}  // namespace velmor::runtime
