// One offered task through the worker: checks, claim, guards, the run under
// its heartbeat, and the settlement into the instance's next state.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "runtime_fixtures.h"
#include "velmor/runtime/worker.h"
#include "worker_store.h"

namespace velmor::runtime {
namespace {

using core::AvailableTask;
using core::ExecutionPosition;
using core::WorkflowError;
using core::WorkflowSnapshot;
using core::WorkflowSnapshotState;
using core::WorkflowStatus;
using namespace testing;

class WorkerTaskTest : public ::testing::Test {
 protected:
  WorkerTaskTest() {
    worker.worker_id = "w1";
    worker.claim_ttl = secs(300);
    worker.backend = store;
    worker.clock = &clock;
    worker.clock_recheck = millis(1);
  }

  // A new instance standing at the tree's first task.
  void start(const WorkflowContinuation& tree, const std::string& id = "i1") {
    auto snapshot = WorkflowSnapshot::with_initial_input(id, "hash", bytes("in"), clock);
    snapshot.update_position(ExecutionPosition::AtTask{std::string(tree.first_task_id())}, clock);
    ASSERT_TRUE(store->inner.save_snapshot(snapshot));
  }
  AvailableTask offered() {
    auto tasks = store->inner.find_available_tasks("w1", 1, {});
    EXPECT_TRUE(tasks && tasks->size() == 1);
    return tasks->at(0);
  }
  RuntimeResult<WorkflowStatus> run(const WorkflowContinuation& tree, const AvailableTask& task) {
    return worker.execute_external_task(task.definition_hash, tree, exec.executor(), task);
  }
  RuntimeResult<WorkflowStatus> run_offered(const WorkflowContinuation& tree) {
    return run(tree, offered());
  }
  WorkflowSnapshot stored(const std::string& id = "i1") { return *store->inner.load_snapshot(id); }
  bool claimable_by_other(const std::string& task_id, const std::string& id = "i1") {
    auto claim = store->inner.claim_task(id, task_id, "w2", secs(1));
    return claim && claim->has_value();
  }
  std::string at_task(const WorkflowSnapshot& s) {
    auto* state = s.state.get_if<WorkflowSnapshotState::InProgress>();
    if (!state) return "<" + std::string(s.state.state_text()) + ">";
    auto* at = state->position.get_if<ExecutionPosition::AtTask>();
    return at ? at->task_id : "<" + std::string(state->position.variant_name()) + ">";
  }

  core::ManualClock clock;
  std::shared_ptr<WorkerStore> store = std::make_shared<WorkerStore>(clock);
  TestExecutor exec{clock};
  PooledWorker worker;
};

TEST_F(WorkerTaskTest, SuccessSavesMovesToSuccessorAndReleasesInOrder) {
  core::SharedContinuation tree = task("a", task("b"));
  start(*tree);

  auto result = run_offered(*tree);

  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, WorkflowStatus::InProgress{});
  EXPECT_EQ(exec.task_ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(exec.calls[0].input, "in");
  auto s = stored();
  EXPECT_EQ(at_task(s), "b");
  EXPECT_EQ(text(*s.get_task_result_bytes("a")), "a(in)");
  EXPECT_EQ(store->calls(), (std::vector<std::string>{
                                "load_snapshot", "claim_task a", "load_snapshot",
                                "check_and_cancel a", "check_and_pause", "save_snapshot",
                                "release_task_claim a", "check_and_cancel -", "check_and_pause"}));
  EXPECT_TRUE(claimable_by_other("a"));
}

TEST_F(WorkerTaskTest, LastResultCompletesWithThatOutput) {
  core::SharedContinuation tree = task("a", task("b"));
  start(*tree);
  ASSERT_TRUE(run_offered(*tree));
  auto result = run_offered(*tree);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, WorkflowStatus::Completed{});
  auto snapshot = stored();
  auto* done = snapshot.state.get_if<WorkflowSnapshotState::Completed>();
  ASSERT_TRUE(done);
  EXPECT_EQ(text(done->final_output), "b(a(in))");
}

TEST_F(WorkerTaskTest, RetryRecordedWithWorkerIdUntilPolicyRunsOut) {
  core::SharedContinuation tree = task_with("a", std::nullopt, policy(2, secs(1)), task("b"));
  start(*tree);
  exec.fail("a", 3, "boom", true);

  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto result = run_offered(*tree);
    ASSERT_TRUE(result) << attempt;
    EXPECT_EQ(*result, WorkflowStatus::InProgress{});
    auto s = stored();
    const auto& retry = s.task_retries.at("a");
    EXPECT_EQ(retry.attempts, static_cast<std::uint32_t>(attempt));
    EXPECT_EQ(retry.last_error, "boom #" + std::to_string(attempt));
    EXPECT_EQ(retry.last_failed_worker, "w1");
    EXPECT_EQ(at_task(s), "a");
    EXPECT_TRUE(claimable_by_other("a"));
    ASSERT_TRUE(store->inner.release_task_claim("i1", "a", "w2"));
    clock.advance(secs(10));  // past the retry time
  }

