// Run preparation, finalisation into statuses, and every case of resume.
#include "velmor/runtime/execution/lifecycle.h"

#include <gtest/gtest.h>

#include "recording_store.h"
#include "runtime_fixtures.h"
#include "velmor/runtime/messages.h"

namespace velmor::runtime {
namespace {

using namespace testing;
using core::Duration;
using core::ExecutionPosition;
using core::SignalKind;
using core::WorkflowError;
using core::WorkflowSnapshot;
using core::WorkflowSnapshotState;
using core::WorkflowStatus;
using lifecycle::RunOutcome;

using Calls = std::vector<std::string>;

// Shared fixture for run and resume tests: it fixes the workflow id "wf" and definition hash
// "hash", and hands the store and the executor the same manual clock, so that moving the clock
// moves every wake time they see.
class LifecycleTest : public ::testing::Test {
 protected:
  // Starts a durable run at the tree's first task. Each call starts over from scratch, even when
  // the store already holds an ended run (see the test that runs twice).
  RuntimeResult<RunOutcome> run(const core::WorkflowContinuation& tree,
                                std::string_view input = "in") {
    return lifecycle::run_durable(store, tree, "hash", "wf", tree.first_task_id(), bytes(input),
                                  tasks.executor(), clock);
  }
  // Passing a hash other than "hash" makes the resume refuse the stored run as a definition
  // mismatch.
  RuntimeResult<RunOutcome> resume(const core::WorkflowContinuation& tree,
                                   std::string_view hash = "hash") {
    return lifecycle::resume_durable(store, tree, hash, "wf", tasks.executor(), clock);
  }
  // Precondition: the stored "wf" snapshot must be in progress, since get_if yields null for any
  // other state and the result is dereferenced unchecked.
  const WorkflowSnapshotState::InProgress& stored_progress() const {
    return *store.stored("wf").state.get_if<WorkflowSnapshotState::InProgress>();
  }

