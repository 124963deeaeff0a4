// The task step of the durable walk: guards, deadlines, attempts, retries
// with their recorded back-off, and the checkpoint.
#include "velmor/runtime/execution/helpers.h"

#include <gtest/gtest.h>

#include "recording_store.h"
#include "runtime_fixtures.h"

namespace velmor::runtime {
namespace {

using namespace testing;
using core::Duration;
using core::SignalKind;
using core::WorkflowError;
using core::WorkflowSnapshot;
using persistence::BackendError;

class TaskStepTest : public ::testing::Test {
 protected:
  // The snapshot is stored before any step runs, so the store already holds "wf" when a test files
  // a pause or cancel request against it.
  TaskStepTest() {
    snapshot = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clock);
    snapshot.update_position(core::ExecutionPosition::AtTask{"a"}, clock);
    store.put(snapshot);
  }

  // The fixture's snapshot is passed by reference, so tests read what the step changed in it (a
  // cleared deadline, retry counts) after the call returns.
  RuntimeResult<core::Bytes> step(const core::WorkflowContinuation& node,
                                  std::string_view input = "in") {
    return helpers::execute_task_step(*node.as_task(), bytes(input), TaskInputKind::kValue,
                                      snapshot, store, tasks.executor(), clock);
  }

  // Store, executor and step share one manual clock, so the times the executor records move only
  // by what the step waits; that is how back-off delays are measured below.
  core::ManualClock clock{at_unix(1'700'000'000)};
  RecordingStore store{clock};
  TestExecutor tasks{clock};
  WorkflowSnapshot snapshot;
};

// With no timeout there is no deadline save: the cancel and pause guards run before the task, the
// checkpoint saves a's result and moves the position to "b", then both guards run again.
TEST_F(TaskStepTest, SuccessRecordsMovesSavesAndChecksTwice) {
  auto node = task("a", task("b"));
  auto out = step(*node);
  ASSERT_TRUE(out);
  EXPECT_EQ(text(*out), "a(in)");
  EXPECT_EQ(store.calls,
            (std::vector<std::string>{"check_and_cancel a", "check_and_pause", "save_snapshot",
                                      "check_and_cancel -", "check_and_pause"}));
  const auto& saved = store.saves.back();
  EXPECT_EQ(text(*saved.get_task_result_bytes("a")), "a(in)");
  auto& state = *saved.state.get_if<core::WorkflowSnapshotState::InProgress>();
  EXPECT_EQ(state.position, core::ExecutionPosition(core::ExecutionPosition::AtTask{"b"}));
}

// The stored result is returned in place of running the task, and the stale deadline is dropped
// from the snapshot without a save of its own.
TEST_F(TaskStepTest, StoredResultSkipsTheTaskButNotTheCheckpoint) {
  snapshot.mark_task_completed("a", bytes("stored"), clock);
  snapshot.task_deadline = core::TaskDeadline{"a", clock.now(), 5};
  auto node = task_with("a", secs(5), std::nullopt);
  auto out = step(*node, "ignored");
  ASSERT_TRUE(out);
  EXPECT_EQ(text(*out), "stored");
  EXPECT_TRUE(tasks.calls.empty());
  EXPECT_FALSE(snapshot.task_deadline);
  // No deadline save; still the checkpoint and both guard checks.
  EXPECT_EQ(store.count("save_snapshot"), 1u);
  EXPECT_EQ(store.count("check_and_cancel"), 2u);
}

// Worked example: two retries, a 1s base and a 2.0 multiplier give waits of 1s then 1s*2 = 2s; the
// third failure exhausts the policy and its message is returned.
TEST_F(TaskStepTest, RetriesAreRecordedSavedAndWaitedFor) {
  auto node = task_with("a", std::nullopt, policy(2, secs(1), 2.0f));
  tasks.fail("a", 3, "err", true);
  auto out = step(*node);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), RuntimeError(TaskError{"err #3"}));
  ASSERT_EQ(tasks.calls.size(), 3u);
  EXPECT_EQ(tasks.calls[1].at, *tasks.calls[0].at.checked_add(secs(1)));
  EXPECT_EQ(tasks.calls[2].at, *tasks.calls[1].at.checked_add(secs(2)));
  // Two retry saves with attempts 1 and 2; the last failure is not recorded.
  ASSERT_EQ(store.saves.size(), 2u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    const auto& retry = store.saves[i].task_retries.at("a");
    EXPECT_EQ(retry.attempts, i + 1);
    EXPECT_EQ(retry.last_error, "err #" + std::to_string(i + 1));
    EXPECT_FALSE(retry.last_failed_worker);
    EXPECT_EQ(retry.next_retry_at, tasks.calls[i + 1].at);
  }
  // The in-memory snapshot keeps the attempt count of the last recorded retry even though the step
  // failed.
  EXPECT_EQ(snapshot.task_retries.at("a").attempts, 2u);
}

// A 2^62-second back-off added to now overflows the time range, so the retry time is clamped to
// DateTime::max and the second attempt, which succeeds, is recorded there.
TEST_F(TaskStepTest, RetryTimePastTheEndOfTimeSaturates) {
  auto node = task_with("a", std::nullopt, policy(1, secs(std::uint64_t{1} << 62)));
  tasks.fail("a", 1);
  auto out = step(*node);
  ASSERT_TRUE(out);
  EXPECT_EQ(store.saves[0].task_retries.at("a").next_retry_at, core::DateTime::max());
  EXPECT_EQ(tasks.calls[1].at, core::DateTime::max());
}

// Without a policy the first failure is returned as it is, and nothing is saved or recorded as a
// retry.
TEST_F(TaskStepTest, FailureWithoutPolicyEndsAtOnce) {
  auto node = task("a");
  tasks.fail("a", 1, "nope");
  auto out = step(*node);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "nope");
  EXPECT_TRUE(store.saves.empty());
  EXPECT_TRUE(snapshot.task_retries.empty());
}

