// Forks under checkpointing: the branch walk, what each finished branch
// stores, parking at delays, the completion step and the join input.
#include "velmor/runtime/execution/fork.h"

#include <gtest/gtest.h>

#include "recording_store.h"
#include "runtime_fixtures.h"
#include "velmor/runtime/execution/executors.h"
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

class ForkTest : public ::testing::Test {
 protected:
  ForkTest() {
    snapshot = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clock);
    store.put(snapshot);
  }

  RuntimeResult<core::Bytes> walk(const core::WorkflowContinuation& root,
                                  std::string_view input = "in") {
    return executors::execute_continuation_with_checkpointing(root, bytes(input), snapshot, store,
                                                              tasks.executor(), clock);
  }
  const WorkflowSnapshotState::InProgress& progress(const WorkflowSnapshot& s) const {
    return *s.state.get_if<WorkflowSnapshotState::InProgress>();
  }
  // The calls from the first one after the guard check before the fork.
  Calls calls_from(std::size_t first) const {
    return Calls(store.calls.begin() + static_cast<std::ptrdiff_t>(first), store.calls.end());
  }

  core::ManualClock clock{at_unix(1'700'000'000)};
  RecordingStore store{clock};
  TestExecutor tasks{clock};
  WorkflowSnapshot snapshot;
};

TEST_F(ForkTest, TwoBranchesStoreEachAndMoveToTheJoin) {
  auto root = fork_of("a||b", branches(task("a"), task("b")), task("j"));
  auto out = walk(*root);
  ASSERT_TRUE(out);
  auto expected_join = join_json({{"a", "a(in)"}, {"b", "b(in)"}});
  EXPECT_EQ(text(*out), "j(" + expected_join + ")");
  EXPECT_EQ(tasks.calls[0].input, "in");
  EXPECT_EQ(tasks.calls[1].input, "in");
  EXPECT_EQ(tasks.calls[2].input, expected_join);
  EXPECT_EQ(tasks.calls[2].kind, TaskInputKind::kBranchResults);

  // After the guard check before the fork: each branch loads its copy, its
  // task stores its result, the fork stores the branch; then the completion
  // guards, a load that keeps what the branch walks stored, and the save at
  // the join.
  EXPECT_EQ(Calls(store.calls.begin() + 2, store.calls.begin() + 12),
            (Calls{"load_snapshot", "save_task_result a", "save_task_result a", "load_snapshot",
                   "save_task_result b", "save_task_result b", "check_and_cancel -",
                   "check_and_pause", "load_snapshot", "save_snapshot"}));
  const auto& at_join = store.saves[0];
  auto completed = fork::build_completed_branches({{"a", bytes("a(in)")}, {"b", bytes("b(in)")}});
  EXPECT_EQ(progress(at_join).position,
            ExecutionPosition(ExecutionPosition::AtJoin{"j", completed}));
  EXPECT_EQ(progress(at_join).last_completed_task_id, "b");
}

TEST_F(ForkTest, CompletionSaveKeepsTheResultsOfTasksInsideBranches) {
  auto root = task("t", fork_of("a||b", branches(task("a", task("a2")), task("b")), task("j")));
  auto out = walk(*root);
  ASSERT_TRUE(out);
  EXPECT_EQ(tasks.calls[1].input, "t(in)");  // both branches start from the fork's input
  EXPECT_EQ(tasks.calls[3].input, "t(in)");
  const auto& at_join = store.saves[1];
  // The branch key holds the branch's final output, replacing a's own.
  EXPECT_EQ(text(*at_join.get_task_result_bytes("a")), "a2(a(t(in)))");
  // a2's own result, stored by the branch walk, survives the completion save.
  EXPECT_EQ(text(*at_join.get_task_result_bytes("a2")), "a2(a(t(in)))");
  EXPECT_EQ(progress(at_join).last_completed_task_id, "b");
  EXPECT_TRUE(store.stored("wf").get_task_result("a2"));
}

TEST_F(ForkTest, ForkWithoutJoinEndsWithTheLastBranch) {
  snapshot.update_position(ExecutionPosition::AtTask{"a"}, clock);
  auto out = walk(*fork_of("a||b", branches(task("a"), task("b"))));
  ASSERT_TRUE(out);
  EXPECT_EQ(text(*out), "b(in)");
  EXPECT_EQ(store.calls.back(), "save_snapshot");
  EXPECT_EQ(progress(store.saves.back()).position,
            ExecutionPosition(ExecutionPosition::AtTask{"a"}));
}

TEST_F(ForkTest, CachedBranchesRunNothingAndCallNoStoreInsideTheFork) {
  snapshot.mark_task_completed("a", bytes("A"), clock);
  snapshot.mark_task_completed("b", bytes("B"), clock);
  auto root = fork_of("a||b", branches(task("a"), task("b")), task("j"));
  auto out = walk(*root);
  ASSERT_TRUE(out);
  EXPECT_EQ(tasks.task_ids(), Calls{"j"});
  EXPECT_EQ(tasks.calls[0].input, join_json({{"a", "A"}, {"b", "B"}}));
  EXPECT_EQ(Calls(store.calls.begin(), store.calls.begin() + 3),
            (Calls{"check_and_cancel -", "check_and_pause", "check_and_cancel j"}));
}

TEST_F(ForkTest, ForkWithoutBranches) {
  auto out = walk(*fork_of("f", {}, task("j")));
  ASSERT_TRUE(out);
  EXPECT_EQ(tasks.calls[0].input, "[]");
  EXPECT_EQ(store.count("load_snapshot") + store.count("save_task_result"), 0u);

  store.clear_log();
  out = walk(*fork_of("f", {}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), RuntimeError(WorkflowError::EmptyFork{}));
  EXPECT_EQ(store.calls, (Calls{"check_and_cancel -", "check_and_pause"}));
}

TEST_F(ForkTest, DelaysInBranchesParkTheForkAtTheLatestWake) {
  // Ten and nine hours after the clock's start.
  auto ten = at_unix(1'700'036'000);
  for (bool ten_first : {true, false}) {
    core::ManualClock clk{at_unix(1'700'000'000)};
    RecordingStore st{clk};
    TestExecutor ex{clk};
    auto snap = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clk);
    st.put(snap);
    auto wait_10 = delay("d10", secs(36'000), task("x"));
    auto wait_9 = delay("d9", secs(32'400), task("y"));
    auto root = fork_of("f",
                        ten_first ? branches(std::move(wait_10), task("m"), std::move(wait_9))
                                  : branches(std::move(wait_9), task("m"), std::move(wait_10)),
                        task("j"));
    auto out = executors::execute_continuation_with_checkpointing(*root, bytes("in"), snap, st,
                                                                  ex.executor(), clk);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), RuntimeError(WorkflowError::Waiting{ten}));
    EXPECT_EQ(ex.task_ids(), Calls{"m"});
    const auto& parked = *snap.state.get_if<WorkflowSnapshotState::InProgress>();
    EXPECT_EQ(parked.position,
              ExecutionPosition(ExecutionPosition::AtFork{
                  "f", fork::build_completed_branches({{"m", bytes("m(in)")}}), ten}));
    // The walk's snapshot is the stored one: it holds what the branches stored.
    EXPECT_EQ(snap, st.stored("wf"));
    EXPECT_EQ(text(*snap.get_task_result_bytes("d10")), "in");
    EXPECT_EQ(text(*snap.get_task_result_bytes("d9")), "in");
    auto outcome = lifecycle::finalize_execution(std::move(out), snap, st, clk);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->first, core::WorkflowStatus(core::WorkflowStatus::Waiting{"f", ten}));
  }
}

TEST_F(ForkTest, PauseWhileBranchesRunTakesEffectAtTheCompletionStep) {
  tasks.on("a", [&](const core::Bytes& in) -> TestExecutor::Result {
    store.request("wf", SignalKind::Pause, "hold", "bob");
    return in;
  });
  auto out = walk(*fork_of("a||b", branches(task("a"), task("b")), task("j")));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), RuntimeError(WorkflowError::Paused{}));
  EXPECT_EQ(tasks.task_ids(), (Calls{"a", "b"}));
  const auto& paused = *store.stored("wf").state.get_if<WorkflowSnapshotState::Paused>();
  EXPECT_TRUE(paused.completed_tasks.contains("a"));
  EXPECT_TRUE(paused.completed_tasks.contains("b"));
  EXPECT_FALSE(paused.position.is<ExecutionPosition::AtJoin>());
  EXPECT_EQ(store.count("save_snapshot"), 0u);
}

TEST_F(ForkTest, BranchTaskRetriesLiveInTheBranchCopyOnly) {
  auto root = fork_of("f", branches(task_with("a", std::nullopt, policy(2, secs(1))), task("b")));
  tasks.fail("a", 3, "err", true);
  auto out = walk(*root);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), RuntimeError(TaskError{"err #3"}));
  EXPECT_EQ(tasks.task_ids(), (Calls{"a", "a", "a"}));
  EXPECT_EQ(tasks.calls[2].at, *tasks.calls[1].at.checked_add(secs(2)));
  EXPECT_TRUE(store.stored("wf").task_retries.empty());
  EXPECT_EQ(store.count("save_snapshot"), 0u);
}