  // Declared first because members are built in declaration order, and the store and executor take
  // this clock in their constructors.
  core::ManualClock clock{at_unix(1'700'000'000)};
  RecordingStore store{clock};
  TestExecutor tasks{clock};
};

// Expected outcome of a finished run: a Completed status paired with its output bytes.
RunOutcome completed(std::string_view output) {
  return {WorkflowStatus::Completed{}, bytes(output)};
}
// Expected outcome that carries no output bytes, as for a run that waits, fails, is cancelled or
// is paused.
RunOutcome status(WorkflowStatus s) {
  return {std::move(s), std::nullopt};
}

// --- preparation and finalisation ---

TEST_F(LifecycleTest, PrepareRunStartsAtTheFirstTaskReplacingAnyStoredRun) {
  // An already completed run under the same id and an older hash, so the test can show that
  // prepare_run overwrites it.
  auto done = WorkflowSnapshot::with_initial_input("wf", "old", bytes("x"), clock);
  done.mark_completed(bytes("old output"), clock);
  store.put(done);
  // The fourth argument names the first task; the position is set from it, and the store sees
  // exactly one save.
  auto snapshot = lifecycle::prepare_run("wf", "hash", bytes("in"), "d", store, clock);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(store.calls, Calls{"save_snapshot"});
  EXPECT_EQ(store.stored("wf"), *snapshot);
  EXPECT_EQ(snapshot->definition_hash, "hash");
  EXPECT_EQ(text(*snapshot->initial_input), "in");
  EXPECT_EQ(stored_progress().position, ExecutionPosition(ExecutionPosition::AtTask{"d"}));

  // The second save_snapshot in the log fails, the first being the call above, so this call to
  // prepare_run hits the fault.
  store.fail_op("save_snapshot", 2);
  auto failed = lifecycle::prepare_run("wf", "hash", bytes("in"), "d", store, clock);
  ASSERT_FALSE(failed);
  // Nothing had started yet, so the plain backend text comes back rather than the run-not-ended
  // message.
  EXPECT_EQ(failed.error().display(), "Backend error: injected");
}

TEST_F(LifecycleTest, RunCompletesWithItsOutputAndRunsAgainFromScratch) {
  // The expected outputs show that the test executor wraps each input as "id(input)", so
  // "b(a(in))" proves that a ran before b.
  auto tree = task("a", task("b"));
  EXPECT_EQ(run(*tree), completed("b(a(in))"));
  // A count of 2 for "a" shows that the second run walks again instead of reporting the stored
  // completion.
  EXPECT_EQ(run(*tree, "again"), completed("b(a(again))"));
  EXPECT_EQ(tasks.count("a"), 2);
  EXPECT_EQ(store.stored("wf").state,
            WorkflowSnapshotState(WorkflowSnapshotState::Completed{bytes("b(a(again))")}));
}

// A delay as the first node is prepared as a task position named by the delay's id, not as a delay
// position. Its wake time is now + 10s, because the manual clock does not move during the run.
TEST_F(LifecycleTest, FirstNodeDelayStartsAtATaskPositionNamedByIt) {
  auto tree = delay("d", secs(10), task("a"));
  auto outcome = run(*tree);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(store.saves.front().state.get_if<WorkflowSnapshotState::InProgress>()->position,
            ExecutionPosition(ExecutionPosition::AtTask{"d"}));
  EXPECT_EQ(outcome->first,
            WorkflowStatus(WorkflowStatus::Waiting{"d", *clock.now().checked_add(secs(10))}));
}

// A walk that parks leaves finalisation with nothing to write: it only turns the walk error into a
// status, and makes no store call.
TEST_F(LifecycleTest, FinalisationOfEachWalkResult) {
  auto wake = at_unix(1'800'000'000);
  auto make = [&](ExecutionPosition position) {
    auto s = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clock);
    s.update_position(std::move(position), clock);
    return s;
  };
  struct Case {
    std::string name;
    ExecutionPosition position;
    RuntimeError error;
    WorkflowStatus status;
  };
  std::vector<Case> cases;
  // At a fork or a delay position, the Waiting status takes that node's id.
  cases.push_back({"waiting at a fork", ExecutionPosition::AtFork{"f", {}, wake},
                   WorkflowError::Waiting{wake}, WorkflowStatus::Waiting{"f", wake}});
  cases.push_back({"waiting at a delay", ExecutionPosition::AtDelay{"d", wake, wake, "n"},
                   WorkflowError::Waiting{wake}, WorkflowStatus::Waiting{"d", wake}});
  // At a plain task position there is no node to name, so the Waiting status carries an empty id.
  cases.push_back({"waiting elsewhere", ExecutionPosition::AtTask{"t"},
                   WorkflowError::Waiting{wake}, WorkflowStatus::Waiting{"", wake}});
  // The signal wait is copied from the error itself, whatever the stored position is.
  cases.push_back({"awaiting", ExecutionPosition::AtTask{"t"},
                   WorkflowError::AwaitingSignal{"s", "go", wake},
                   WorkflowStatus::AwaitingSignal{"s", "go", wake}});
  for (auto& c : cases) {
    store.clear_log();
    auto snapshot = make(c.position);
    auto outcome = lifecycle::finalize_execution(std::unexpected(c.error), snapshot, store, clock);
    EXPECT_EQ(outcome, status(c.status)) << c.name;
    EXPECT_TRUE(store.calls.empty()) << c.name;
  }
}

// A run ends as completed or failed only as the store holds it. A save that
// fails leaves the run at its last checkpoint and says so, unless the store
// holds the run ended all the same (a commit whose answer was lost).
TEST_F(LifecycleTest, FinalisationReportsAnEndOnlyAsTheStoreHoldsIt) {
  // run_not_ended wraps the backend text; the literal pins the whole message that users see.
  const std::string not_ended = messages::run_not_ended("Backend error: injected");
  EXPECT_EQ(not_ended,
            "the store failed and the run was not ended: it stays at its last checkpoint, and a "
            "later resume or a worker carries it on (Backend error: injected)");
  // The run as stored before finalisation: in progress at task a.
  const auto fresh = [&] {
    auto s = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clock);
    s.update_position(ExecutionPosition::AtTask{"a"}, clock);
    return s;
  };
  // The snapshot a successful final save should leave behind. A walk error is recorded through its
  // display text as the failure reason.
  const auto ended = [&](RuntimeResult<core::Bytes> walk) {
    auto s = fresh();
    if (walk) {
      s.mark_completed(*walk, clock);
    } else {
      s.mark_failed(walk.error().display(), clock);
    }
    return s;
  };
  struct Case {
    std::string name;
    RuntimeResult<core::Bytes> walk;
    RunOutcome outcome;
  };
  // 1500 ms displays as "1.5s".
  const std::string timed_out = "Task 'a' timed out after 1.5s";
  // The backend-error case shows that a store error raised during the walk still ends the run as
  // failed, so long as the final save succeeds.
  const std::vector<Case> cases = {
      {"a timeout", std::unexpected(RuntimeError(WorkflowError::TaskTimedOut{"a", millis(1500)})),
       status(WorkflowStatus::Failed{timed_out})},
      {"a task failed for good", std::unexpected(RuntimeError(TaskError{"x"})),
       status(WorkflowStatus::Failed{"x"})},
      {"a store error the next save outlived",
       std::unexpected(RuntimeError(persistence::BackendError::backend("gone"))),
       status(WorkflowStatus::Failed{"Backend error: gone"})},
      {"an output", bytes("out"), completed("out")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved: the outcome, as stored.
    store.put(fresh());
    // Clearing the log restarts the call counts used by fail_op, and clearing the faults drops
    // those left by the previous case.
    store.clear_log();
    store.clear_faults();
    auto snapshot = fresh();
    EXPECT_EQ(lifecycle::finalize_execution(c.walk, snapshot, store, clock), c.outcome);
    EXPECT_EQ(store.stored("wf").state, ended(c.walk).state);

    // Not saved: the run stays where it was, and the error says so.
    store.put(fresh());
    store.clear_log();
    store.clear_faults();
    // The only save, the final one, fails. The run must stay exactly as fresh() left it, and the
    // error must be RunNotEnded.
    store.fail_op("save_snapshot", 1);
    snapshot = fresh();
    auto outcome = lifecycle::finalize_execution(c.walk, snapshot, store, clock);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              RuntimeError(RunNotEnded{persistence::BackendError::backend("injected")}));
    EXPECT_EQ(outcome.error().display(), not_ended);
    EXPECT_EQ(store.stored("wf"), fresh());

    // Stored, though the save's answer was an error: the outcome.
    store.put(fresh());
    store.clear_log();
    store.clear_faults();
    // The hook writes the ended state just before the save, and the save itself then reports
    // failure. Finalisation reloads, finds the run ended, and reports the outcome as though the
    // save had succeeded.
    store.before_op("save_snapshot", 1, [&] { store.put(ended(c.walk)); });
    store.fail_op("save_snapshot", 1);
    snapshot = fresh();
    EXPECT_EQ(lifecycle::finalize_execution(c.walk, snapshot, store, clock), c.outcome);

    // Neither saved nor readable: not ended, as far as anyone can tell.
    store.put(fresh());
    store.clear_log();
    store.clear_faults();
    store.fail_op("save_snapshot", 1);
    // When the reload fails as well, nothing can confirm an end, so the result is the same
    // not-ended error as a plain failed save.
    store.fail_op("load_snapshot", 1);
    snapshot = fresh();
    outcome = lifecycle::finalize_execution(c.walk, snapshot, store, clock);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), not_ended);
  }
}

TEST_F(LifecycleTest, FailedCompletionSaveLeavesTheRunInProgress) {
  auto tree = task("a");
  // With one task, the saves are the preparation, a's checkpoint and the completion, so only the
  // completion fails.
  store.fail_op("save_snapshot", 3);  // prepare, checkpoint, completion
  auto outcome = run(*tree);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), messages::run_not_ended("Backend error: injected"));
  EXPECT_TRUE(store.stored("wf").state.is<WorkflowSnapshotState::InProgress>());
}