// The retry save still carries "a"'s entry; the checkpoint after the successful second attempt has
// none.
TEST_F(TaskStepTest, SuccessAfterARetryClearsTheRetryStateBeforeTheCheckpoint) {
  auto node = task_with("a", std::nullopt, policy(3, Duration{}));
  tasks.fail("a", 1);
  ASSERT_TRUE(step(*node));
  ASSERT_EQ(store.saves.size(), 2u);
  EXPECT_TRUE(store.saves[0].task_retries.contains("a"));
  EXPECT_TRUE(store.saves[1].task_retries.empty());
  EXPECT_EQ(tasks.calls[0].at, tasks.calls[1].at);  // a zero back-off waits for nothing
}

// A 150ms run against a 100ms timeout: its output is discarded, no result is recorded, and the
// deadline saved before the attempt is cleared afterwards.
TEST_F(TaskStepTest, TimeoutEndsTheTaskWithTheDeadlineCleared) {
  auto node = task_with("a", millis(100), std::nullopt);
  tasks.takes("a", millis(150));
  auto out = step(*node);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), RuntimeError(WorkflowError::TaskTimedOut{"a", millis(100)}));
  EXPECT_EQ(out.error().display(), "Task 'a' timed out after 100ms");
  EXPECT_FALSE(snapshot.task_deadline);
  EXPECT_FALSE(snapshot.get_task_result("a"));
  // The deadline was saved before the attempt.
  ASSERT_EQ(store.saves.size(), 1u);
  ASSERT_TRUE(store.saves[0].task_deadline);
  EXPECT_EQ(store.saves[0].task_deadline->timeout_ms, 100u);
}

// The deadline is exclusive: an output at exactly 100ms counts as late, while one at 99ms is
// accepted on the same snapshot, whose deadline the first step cleared.
TEST_F(TaskStepTest, OutputArrivingExactlyAtTheDeadlineIsLate) {
  auto node = task_with("a", millis(100), std::nullopt);
  tasks.takes("a", millis(100));
  auto out = step(*node);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is_workflow<WorkflowError::TaskTimedOut>());

  tasks.takes("a", millis(99));
  EXPECT_TRUE(step(*node));
}

// A timeout is treated as a failed attempt: the retry save records the timeout message with no
// deadline, and the fresh deadline is the second call's start plus 100ms.
TEST_F(TaskStepTest, TimeoutIsRetriedWithAFreshDeadline) {
  auto node = task_with("a", millis(100), policy(1, secs(1)));
  tasks.takes("a", millis(150));
  auto out = step(*node);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is_workflow<WorkflowError::TaskTimedOut>());
  EXPECT_EQ(tasks.count("a"), 2);
  // Saves: deadline, retry, fresh deadline.
  ASSERT_EQ(store.saves.size(), 3u);
  EXPECT_EQ(store.saves[1].task_retries.at("a").last_error, "Task 'a' timed out after 100ms");
  EXPECT_FALSE(store.saves[1].task_deadline);
  ASSERT_TRUE(store.saves[2].task_deadline);
  EXPECT_EQ(store.saves[2].task_deadline->deadline, *tasks.calls[1].at.checked_add(millis(100)));
}