  auto before = stored();
  auto result = run_offered(*tree);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), RuntimeError(TaskError{"boom #3"}));
  EXPECT_EQ(stored(), before);  // stays in progress at the task
  EXPECT_TRUE(claimable_by_other("a"));
}

TEST_F(WorkerTaskTest, TaskErrorWithoutPolicyLeavesInstanceInProgress) {
  core::SharedContinuation tree = task("a", task("b"));
  start(*tree);
  exec.fail("a", 1, "bad input");
  auto before = stored();
  auto result = run_offered(*tree);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "bad input");
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(claimable_by_other("a"));
}

TEST_F(WorkerTaskTest, PanickingTaskIsAFailedTask) {
  core::SharedContinuation tree = task_with("a", std::nullopt, policy(1, secs(1)));
  start(*tree);
  exec.on("a",
          [](const core::Bytes&) -> TestExecutor::Result { throw std::runtime_error("kaboom"); });
  auto first = run_offered(*tree);
  ASSERT_TRUE(first);
  EXPECT_EQ(stored().task_retries.at("a").last_error, "kaboom");  // no prefix in the record
  clock.advance(secs(5));

  auto second = run_offered(*tree);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "Task panicked: kaboom");
  EXPECT_TRUE(claimable_by_other("a"));

  core::SharedContinuation other = task("p");
  start(*other, "i2");
  exec.on("p", [](const core::Bytes&) -> TestExecutor::Result { throw 42; });
  auto unknown = run(*other, AvailableTask{"i2", "p", "hash", bytes("in")});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            RuntimeError(WorkflowError::TaskPanicked{"Task panicked with unknown payload"}));
}

TEST_F(WorkerTaskTest, TimeoutWithoutRetryFailsTheWorkflow) {
  core::SharedContinuation tree = task_with("t", secs(10), std::nullopt, task("b"));
  start(*tree);
  // No renewal tick falls inside the task, yet its output came too late.
  exec.takes("t", secs(20));
  auto result = run_offered(*tree);
  ASSERT_FALSE(result);
  RuntimeError expected(WorkflowError::TaskTimedOut{"t", millis(10'000)});
  EXPECT_EQ(result.error(), expected);
  auto snapshot = stored();
  auto* failed = snapshot.state.get_if<WorkflowSnapshotState::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, expected.display());
  EXPECT_TRUE(claimable_by_other("t"));
}

TEST_F(WorkerTaskTest, TimeoutWithRetryLeftSchedulesIt) {
  core::SharedContinuation tree = task_with("t", millis(1500), policy(1, secs(1)));
  start(*tree);
  exec.takes("t", secs(2));
  auto result = run_offered(*tree);
  ASSERT_TRUE(result);
  auto s = stored();
  EXPECT_EQ(s.task_retries.at("t").last_error,
            RuntimeError(WorkflowError::TaskTimedOut{"t", millis(1500)}).display());
  EXPECT_FALSE(s.task_deadline);
  EXPECT_EQ(at_task(s), "t");
}

TEST_F(WorkerTaskTest, HeartbeatKeepsTheClaimOfALongTaskAndWatchesTheDeadline) {
  core::SharedContinuation tree = task_with("a", secs(400), std::nullopt, task("b"));
  start(*tree);
  bool held_at_300 = false;
  exec.on("a", [&](const core::Bytes&) -> TestExecutor::Result {
    clock.advance(secs(150));
    EXPECT_TRUE(store->wait_for_count("extend_task_claim", 1));
    clock.advance(secs(150));
    EXPECT_TRUE(store->wait_for_count("extend_task_claim", 2));
    // The first claim would have expired now; the renewals keep it.
    held_at_300 = !claimable_by_other("a");
    return bytes("done");
  });
  auto result = run_offered(*tree);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(held_at_300);
  EXPECT_EQ(at_task(stored()), "b");
  EXPECT_TRUE(claimable_by_other("a"));

  // A renewal tick after the deadline makes the late result a timeout.
  core::SharedContinuation slow = task_with("s", secs(100), std::nullopt);
  start(*slow, "i2");
  exec.on("s", [&](const core::Bytes&) -> TestExecutor::Result {
    clock.advance(secs(160));
    EXPECT_TRUE(store->wait_for_count("extend_task_claim", 3));
    return bytes("late");
  });
  auto late = run_offered(*slow);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is_workflow<WorkflowError::TaskTimedOut>());
}

TEST_F(WorkerTaskTest, RenewalThatThrowsCountsAsAFailedRenewal) {
  core::SharedContinuation tree = task("a", task("b"));
  start(*tree);
  store->before_op("extend_task_claim", 1, [] { throw std::runtime_error("store broke"); });
  exec.on("a", [&](const core::Bytes&) -> TestExecutor::Result {
    clock.advance(secs(150));
    EXPECT_TRUE(store->wait_for_count("extend_task_claim", 1));
    clock.advance(secs(150));
    EXPECT_TRUE(store->wait_for_count("extend_task_claim", 2));
    return bytes("done");
  });
  auto result = run_offered(*tree);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(at_task(stored()), "b");
}

TEST_F(WorkerTaskTest, DeadlineReachedBeforeTheRunFailsWithoutRunning) {
  core::SharedContinuation tree = task_with("t", core::Duration{0, 999'999}, std::nullopt);
  start(*tree);
  auto result = run_offered(*tree);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), RuntimeError(WorkflowError::TaskTimedOut{"t", millis(0)}));
  EXPECT_EQ(exec.count("t"), 0);
  EXPECT_TRUE(stored().state.is<WorkflowSnapshotState::Failed>());
  EXPECT_TRUE(claimable_by_other("t"));
}

TEST_F(WorkerTaskTest, WithoutClaimLifetimeNoRenewalAndNoDeadline) {
  worker.claim_ttl.reset();
  core::SharedContinuation tree = task_with("a", secs(10), std::nullopt, nullptr);
  start(*tree);
  exec.takes("a", secs(1000));
  auto result = run_offered(*tree);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, WorkflowStatus::Completed{});
  EXPECT_EQ(store->count("extend_task_claim"), 0u);
}

