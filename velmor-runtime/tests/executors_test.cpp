// The durable node walk: store-call order, reuse of stored results, delays
// and signal waits, and the guards before every node.
#include "velmor/runtime/execution/executors.h"

#include <gtest/gtest.h>

#include "recording_store.h"
#include "runtime_fixtures.h"
#include "velmor/runtime/execution/lifecycle.h"

namespace velmor::runtime {
namespace {

using namespace testing;
using core::Duration;
using core::ExecutionPosition;
using core::SignalKind;
using core::WorkflowError;
using core::WorkflowSnapshot;
using core::WorkflowSnapshotState;

using Calls = std::vector<std::string>;

// Fixture for execute_continuation_with_checkpointing. The snapshot starts from input in and is
// stored before each test. The walk updates the fixture's snapshot in place, which progress()
// reads.
class DurableWalkTest : public ::testing::Test {
 protected:
  DurableWalkTest() {
    snapshot = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clock);
    store.put(snapshot);
  }

  RuntimeResult<core::Bytes> walk(const core::WorkflowContinuation& root,
                                  std::string_view input = "in") {
    return executors::execute_continuation_with_checkpointing(root, bytes(input), snapshot, store,
                                                              tasks.executor(), clock);
  }
  const WorkflowSnapshotState::InProgress& progress() const {
    // Dereferences without a check, so it is valid only while the snapshot is still in progress.
    return *snapshot.state.get_if<WorkflowSnapshotState::InProgress>();
  }