TEST_F(ForkTest, LateBranchOutputIsDiscardedAsATimeout) {
  auto root = fork_of("f", branches(task_with("a", millis(100), std::nullopt)));
  tasks.takes("a", millis(100));  // exactly at the deadline: late
  auto out = walk(*root);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), RuntimeError(WorkflowError::TaskTimedOut{"a", millis(100)}));
  EXPECT_FALSE(store.stored("wf").get_task_result("a"));
  EXPECT_EQ(store.count("save_task_result"), 0u);

  // Retried like any failure, the deadline set afresh by the next attempt.
  store.clear_log();
  auto retried = fork_of("f", branches(task_with("a", millis(100), policy(1, Duration{}))));
  tasks.takes("a", millis(10));
  tasks.on("a", [&, first = true](const core::Bytes& in) mutable -> TestExecutor::Result {
    if (first) clock.advance(millis(200));
    first = false;
    return in;
  });
  out = walk(*retried);
  ASSERT_TRUE(out);
  EXPECT_EQ(tasks.count("a"), 3);
}

TEST_F(ForkTest, SignalWaitInABranchEndsTheWalkWithoutTakingEvents) {
  store.push_event("wf", "go", bytes("payload"));
  auto root =
      fork_of("f", branches(task("a", await_signal("s", "go", std::nullopt, task("x"))), task("b")),
              task("j"));
  auto out = walk(*root);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), RuntimeError(WorkflowError::AwaitingSignal{"s", "go", std::nullopt}));
  EXPECT_EQ(tasks.task_ids(), Calls{"a"});
  EXPECT_EQ(store.queued("wf", "go"), 1u);
  EXPECT_EQ(text(*store.stored("wf").get_task_result_bytes("s")), "a(in)");

  store.clear_log();
  auto with_timeout = fork_of("f", branches(await_signal("s2", "go", secs(30))));
  auto now = clock.now();
  out = walk(*with_timeout);
  EXPECT_EQ(out.error(),
            RuntimeError(WorkflowError::AwaitingSignal{"s2", "go", *now.checked_add(secs(30))}));
}