TEST_F(LifecycleTest, CancelledRunReportsTheStoredDetailsOrNoneWhenTheReloadFails) {
  auto tree = task("a", task("b"));
  // The cancel request appears just before the second cancel check, so the run is stopped partway
  // through. The status reports the reason and requester read back from the store.
  store.before_op("check_and_cancel", 2,
                  [&] { store.request("wf", SignalKind::Cancel, "stop", "alice"); });
  EXPECT_EQ(run(*tree), status(WorkflowStatus::Cancelled{"stop", "alice"}));

  // A second store, so the reload of pause details can fail without touching the fixture's store.
  // The fixture's run() helper is bound to that store, hence the direct call below.
  RecordingStore other{clock};
  other.before_op("check_and_pause", 1,
                  [&] { other.request("wf", SignalKind::Pause, "hold", "bob"); });
  other.fail_op("load_snapshot", 1);
  auto outcome =
      lifecycle::run_durable(other, *tree, "hash", "wf", "a", bytes("in"), tasks.executor(), clock);
  // Without a readable reload, the run still reports Paused, only with no details.
  EXPECT_EQ(outcome, status(WorkflowStatus::Paused{}));
}

// --- resume ---

class ResumeTest : public LifecycleTest {
 protected:
  // Parks a run of `tree` and clears the logs.
  void park(const core::WorkflowContinuation& tree) {
    auto outcome = run(tree);
    ASSERT_TRUE(outcome);
    // Clears the logs so that later counts of store calls and tasks measure only the resume.
    store.clear_log();
    tasks.calls.clear();
  }
};