TEST_F(WorkerTaskTest, RequestsAppliedAfterClaimAndAfterTask) {
  core::SharedContinuation tree = task("a", task("b"));
  start(*tree);
  start(*tree, "i2");
  // Cancel stored between the offer and the claim: the task never runs.
  auto first = offered();
  store->before_op("claim_task", 1, [&] {
    ASSERT_TRUE(store->inner.store_signal(first.instance_id, core::SignalKind::Cancel,
                                          {"stop", "ops", clock.now()}));
  });
  auto cancelled = run(*tree, first);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, (WorkflowStatus::Cancelled{"stop", "ops"}));
  EXPECT_TRUE(exec.calls.empty());
  auto c = stored(first.instance_id);
  ASSERT_TRUE(c.state.is<WorkflowSnapshotState::Cancelled>());
  EXPECT_EQ(c.state.get_if<WorkflowSnapshotState::Cancelled>()->interrupted_at_task, "a");
  EXPECT_TRUE(claimable_by_other("a", first.instance_id));

  // Pause stored while the task runs: the result is saved first.
  auto second = offered();
  exec.on("a", [&](const core::Bytes&) -> TestExecutor::Result {
    EXPECT_TRUE(store->inner.store_signal(second.instance_id, core::SignalKind::Pause,
                                          {"later", "me", clock.now()}));
    return bytes("out");
  });
  auto paused = run(*tree, second);
  ASSERT_TRUE(paused);
  EXPECT_EQ(*paused, (WorkflowStatus::Paused{"later", "me"}));
  auto p = stored(second.instance_id);
  auto* state = p.state.get_if<WorkflowSnapshotState::Paused>();
  ASSERT_TRUE(state);
  EXPECT_EQ(text(state->completed_tasks.at("a").output), "out");
  EXPECT_EQ(state->position, ExecutionPosition(ExecutionPosition::AtTask{"b"}));
}