TEST_F(ForkTest, NestedForks) {
  // A delay in the first branch of a nested fork stops the nested fork at
  // once; the outer branch waits and the outer fork goes on.
  auto root = fork_of(
      "outer",
      branches(fork_of("inner", branches(delay("d", secs(60), task("p")), task("q")), task("ij")),
               task("r")),
      task("j"));
  auto out = walk(*root);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is_workflow<WorkflowError::Waiting>());
  EXPECT_EQ(tasks.task_ids(), Calls{"r"});

  // A nested join continues the outer branch with the nested pairs; without
  // a join the nested fork gives its last branch's output.
  tasks.calls.clear();
  auto joined =
      fork_of("outer", branches(fork_of("inner", branches(task("p"), task("q")), task("ij")),
                                fork_of("bare", branches(task("u"), task("v")))));
  store.put(WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clock));
  snapshot = store.stored("wf");
  out = walk(*joined);
  ASSERT_TRUE(out);
  EXPECT_EQ(text(*out), "v(in)");
  auto nested_join = join_json({{"p", "p(in)"}, {"q", "q(in)"}});
  EXPECT_EQ(tasks.calls[2].input, nested_join);
  EXPECT_EQ(tasks.calls[2].kind, TaskInputKind::kBranchResults);
  // Branches are named by their root's own id, a nested fork's too.
  EXPECT_EQ(text(*snapshot.get_task_result_bytes("inner")), "ij(" + nested_join + ")");
  EXPECT_EQ(text(*snapshot.get_task_result_bytes("bare")), "v(in)");
}