TEST_F(ResumeTest, MissingOrMismatchedSnapshotsAreRefused) {
  auto tree = task("a");
  auto missing = resume(*tree);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Snapshot not found: wf");

  ASSERT_TRUE(run(*tree));
  auto other = resume(*tree, "other");
  ASSERT_FALSE(other);
  // The "expected" hash in the message is the one given to resume, and the "found" hash is the
  // stored one.
  EXPECT_EQ(other.error().display(),
            "Workflow definition mismatch: expected hash 'other', found 'hash'");
}

TEST_F(ResumeTest, CompletedRunReportsItsStoredOutputAndRunsNothing) {
  auto tree = task("a");
  ASSERT_TRUE(run(*tree));
  tasks.calls.clear();
  // Resuming twice gives the same output and runs no task.
  EXPECT_EQ(resume(*tree), completed("a(in)"));
  EXPECT_EQ(resume(*tree), completed("a(in)"));
  EXPECT_TRUE(tasks.calls.empty());

  // The output is read again after the check; a failed read costs only it.
  store.clear_log();
  // The second load is the reread of the output. Its failure keeps the Completed status and drops
  // only the bytes.
  store.fail_op("load_snapshot", 2);
  EXPECT_EQ(resume(*tree), (RunOutcome{WorkflowStatus::Completed{}, std::nullopt}));
}

TEST_F(ResumeTest, EndedRunsAreReportedAsStored) {
  auto tree = task("a");
  auto s = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clock);
  s.mark_failed("it broke", clock);
  store.put(s);
  EXPECT_EQ(resume(*tree), status(WorkflowStatus::Failed{"it broke"}));

  s = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clock);
  // mark_cancelled takes the reason, the requester and the interrupted task, and resume reports
  // the first two unchanged.
  s.mark_cancelled("stop", "alice", "a", clock);
  store.put(s);
  EXPECT_EQ(resume(*tree), status(WorkflowStatus::Cancelled{"stop", "alice"}));
  EXPECT_TRUE(tasks.calls.empty());
}