  core::ManualClock clock{at_unix(1'700'000'000, 250)};
  RecordingStore store{clock};
  TestExecutor tasks{clock};
  WorkflowSnapshot snapshot;
};

TEST_F(DurableWalkTest, ThreeTasksCostThreeSavesAndSixGuardChecks) {
  auto root = task("a", task("b", task("c")));
  auto out = walk(*root);
  ASSERT_TRUE(out);
  EXPECT_EQ(text(*out), "c(b(a(in)))");
  // For each task, a guard pair names the task (cancel check, then pause check), a save follows,
  // and then a guard pair naming no task ("-"). Three tasks give three saves and six cancel
  // checks.
  EXPECT_EQ(store.calls,
            (Calls{"check_and_cancel a", "check_and_pause", "save_snapshot", "check_and_cancel -",
                   "check_and_pause", "check_and_cancel b", "check_and_pause", "save_snapshot",
                   "check_and_cancel -", "check_and_pause", "check_and_cancel c", "check_and_pause",
                   "save_snapshot", "check_and_cancel -", "check_and_pause"}));
  // The last task leaves the position where the second one put it.
  EXPECT_EQ(progress().position, ExecutionPosition(ExecutionPosition::AtTask{"c"}));
}

TEST_F(DurableWalkTest, StoredResultsAreReusedAndStillCheckpointed) {
  // Stored results for a and b skip their calls, and c gets the stored B. Every node still saves
  // and runs both guard pairs.
  snapshot.mark_task_completed("a", bytes("A"), clock);
  snapshot.mark_task_completed("b", bytes("B"), clock);
  auto root = task("a", task("b", task("c")));
  auto out = walk(*root);
  ASSERT_TRUE(out);
  EXPECT_EQ(text(*out), "c(B)");
  EXPECT_EQ(tasks.task_ids(), Calls{"c"});
  EXPECT_EQ(store.count("save_snapshot"), 3u);
  EXPECT_EQ(store.count("check_and_cancel"), 6u);
}

TEST_F(DurableWalkTest, CancelBeforeATaskNamesItAndAfterACheckpointNamesNone) {
  // A cancel requested before the walk is met at the first guard, which records a as the
  // interrupted task.
  store.request("wf", SignalKind::Cancel, "stop", "alice");
  auto out = walk(*task("a"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Workflow cancelled");
  EXPECT_EQ(
      store.stored("wf").state.get_if<WorkflowSnapshotState::Cancelled>()->interrupted_at_task,
      "a");

  store.put(WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clock));
  snapshot = store.stored("wf");
  // Cancelling from inside a is met at the guard after a's checkpoint. That guard names no task, a
  // is already recorded complete, and b never runs.
  tasks.on("a", [&](const core::Bytes& in) -> TestExecutor::Result {
    store.request("wf", SignalKind::Cancel);
    return in;
  });
  out = walk(*task("a", task("b")));
  ASSERT_FALSE(out);
  auto& cancelled = *store.stored("wf").state.get_if<WorkflowSnapshotState::Cancelled>();
  EXPECT_EQ(cancelled.interrupted_at_task, std::nullopt);
  EXPECT_TRUE(cancelled.completed_tasks.contains("a"));
  EXPECT_EQ(tasks.count("b"), 0);
}

TEST_F(DurableWalkTest, DelayParksWithItsInputAsResult) {
  // A delay of 90 s and 5 ns parks the run. The error carries now plus the delay as the wake time;
  // the position records start, wake and next node b; d's result holds its input, a(in).
  auto root = task("a", delay("d", Duration{90, 5}, task("b")));
  auto now = clock.now();
  auto out = walk(*root);
  ASSERT_FALSE(out);
  auto wake = *now.checked_add(Duration{90, 5});
  EXPECT_EQ(out.error(), RuntimeError(WorkflowError::Waiting{wake}));
  EXPECT_EQ(progress().position,
            ExecutionPosition(ExecutionPosition::AtDelay{"d", now, wake, "b"}));
  EXPECT_EQ(text(*snapshot.get_task_result_bytes("d")), "a(in)");
  EXPECT_EQ(store.calls.back(), "save_snapshot");
  EXPECT_EQ(store.stored("wf"), snapshot);
  // The guard before the delay names it.
  EXPECT_EQ(store.calls[5], "check_and_cancel d");
}

TEST_F(DurableWalkTest, PassedDelayHandsOnItsInputNotItsStoredResult) {
  // d is already complete, so the delay counts as passed, and b gets the walk's current input
  // rather than the recorded value.
  snapshot.mark_task_completed("d", bytes("recorded"), clock);
  auto out = walk(*delay("d", secs(5), task("b")), "current");
  ASSERT_TRUE(out);
  EXPECT_EQ(text(*out), "b(current)");

  // A last delay ends the walk with its input and makes no store call but the guards.
  store.clear_log();
  out = walk(*delay("d", secs(5)), "current");
  ASSERT_TRUE(out);
  EXPECT_EQ(text(*out), "current");
  EXPECT_EQ(store.calls, (Calls{"check_and_cancel d", "check_and_pause"}));
}

TEST_F(DurableWalkTest, FarDelaysAndSignalTimeoutsSaturateAtTheEndOfTime) {
  // Past the last date, whether or not the span fits a signed count of
  // milliseconds: such a wait never ends, and the run parks rather than fails.
  for (Duration far :
       {Duration{9'223'372'036'854'775, 807'000'000}, Duration{9'223'372'036'854'775, 808'000'000},
        Duration{UINT64_MAX, 999'999'999}}) {
    SCOPED_TRACE(far.secs);
    store.clear_log();
    auto out = walk(*task("a", delay("d", far, task("b"))));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), RuntimeError(WorkflowError::Waiting{core::DateTime::max()}));
    // Two saves: a's checkpoint and the parked delay. The wake becomes DateTime::max() instead of
    // the walk failing.
    ASSERT_EQ(store.count("save_snapshot"), 2u);
    EXPECT_EQ(store.saves.back().state.get_if<WorkflowSnapshotState::InProgress>()->position,
              ExecutionPosition(
                  ExecutionPosition::AtDelay{"d", clock.now(), core::DateTime::max(), "b"}));

    store.clear_log();
    snapshot = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clock);
    out = walk(*await_signal("s", "go", far));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(),
              RuntimeError(WorkflowError::AwaitingSignal{"s", "go", core::DateTime::max()}));
    // The signal wait is the first node, so only its own parking save is made.
    EXPECT_EQ(store.count("save_snapshot"), 1u);
    snapshot = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clock);
  }
}