TEST_F(WorkerTaskTest, ChecksBeforeTheClaim) {
  core::SharedContinuation tree = task("a", task("b"));
  start(*tree);
  auto task_a = offered();

  auto mismatch = worker.execute_external_task("other", *tree, exec.executor(), task_a);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), RuntimeError(WorkflowError::DefinitionMismatch{"other", "hash"}));

  auto missing_task = task_a;
  missing_task.task_id = "zz";
  auto not_found = run(*tree, missing_task);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error(), RuntimeError(WorkflowError::TaskNotFound{"zz"}));

  auto no_snapshot = task_a;
  no_snapshot.instance_id = "ghost";
  auto unloaded = run(*tree, no_snapshot);
  ASSERT_FALSE(unloaded);
  EXPECT_TRUE(unloaded.error().is<persistence::BackendError>());

  // Held by another worker: nothing happens.
  ASSERT_TRUE(claimable_by_other("a"));
  auto held = run(*tree, task_a);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, WorkflowStatus::InProgress{});
  EXPECT_EQ(store->count("claim_task"), 1u);
  EXPECT_TRUE(exec.calls.empty());
  EXPECT_EQ(store->count("save_snapshot"), 0u);
}

TEST_F(WorkerTaskTest, TaskFinishedElsewhereBeforeTheClaimIsNotRunAgain) {
  core::SharedContinuation tree = task("a", task("b"));
  start(*tree);
  auto task_a = offered();
  // Another worker runs the task and releases its claim after our read.
  store->before_op("claim_task", 1, [&] {
    auto s = stored();
    s.mark_task_completed("a", bytes("theirs"), clock);
    s.update_position(ExecutionPosition::AtTask{"b"}, clock);
    ASSERT_TRUE(store->inner.save_snapshot(s));
  });
  auto result = run(*tree, task_a);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, WorkflowStatus::InProgress{});
  EXPECT_TRUE(exec.calls.empty());
  EXPECT_EQ(text(*stored().get_task_result_bytes("a")), "theirs");
  EXPECT_TRUE(claimable_by_other("a"));

  // An instance cancelled after our read is neither run nor brought back.
  start(*tree, "i2");
  auto all = store->inner.find_available_tasks("w1", 10, {});
  ASSERT_TRUE(all);
  auto it = std::find_if(all->begin(), all->end(),
                         [](const AvailableTask& t) { return t.instance_id == "i2"; });
  ASSERT_NE(it, all->end());
  auto task_i2 = *it;
  store->before_op("claim_task", 2, [&] {
    auto s = stored("i2");
    s.mark_cancelled("stop", "ops", std::nullopt, clock);
    ASSERT_TRUE(store->inner.save_snapshot(s));
  });
  auto cancelled = run(*tree, task_i2);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, WorkflowStatus::InProgress{});
  EXPECT_TRUE(exec.calls.empty());
  EXPECT_TRUE(stored("i2").state.is<WorkflowSnapshotState::Cancelled>());
  EXPECT_TRUE(claimable_by_other("a", "i2"));

  // A failure recorded elsewhere after our read: the retry waits for its time.
  start(*tree, "i3");
  auto later = store->inner.find_available_tasks("w1", 10, {});
  ASSERT_TRUE(later);
  auto at = std::find_if(later->begin(), later->end(),
                         [](const AvailableTask& t) { return t.instance_id == "i3"; });
  ASSERT_NE(at, later->end());
  auto task_i3 = *at;
  store->before_op("claim_task", 3, [&] {
    auto s = stored("i3");
    s.record_retry("a", core::RetryPolicy{3, core::Duration::from_secs(60), 2.0f, std::nullopt},
                   "boom", std::string("w2"), clock);
    ASSERT_TRUE(store->inner.save_snapshot(s));
  });
  auto retried = run(*tree, task_i3);
  ASSERT_TRUE(retried);
  EXPECT_EQ(*retried, WorkflowStatus::InProgress{});
  EXPECT_TRUE(exec.calls.empty());
  EXPECT_EQ(stored("i3").task_retries.at("a").attempts, 1u);
  EXPECT_TRUE(claimable_by_other("a", "i3"));
}

TEST_F(WorkerTaskTest, StoreFailuresOnTheWay) {
  core::SharedContinuation tree = task("a", task("b"));
  start(*tree);
  auto task_a = offered();

  // A failed guard check leaves the claim to expire.
  store->fail_op("check_and_cancel", 1);
  auto guard = run(*tree, task_a);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().display(), "Backend error: injected");
  EXPECT_FALSE(claimable_by_other("a"));
  clock.advance(secs(301));

  // A failed save of a success leaves the claim too, and the result unsaved.
  store->fail_op("save_snapshot", 1);
  auto save = run(*tree, task_a);
  ASSERT_FALSE(save);
  EXPECT_FALSE(stored().get_task_result("a"));
  EXPECT_FALSE(claimable_by_other("a"));
}

}  // namespace
}  // namespace velmor::runtime