TEST_F(ResumeTest, PausedRunStaysPausedUntilUnpaused) {
  auto tree = delay("d", secs(10), task("a"));
  park(*tree);
  store.request("wf", SignalKind::Pause, "hold", "bob");
  // check_and_pause applies the pending request, turning the parked run into a paused one.
  ASSERT_TRUE(store.check_and_pause("wf").value());
  clock.advance(secs(20));
  // Even with the delay's wake time 10s past, a paused run reports its pause details and runs
  // nothing.
  EXPECT_EQ(resume(*tree), status(WorkflowStatus::Paused{"hold", "bob"}));
  EXPECT_TRUE(tasks.calls.empty());

  ASSERT_TRUE(store.unpause("wf"));
  EXPECT_EQ(resume(*tree), completed("a(in)"));
}

TEST_F(ResumeTest, DelayBeforeItsWakeTimeKeepsWaiting) {
  auto tree = task("t", delay("d", secs(10), task("a")));
  park(*tree);
  // The wake time is taken at park time; setting the clock 1s earlier keeps the run waiting, with
  // no save.
  auto wake = *clock.now().checked_add(secs(10));
  clock.set(*wake.checked_sub(secs(1)));
  auto before = store.stored("wf");
  EXPECT_EQ(resume(*tree), status(WorkflowStatus::Waiting{"d", wake}));
  EXPECT_EQ(store.stored("wf"), before);
  EXPECT_EQ(store.count("save_snapshot"), 0u);

  // The wake time is inclusive: at exactly that instant the delay settles.
  clock.set(wake);
  EXPECT_EQ(resume(*tree), completed("a(t(in))"));
  EXPECT_EQ(tasks.task_ids(), Calls{"a"});
  // Settling moved the run to the next task and saved before the walk.
  EXPECT_EQ(store.saves.front().state.get_if<WorkflowSnapshotState::InProgress>()->position,
            ExecutionPosition(ExecutionPosition::AtTask{"a"}));
}

// With the delay as the last node, settling completes the run with t's recorded result and runs no
// task.
TEST_F(ResumeTest, LastDelayCompletesTheRunWithItsRecordedResult) {
  auto tree = task("t", delay("d", secs(10)));
  park(*tree);
  clock.advance(secs(10));
  EXPECT_EQ(resume(*tree), completed("t(in)"));
  EXPECT_EQ(store.stored("wf").state,
            WorkflowSnapshotState(WorkflowSnapshotState::Completed{bytes("t(in)")}));
  EXPECT_TRUE(tasks.calls.empty());
}

TEST_F(ResumeTest, FailedSaveWhileSettlingLeavesTheRunParked) {
  auto tree = task("t", delay("d", secs(10), task("a")));
  park(*tree);
  auto parked = store.stored("wf");
  clock.advance(secs(10));
  // The first save is the settling save, so its failure returns the raw backend error, leaves the
  // parked snapshot untouched and runs no task.
  store.fail_op("save_snapshot", 1);
  auto outcome = resume(*tree);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "Backend error: injected");
  EXPECT_EQ(store.stored("wf"), parked);
  EXPECT_TRUE(tasks.calls.empty());
}

TEST_F(ResumeTest, ForkBeforeItsWakeTimeKeepsWaiting) {
  auto tree = fork_of("f", branches(delay("d", secs(10), task("x")), task("y")), task("j"));
  park(*tree);
  // The fork's wake time is read from the stored position, because the delay inside branch x set
  // it.
  auto wake = std::get<ExecutionPosition::AtFork>(stored_progress().position.value).wake_at;
  EXPECT_EQ(resume(*tree), status(WorkflowStatus::Waiting{"f", wake}));
  clock.set(wake);
  auto outcome = resume(*tree);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->first, WorkflowStatus(WorkflowStatus::Completed{}));
  // Only the delayed branch x and the join j run; branch y finished while the run was parked.
  EXPECT_EQ(tasks.task_ids(), (Calls{"x", "j"}));
}