TEST_F(DurableWalkTest, SignalWaitConsumesOneQueuedEvent) {
  // Two events are queued. The wait takes only the first, leaving one, and stores its payload
  // under the node id s, not the signal name.
  store.push_event("wf", "approved", bytes("yes"));
  store.push_event("wf", "approved", bytes("later"));
  auto root = task("a", await_signal("s", "approved", std::nullopt, task("b")));
  auto out = walk(*root);
  ASSERT_TRUE(out);
  EXPECT_EQ(text(*out), "b(yes)");
  EXPECT_EQ(store.queued("wf", "approved"), 1u);
  EXPECT_EQ(text(*snapshot.get_task_result_bytes("s")), "yes");
  EXPECT_FALSE(snapshot.get_task_result("approved"));
  // guard s, consume, save (position moved to b)
  EXPECT_EQ(store.calls[5], "check_and_cancel s");
  EXPECT_EQ(store.calls[7], "consume_event approved");
  EXPECT_EQ(store.saves[1].state.get_if<WorkflowSnapshotState::InProgress>()->position,
            ExecutionPosition(ExecutionPosition::AtTask{"b"}));
}

TEST_F(DurableWalkTest, LastSignalWaitEndsWithThePayload) {
  // The position is set at s beforehand; as the last node, the wait returns the payload and the
  // position stays at s.
  snapshot.update_position(ExecutionPosition::AtTask{"s"}, clock);
  store.push_event("wf", "go", bytes("payload"));
  auto out = walk(*await_signal("s", "go"));
  ASSERT_TRUE(out);
  EXPECT_EQ(text(*out), "payload");
  EXPECT_EQ(progress().position, ExecutionPosition(ExecutionPosition::AtTask{"s"}));

  // Already stored: no event is taken.
  store.clear_log();
  store.push_event("wf", "go", bytes("other"));
  // The reused result is the earlier payload, not the newly queued other.
  out = walk(*await_signal("s", "go"));
  ASSERT_TRUE(out);
  EXPECT_EQ(text(*out), "payload");
  EXPECT_EQ(store.count("consume_event"), 0u);
}

TEST_F(DurableWalkTest, SignalWaitWithoutEventParks) {
  // With no event and no timeout, the run parks with no wake time. The position keeps the next
  // node b, nothing is stored under s, and the stored snapshot equals the walk's.
  auto out = walk(*await_signal("s", "go", std::nullopt, task("b")));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), RuntimeError(WorkflowError::AwaitingSignal{"s", "go", std::nullopt}));
  EXPECT_EQ(out.error().display(), "Workflow awaiting signal 'go' at node 's'");
  EXPECT_EQ(progress().position,
            ExecutionPosition(ExecutionPosition::AtSignal{"s", "go", std::nullopt, "b"}));
  EXPECT_FALSE(snapshot.get_task_result("s"));
  EXPECT_EQ(store.stored("wf"), snapshot);

  auto now = clock.now();
  // With a 30 s timeout, the wake is now plus 30 s; a last wait records no next node.
  out = walk(*await_signal("s", "go", secs(30)));
  auto wake = *now.checked_add(secs(30));
  EXPECT_EQ(out.error(), RuntimeError(WorkflowError::AwaitingSignal{"s", "go", wake}));
  EXPECT_EQ(progress().position,
            ExecutionPosition(ExecutionPosition::AtSignal{"s", "go", wake, std::nullopt}));
}

TEST_F(DurableWalkTest, ForkFirstChecksTheGuardsWithoutATask) {
  // A fork as first node still runs a guard pair first, naming no task, and the join gets the
  // branch results.
  auto root = fork_of("a||b", branches(task("a"), task("b")), task("j"));
  ASSERT_TRUE(walk(*root));
  ASSERT_GE(store.calls.size(), 2u);
  EXPECT_EQ(store.calls[0], "check_and_cancel -");
  EXPECT_EQ(store.calls[1], "check_and_pause");
  EXPECT_EQ(tasks.calls.back().task_id, "j");
  EXPECT_EQ(tasks.calls.back().kind, TaskInputKind::kBranchResults);
}