TEST_F(ForkTest, StoreFailuresInsideTheFork) {
  struct Case {
    std::string op;
    std::size_t nth;
    Calls ran;
  };
  // Branches a (task) and b (delay): a finishes, b parks.
  const Case cases[] = {
      {"load_snapshot", 1, {}},        // a's copy
      {"save_task_result", 2, {"a"}},  // the fork records a
      {"save_task_result", 3, {"a"}},  // b parks
      {"save_task_result", 4, {"a"}},  // the fork parks: stores a again
      {"load_snapshot", 3, {"a"}},     // the fork parks: reload
      {"save_snapshot", 1, {"a"}},     // the fork parks: save
  };
  for (const auto& c : cases) {
    core::ManualClock clk{at_unix(1'700'000'000)};
    RecordingStore st{clk};
    TestExecutor ex{clk};
    auto snap = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clk);
    snap.update_position(ExecutionPosition::AtTask{"a"}, clk);
    st.put(snap);
    st.fail_op(c.op, c.nth);
    auto root = fork_of("f", branches(task("a"), delay("b", secs(5))), task("j"));
    auto before = snap;
    auto out = executors::execute_continuation_with_checkpointing(*root, bytes("in"), snap, st,
                                                                  ex.executor(), clk);
    ASSERT_FALSE(out) << c.op << c.nth;
    EXPECT_EQ(out.error().display(), "Backend error: injected") << c.op << c.nth;
    EXPECT_EQ(ex.task_ids(), c.ran) << c.op << c.nth;
    EXPECT_FALSE(progress(st.stored("wf")).position.is<ExecutionPosition::AtFork>());
  }
}

TEST_F(ForkTest, FailedCompletionLeavesThePositionBeforeTheFork) {
  // The reload of what the branch walks stored, then the save at the join.
  const std::pair<std::string, std::size_t> failures[] = {{"load_snapshot", 3},
                                                          {"save_snapshot", 1}};
  for (const auto& [op, nth] : failures) {
    core::ManualClock clk{at_unix(1'700'000'000)};
    RecordingStore st{clk};
    TestExecutor ex{clk};
    auto snap = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clk);
    snap.update_position(ExecutionPosition::AtTask{"a"}, clk);
    st.put(snap);
    st.fail_op(op, nth);
    auto root = fork_of("a||b", branches(task("a"), task("b")), task("j"));
    auto out = executors::execute_continuation_with_checkpointing(*root, bytes("in"), snap, st,
                                                                  ex.executor(), clk);
    ASSERT_FALSE(out) << op;
    EXPECT_EQ(out.error().display(), "Backend error: injected") << op;
    EXPECT_EQ(ex.task_ids(), (Calls{"a", "b"})) << op;
    const auto& stored = st.stored("wf");
    EXPECT_TRUE(stored.get_task_result("a") && stored.get_task_result("b")) << op;
    EXPECT_EQ(progress(stored).position, ExecutionPosition(ExecutionPosition::AtTask{"a"})) << op;
  }
}

// A branch that stopped part-way holds its root task's own result under the
// branch key. A resume carries such a branch on from where it stopped instead
// of taking that result for the whole branch's output: whether the fork is
// the first node or follows a task (whose reused checkpoint moves the
// position off the parked fork).
TEST(ForkResumeTest, BranchParkedPartWayCarriesOnAfterItsDelay) {
  for (bool after_task : {false, true}) {
    core::ManualClock clock{at_unix(1'700'000'000)};
    RecordingStore store{clock};
    TestExecutor tasks{clock};
    auto fork =
        fork_of("x||z", branches(task("x", delay("d", secs(60), task("y"))), task("z")), task("j"));
    auto tree = after_task ? task("t", std::move(fork)) : std::move(fork);
    auto first = lifecycle::run_durable(store, *tree, "hash", "wf", tree->first_task_id(),
                                        bytes("in"), tasks.executor(), clock);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first.variant_name(), "Waiting");
    tasks.calls.clear();

    clock.advance(secs(60));
    auto resumed = lifecycle::resume_durable(store, *tree, "hash", "wf", tasks.executor(), clock);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->first, core::WorkflowStatus(core::WorkflowStatus::Completed{}));
    std::string fork_input = after_task ? "t(in)" : "in";
    EXPECT_EQ(tasks.task_ids(), (Calls{"y", "j"})) << after_task;
    EXPECT_EQ(tasks.calls[0].input, "x(" + fork_input + ")") << after_task;
    EXPECT_EQ(tasks.calls[1].input,
              join_json({{"x", "y(x(" + fork_input + "))"}, {"z", "z(" + fork_input + ")"}}))
        << after_task;
  }
}

// The process ended inside a branch, after its first task stored its result:
// the stored run stands where the checkpoint before the fork put it.
TEST(ForkResumeTest, BranchCutOffByTheProcessEndingCarriesOn) {
  core::ManualClock clock{at_unix(1'700'000'000)};
  RecordingStore store{clock};
  TestExecutor tasks{clock};
  auto s = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clock);
  s.mark_task_completed("t", bytes("T"), clock);
  s.update_position(ExecutionPosition::AtTask{"x"}, clock);
  s.mark_task_completed("x", bytes("X"), clock);
  store.put(s);
  auto tree = task("t", fork_of("x||z", branches(task("x", task("y")), task("z")), task("j")));
  auto resumed = lifecycle::resume_durable(store, *tree, "hash", "wf", tasks.executor(), clock);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(tasks.task_ids(), (Calls{"y", "z", "j"}));
  EXPECT_EQ(tasks.calls[0].input, "X");
  EXPECT_EQ(tasks.calls[1].input, "T");
  EXPECT_EQ(tasks.calls[2].input, join_json({{"x", "y(X)"}, {"z", "z(T)"}}));
}

// Finished branches are told by walking them over their stored results: the
// output is what their last node holds, whatever stands under the key.
TEST(ForkCacheTest, FinishedBranchOutputs) {
  core::ManualClock clock;
  auto s = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clock);
  for (auto id : {"a", "a2", "d", "n1", "n2", "nj", "m1"}) {
    s.mark_task_completed(id, bytes(std::string("out-") + id), clock);
  }
  struct Case {
    Node branch;
    std::optional<std::string> output;
  };
  Case cases[] = {
      {task("a"), "out-a"},
      {task("a", task("a2")), "out-a2"},
      {task("a", task("missing")), std::nullopt},
      {task("missing", task("a")), std::nullopt},
      // A stored delay at the end hands on its stored value, as a walk would.
      {task("a", delay("d", secs(5))), "out-d"},
      {task("a", delay("d", secs(5), task("missing"))), std::nullopt},
      {fork_of("n", branches(task("n1"), task("n2")), task("nj")), "out-nj"},
      {fork_of("n", branches(task("n1"), task("n2"))), "out-n2"},
      {fork_of("n", branches(task("n1"), task("missing")), task("nj")), std::nullopt},
      {task("m1", fork_of("n", {})), std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = fork::finished_branch_output(*c.branch, s);
    ASSERT_EQ(out.has_value(), c.output.has_value()) << c.branch->id();
    if (out) {
      EXPECT_EQ(text(*out), *c.output) << c.branch->id();
    }
  }
}

}  // namespace
}  // namespace velmor::runtime