TEST_F(ResumeTest, SignalWaitTakesTheOldestEventAndCarriesOn) {
  auto tree = task("t", await_signal("s", "go", std::nullopt, task("a")));
  park(*tree);
  // With no timeout, the status has no deadline, and waiting again saves nothing.
  EXPECT_EQ(resume(*tree), status(WorkflowStatus::AwaitingSignal{"s", "go", std::nullopt}));
  EXPECT_EQ(store.count("save_snapshot"), 0u);

  store.push_event("wf", "go", bytes("first"));
  store.push_event("wf", "go", bytes("second"));
  // The oldest event is consumed, and its payload, not t's output, becomes a's input; the second
  // event stays queued.
  EXPECT_EQ(resume(*tree), completed("a(first)"));
  EXPECT_EQ(store.queued("wf", "go"), 1u);
  EXPECT_EQ(tasks.calls[0].input, "first");
}

TEST_F(ResumeTest, LastSignalWaitCompletesWithThePayload) {
  auto tree = task("t", await_signal("s", "go"));
  park(*tree);
  store.push_event("wf", "go", bytes("payload"));
  // As the last node, the signal wait completes the run with the payload as its output.
  EXPECT_EQ(resume(*tree), completed("payload"));
  EXPECT_EQ(store.stored("wf").state,
            WorkflowSnapshotState(WorkflowSnapshotState::Completed{bytes("payload")}));
}

TEST_F(ResumeTest, TimedOutSignalWaitHandsOnEmptyBytes) {
  auto tree = task("t", await_signal("s", "go", secs(30), task("a")));
  park(*tree);
  auto wake = *clock.now().checked_add(secs(30));
  // One millisecond before the deadline the run still waits; at the deadline itself the wait times
  // out.
  clock.set(*wake.checked_sub(millis(1)));
  EXPECT_EQ(resume(*tree), status(WorkflowStatus::AwaitingSignal{"s", "go", wake}));
  clock.set(wake);
  // A timed-out wait hands on empty bytes, so a's output is "a()".
  EXPECT_EQ(resume(*tree), completed("a()"));
  EXPECT_EQ(store.stored("wf").state.is<WorkflowSnapshotState::Completed>(), true);

  auto last = task("t", await_signal("s", "go", secs(30)));
  park(*last);
  clock.advance(secs(30));
  // A timed-out last wait completes the run with an empty output.
  EXPECT_EQ(resume(*last), completed(""));
}

TEST_F(ResumeTest, RequestsWinOverAQueuedEvent) {
  auto tree = task("t", await_signal("s", "go", std::nullopt, task("a")));
  // park() runs the tree from scratch, so the second iteration starts clean even though the first
  // one cancelled the run.
  for (SignalKind kind : {SignalKind::Cancel, SignalKind::Pause}) {
    park(*tree);
    store.push_event("wf", "go", bytes("payload"));
    store.request("wf", kind, "why", "who");
    auto outcome = resume(*tree);
    if (kind == SignalKind::Cancel) {
      EXPECT_EQ(outcome, status(WorkflowStatus::Cancelled{"why", "who"}));
      // The cancelled run records the signal wait's id "s" as the task it interrupted.
      EXPECT_EQ(
          store.stored("wf").state.get_if<WorkflowSnapshotState::Cancelled>()->interrupted_at_task,
          "s");
    } else {
      EXPECT_EQ(outcome, status(WorkflowStatus::Paused{"why", "who"}));
    }
    EXPECT_EQ(store.queued("wf", "go"), 1u);
    EXPECT_TRUE(tasks.calls.empty());
    // Consumes the leftover event so that the next iteration starts with an empty queue.
    store.consume_event("wf", "go").value();
  }
}

TEST_F(ResumeTest, ParkedDelayAppliesPendingRequests) {
  auto tree = delay("d", secs(10), task("a"));
  park(*tree);
  store.request("wf", SignalKind::Cancel, "stop", "alice");
  EXPECT_EQ(resume(*tree), status(WorkflowStatus::Cancelled{"stop", "alice"}));
  // The resume loads the run, checks for a cancel at delay d, then loads again to read the stored
  // cancel details.
  EXPECT_EQ(store.calls, (Calls{"load_snapshot", "check_and_cancel d", "load_snapshot"}));

  // Unlike finalisation, a failed reload here is an error.
  park(*tree);
  store.request("wf", SignalKind::Pause);
  // The second load is the reload of the pause details. Here it surfaces as an error, whereas
  // finalisation fell back to a detail-less Paused.
  store.fail_op("load_snapshot", 2);
  auto failed = resume(*tree);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Backend error: injected");
}