TEST_F(DurableWalkTest, StoreErrorsEndTheWalk) {
  struct Case {
    std::string op;
    std::size_t nth;
  };
  // Each case fails the n-th call of one store operation with a not-found error: the third cancel
  // check (before s), the second save and the first consume. The backend error's text comes back
  // unchanged.
  const Case cases[] = {{"check_and_cancel", 3}, {"save_snapshot", 2}, {"consume_event", 1}};
  for (const auto& c : cases) {
    // Each case gets its own clock, store and executor, so injected failures and call logs do not
    // carry over.
    core::ManualClock clk{at_unix(1'700'000'000)};
    RecordingStore st{clk};
    TestExecutor ex{clk};
    auto snap = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clk);
    st.put(snap);
    st.fail_op(c.op, c.nth, persistence::BackendError::not_found("gone"));
    auto root = task("a", await_signal("s", "go", std::nullopt, task("b")));
    auto out = executors::execute_continuation_with_checkpointing(*root, bytes("in"), snap, st,
                                                                  ex.executor(), clk);
    ASSERT_FALSE(out) << c.op;
    EXPECT_EQ(out.error().display(), "Snapshot not found: gone") << c.op;
  }
}

TEST_F(DurableWalkTest, GuardsBeforeDelaysAndSignalWaitsNameTheNode) {
  struct Case {
    Node tree;
    std::string node;
  };
  Case cases[] = {{task("a", delay("d", secs(5))), "d"}, {task("a", await_signal("s", "go")), "s"}};
  for (auto& c : cases) {
    store.put(WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clock));
    snapshot = store.stored("wf");
    store.clear_log();
    // Stored after a's checkpoint guard, so the node's own guard applies it.
    store.before_op("check_and_cancel", 3, [&] { store.request("wf", SignalKind::Cancel); });
    auto out = walk(*c.tree);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), RuntimeError(WorkflowError::Cancelled{}));
    auto* cancelled = store.stored("wf").state.get_if<WorkflowSnapshotState::Cancelled>();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->interrupted_at_task, c.node);
    // The cancel is met at the node's guard, before any event is taken.
    EXPECT_EQ(store.count("consume_event"), 0u);
  }
}

// A pending request met at each guard of a run, in order: the run reports it
// with the request's details, the stored snapshot records where it stopped,
// and nothing after that guard runs.
TEST(DurableGuardsTest, PauseAndCancelAtEachGuard) {
  // Guards: before a, after a, before the fork, the fork's completion (the
  // branches check none), before j, after j.
  auto make_tree = [] {
    // The tree is rebuilt for every run, because every case starts from a fresh store.
    return task("a", fork_of("b||c", branches(task("b"), task("c")), task("j")));
  };
  struct Guard {
    std::optional<std::string> interrupted;
    Calls ran;
  };
  const Guard guards[] = {
      {"a", {}},
      {std::nullopt, {"a"}},
      {std::nullopt, {"a"}},            // before the fork
      {std::nullopt, {"a", "b", "c"}},  // fork completion
      {"j", {"a", "b", "c"}},
      {std::nullopt, {"a", "b", "c", "j"}},
  };
  for (SignalKind kind : {SignalKind::Cancel, SignalKind::Pause}) {
    for (std::size_t i = 0; i < std::size(guards); ++i) {
      core::ManualClock clock{at_unix(1'700'000'000)};
      RecordingStore store{clock};
      TestExecutor tasks{clock};
      auto tree = make_tree();
      // Store the request just before the i-th guard check.
      store.before_op("check_and_cancel", i + 1, [&] { store.request("wf", kind, "why", "who"); });
      // run_durable starts the run from the tree with a as the first task id; its second member is
      // expected to be false at every stop here.
      auto outcome = lifecycle::run_durable(store, *tree, "hash", "wf", "a", bytes("in"),
                                            tasks.executor(), clock);
      ASSERT_TRUE(outcome) << i;
      EXPECT_FALSE(outcome->second) << i;
      EXPECT_EQ(tasks.task_ids(), guards[i].ran) << i;
      const auto& stored = store.stored("wf");
      // A cancel records where it stopped, naming a node only at guards before a task. A pause
      // records the Paused state along with the reason and requester.
      if (kind == SignalKind::Cancel) {
        EXPECT_EQ(outcome->first,
                  core::WorkflowStatus(core::WorkflowStatus::Cancelled{"why", "who"}))
            << i;
        auto* cancelled = stored.state.get_if<WorkflowSnapshotState::Cancelled>();
        ASSERT_TRUE(cancelled) << i;
        EXPECT_EQ(cancelled->interrupted_at_task, guards[i].interrupted) << i;
      } else {
        EXPECT_EQ(outcome->first, core::WorkflowStatus(core::WorkflowStatus::Paused{"why", "who"}))
            << i;
        EXPECT_TRUE(stored.state.is<WorkflowSnapshotState::Paused>()) << i;
      }
    }
  }
}

}  // namespace
}  // namespace velmor::runtime