// A deadline equal to now has already passed; the error reports the stored timeout of 250ms, and
// the task is never called.
TEST_F(TaskStepTest, PassedDeadlineFailsTheAttemptWithoutRunningIt) {
  snapshot.task_deadline = core::TaskDeadline{"a", clock.now(), 250};
  auto out = helpers::execute_or_skip_task("a", bytes("in"), TaskInputKind::kValue, snapshot,
                                           tasks.executor(), clock);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), RuntimeError(WorkflowError::TaskTimedOut{"a", millis(250)}));
  EXPECT_TRUE(tasks.calls.empty());
  EXPECT_FALSE(snapshot.task_deadline);

  // A timeout under a millisecond is reached as soon as the attempt's
  // deadline is set from now: nothing runs then either.
  auto node = task_with("a", Duration{0, 999'999}, std::nullopt);
  auto step_out = step(*node);
  ASSERT_FALSE(step_out);
  // The sub-millisecond timeout is truncated to 0ms in the error.
  EXPECT_EQ(step_out.error(), RuntimeError(WorkflowError::TaskTimedOut{"a", millis(0)}));
  EXPECT_TRUE(tasks.calls.empty());
}

// A pause filed during the task does not lose its output: the checkpoint saves a's result first,
// then the pause guard ends the step and the stored state becomes Paused.
TEST_F(TaskStepTest, PauseStoredWhileTheTaskRunsTakesEffectAfterTheCheckpoint) {
  auto node = task("a", task("b"));
  tasks.on("a", [&](const core::Bytes& in) -> TestExecutor::Result {
    store.request("wf", SignalKind::Pause, "hold", "bob");
    return in;
  });
  auto out = step(*node);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), RuntimeError(WorkflowError::Paused{}));
  EXPECT_TRUE(store.stored("wf").state.is<core::WorkflowSnapshotState::Paused>());
  EXPECT_TRUE(store.stored("wf").get_task_result("a"));
}

// The cancel guard runs before the pause guard, so cancel wins; the pause request stays filed, and
// the cancelled state names the task it stopped at.
TEST_F(TaskStepTest, CancelWinsOverPause) {
  store.request("wf", SignalKind::Pause);
  store.request("wf", SignalKind::Cancel);
  auto out = step(*task("a"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), RuntimeError(WorkflowError::Cancelled{}));
  EXPECT_TRUE(store.has_request("wf", SignalKind::Pause));
  auto& cancelled = *store.stored("wf").state.get_if<core::WorkflowSnapshotState::Cancelled>();
  EXPECT_EQ(cancelled.interrupted_at_task, "a");
  EXPECT_TRUE(tasks.calls.empty());
}

// Each case makes the nth call of one store operation fail and checks how many attempts ran before
// the step ended with the backend error.
TEST_F(TaskStepTest, StoreFailuresEndTheStep) {
  // (operation, occurrence) of a task with a timeout and one retry whose
  // first attempt fails.
  struct Case {
    std::string op;
    std::size_t nth;
    int attempts;
  };
  const Case cases[] = {
      {"check_and_cancel", 1, 0},  // guard before
      {"check_and_pause", 1, 0},   //
      {"save_snapshot", 1, 0},     // deadline
      {"save_snapshot", 2, 1},     // retry
      {"save_snapshot", 3, 1},     // fresh deadline
      {"save_snapshot", 4, 2},     // checkpoint
      {"check_and_cancel", 2, 2},  // guard after
  };
  // Every case builds its own clock, store and executor, so occurrence counts and attempt counts
  // start from zero.
  for (const auto& c : cases) {
    core::ManualClock clk{at_unix(1'700'000'000)};
    RecordingStore st{clk};
    TestExecutor ex{clk};
    auto snap = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clk);
    st.put(snap);
    st.fail_op(c.op, c.nth, BackendError::backend("disk full"));
    ex.fail("a", 1);
    // With a 5s timeout and one retry, calls go: guards, deadline save, failed attempt, retry
    // save, fresh deadline save, second attempt, checkpoint, guards.
    auto node = task_with("a", secs(5), policy(1, secs(1)));
    auto out = helpers::execute_task_step(*node->as_task(), bytes("in"), TaskInputKind::kValue,
                                          snap, st, ex.executor(), clk);
    ASSERT_FALSE(out) << c.op << " " << c.nth;
    EXPECT_EQ(out.error().display(), "Backend error: disk full") << c.op << " " << c.nth;
    EXPECT_EQ(ex.count("a"), c.attempts) << c.op << " " << c.nth;
  }
}

}  // namespace
}  // namespace velmor::runtime