TEST_F(ResumeTest, InterruptedRunCarriesOnFromItsLastResult) {
  // The process went away after a's checkpoint.
  auto s = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clock);
  // A hand-built snapshot: a's result "A" was checkpointed and the position moved on to b.
  s.mark_task_completed("a", bytes("A"), clock);
  s.update_position(ExecutionPosition::AtTask{"b"}, clock);
  store.put(s);
  auto tree = task("a", task("b"));
  // b receives a's stored result, and a does not run again.
  EXPECT_EQ(resume(*tree), completed("b(A)"));
  EXPECT_EQ(tasks.task_ids(), Calls{"b"});
}

// The process ended inside a fork, after its first branch finished: the last
// result is that branch's. The branches still to run get the fork's own input,
// also when the fork comes first or after a delay, which hands on its input.
TEST_F(ResumeTest, BranchesLeftByAnInterruptedForkGetTheForkInput) {
  struct Case {
    Node tree;
    std::vector<std::string> done;
  };
  Case cases[2];
  // Both cases mark task a as done; its recorded result "a(in)" is what a completed in-order walk
  // would produce.
  cases[0] = {fork_of("a||b", branches(task("a"), task("b")), task("j")), {"a"}};
  cases[1] = {delay("d", secs(5), fork_of("a||b", branches(task("a"), task("b")), task("j"))),
              {"d", "a"}};
  for (auto& c : cases) {
    tasks.calls.clear();
    auto s = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clock);
    s.update_position(ExecutionPosition::AtTask{"a"}, clock);
    for (const auto& id : c.done)
      s.mark_task_completed(id, bytes(id == "d" ? "in" : "a(in)"), clock);
    store.put(s);
    // The join sees a's recorded result together with b's fresh result on "in". b gets the fork's
    // input, not the last result "a(in)".
    EXPECT_EQ(resume(*c.tree), completed("j(" + join_json({{"a", "a(in)"}, {"b", "b(in)"}}) + ")"))
        << c.tree->id();
    EXPECT_EQ(tasks.task_ids(), (Calls{"b", "j"})) << c.tree->id();
    EXPECT_EQ(tasks.calls[0].input, "in") << c.tree->id();
  }
}

TEST_F(ResumeTest, NoInputToCarryOnWith) {
  auto s = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clock);
  // With the initial input removed and no completed task, resume has nothing to feed the current
  // task.
  s.initial_input.reset();
  s.update_position(ExecutionPosition::AtTask{"a"}, clock);
  store.put(s);
  auto outcome = resume(*task("a"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(),
            "Cannot resume workflow: no completed tasks and initial input not stored");
}

TEST(ResumeInputTest, TextsOfEachRefusal) {
  core::ManualClock clock;
  auto s = WorkflowSnapshot::with_initial_input("wf", "hash", bytes("in"), clock);
  // With no completed task, the resume input is the initial input.
  EXPECT_EQ(text(*lifecycle::get_resume_input(s)), "in");

  s.mark_task_completed("a", bytes("A"), clock);
  // After a task completes, its stored result takes precedence over the initial input.
  EXPECT_EQ(text(*lifecycle::get_resume_input(s)), "A");

  // A last-completed id with no stored result under it makes resume refuse.
  s.state.get_if<WorkflowSnapshotState::InProgress>()->last_completed_task_id = "gone";
  EXPECT_EQ(lifecycle::get_resume_input(s).error().display(),
            "Cannot resume workflow: no task results available");

  // An ended run is refused before any input lookup.
  s.mark_failed("x", clock);
  EXPECT_EQ(lifecycle::get_resume_input(s).error().display(),
            "Cannot resume workflow: workflow not in progress");
}

}  // namespace
}  // namespace velmor::runtime
