// One offered run through the worker: the claim and the re-read under it,
// the run carried on as a resume would carry it (through delays, signal
// waits and forks) to its end or to where it parks, retries left to later
// searches, failures that end the run, and the claim released in every case.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

#include "runtime_fixtures.h"
#include "velmor/runtime/execution/lifecycle.h"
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

// Fixture that runs offered tasks through a PooledWorker against a WorkerStore. Tests set up and
// inspect state through store->inner, so their own reads, writes and probes stay out of the
// store's call log and counts and never hit an injected failure or hook.
class WorkerTaskTest : public ::testing::Test {
 protected:
  // The worker and its claim keeper share one store and the manual clock, so the keeper's renewals
  // and late releases are logged and counted like the worker's own calls and follow the test's
  // time, not wall time.
  WorkerTaskTest() {
    worker.worker_id = "w1";
    worker.claim_ttl = secs(300);
    worker.backend = store;
    worker.clock = &clock;
    worker.clock_recheck = millis(1);
    worker.keeper = std::make_shared<ClaimKeeper>(store, clock, millis(1));
  }

  // A new instance standing at the tree's first task.
  void start(const WorkflowContinuation& tree, const std::string& id = "i1") {
    // The definition hash "hash" must match the one the worker is handed, which run() takes from
    // the offer; a different one gives DefinitionMismatch, as OffersThatNoLongerHoldRunNothing
    // shows.
    auto snapshot = WorkflowSnapshot::with_initial_input(id, "hash", bytes("in"), clock);
    // Standing at the tree's first task is what lets the search offer the new instance.
    snapshot.update_position(ExecutionPosition::AtTask{std::string(tree.first_task_id())}, clock);
    // ASSERT_TRUE in a void helper only returns from the helper; the calling test goes on after a
    // failed save.
    ASSERT_TRUE(store->inner.save_snapshot(snapshot));
  }
  // What a search offers now (moving parked runs on as it does).
  std::vector<AvailableTask> search() {
    // Limit 10 and no hash filter. As the comment above says, the search also moves parked runs
    // on, so offered() and offers() after clock.advance are what let a finished delay be offered
    // again.
    auto tasks = store->inner.find_available_tasks("w1", 10, {});
    EXPECT_TRUE(tasks) << tasks.error().display();
    return tasks ? *tasks : std::vector<AvailableTask>{};
  }
  // When the instance is not offered, the expectation fails but a placeholder with task id "?" is
  // returned, so the caller can go on running it.
  AvailableTask offered(const std::string& id = "i1") {
    auto tasks = search();
    auto it = std::find_if(tasks.begin(), tasks.end(),
                           [&](const AvailableTask& t) { return t.instance_id == id; });
    EXPECT_NE(it, tasks.end()) << id << " not offered";
    return it != tasks.end() ? *it : AvailableTask{id, "?", "hash", bytes("")};
  }
  // Tests use this to check that a parked or retried run is not offered before its time.
  bool offers(const std::string& id) {
    auto tasks = search();
    return std::any_of(tasks.begin(), tasks.end(),
                       [&](const AvailableTask& t) { return t.instance_id == id; });
  }
  // between_steps is handed to the worker as is; it is empty unless a test passes one, as the stop
  // test does.
  RuntimeResult<WorkflowStatus> run(const WorkflowContinuation& tree, const AvailableTask& task,
                                    std::function<bool()> between_steps = {}) {
    return worker.execute_external_task(task.definition_hash, tree, exec.executor(), task,
                                        std::move(between_steps));
  }
  RuntimeResult<WorkflowStatus> run_offered(const WorkflowContinuation& tree,
                                            const std::string& id = "i1") {
    return run(tree, offered(id));
  }
  // Dereferences the load without a check: only for instances the test knows exist.
  WorkflowSnapshot stored(const std::string& id = "i1") { return *store->inner.load_snapshot(id); }
  // Whether a live claim keeps `node` from another runner (probed without
  // leaving a claim behind).
  bool held(const std::string& node, const std::string& id = "i1") {
    // A probe claim with a 1 s lifetime succeeds only when no live claim holds the node; when it
    // does, it is released at once. The result is true only when the call succeeded and got no
    // claim, so a store error reads as not held.
    auto claim = store->inner.claim_task(id, node, "probe", secs(1));
    if (claim && *claim) {
      EXPECT_TRUE(store->inner.release_task_claim(id, node, "probe"));
    }
    return claim && !*claim;
  }
  // Renders a snapshot for comparisons: the task id when in progress at a task, otherwise the
  // state text or position kind in angle brackets, so a mismatch prints readable text.
  std::string at_task(const WorkflowSnapshot& s) {
    auto* state = s.state.get_if<WorkflowSnapshotState::InProgress>();
    if (!state) return "<" + std::string(s.state.state_text()) + ">";
    auto* at = state->position.get_if<ExecutionPosition::AtTask>();
    return at ? at->task_id : "<" + std::string(state->position.variant_name()) + ">";
  }
  std::optional<std::string> failure(const std::string& id = "i1") {
    auto s = stored(id);
    auto* failed = s.state.get_if<WorkflowSnapshotState::Failed>();
    return failed ? std::optional<std::string>(failed->error) : std::nullopt;
  }

  // Declaration order matters: members are destroyed in reverse, so the worker (and its keeper)
  // and the executor go first, then threads_ended waits for keeper threads to drop the store, and
  // only then are the store and the clock it reads destroyed.
  core::ManualClock clock{at_unix(1'700'000'000)};
  std::shared_ptr<WorkerStore> store = std::make_shared<WorkerStore>(clock);
  KeeperThreadsEnded threads_ended{store};
  TestExecutor exec{clock};
  PooledWorker worker;
};

// Outputs nest (each task wraps its input in its id), so "c(b(a(in)))" proves each task got the
// one before's output; each task also records whether its own node was held while it ran.
TEST_F(WorkerTaskTest, AnOfferedRunIsCarriedToItsEndUnderItsClaims) {
  core::SharedContinuation tree = task("a", task("b", task("c")));
  start(*tree);
  std::vector<bool> held_while_running;
  for (auto id : {"a", "b", "c"}) {
    exec.on(id, [&, id = std::string(id)](const core::Bytes& input) -> TestExecutor::Result {
      held_while_running.push_back(held(id));
      return bytes(id + "(" + std::string(input.view()) + ")");
    });
  }
  auto result = run_offered(*tree);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, WorkflowStatus::Completed{});
  EXPECT_EQ(exec.task_ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(held_while_running, (std::vector<bool>{true, true, true}));
  auto s = stored();
  ASSERT_TRUE(s.state.is<WorkflowSnapshotState::Completed>());
  EXPECT_EQ(text(s.state.get_if<WorkflowSnapshotState::Completed>()->final_output), "c(b(a(in)))");
  for (auto id : {"a", "b", "c"}) EXPECT_FALSE(held(id)) << id;
  // The claim, then the read under it, then the walk's first guard check.
  auto calls = store->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"claim_task a", "load_snapshot", "apply_pending_request a"}));
}

// Two instances take the same path; only i2 has the "go" event queued before any run, so they part
// at the signal wait.
TEST_F(WorkerTaskTest, DelaysAndSignalWaitsParkTheRunAsAResumeWould) {
  core::SharedContinuation tree =
      task("a", delay("d", secs(10), task("b", await_signal("s", "go", secs(60), task("c")))));
  start(*tree, "i1");
  start(*tree, "i2");
  ASSERT_TRUE(store->inner.send_event("i2", "go", bytes("early")));
  const auto t0 = clock.now();

  for (auto id : {"i1", "i2"}) {
    auto parked = run_offered(*tree, id);
    ASSERT_TRUE(parked) << parked.error().display();
    // Both park at delay "d" until t0 + 10 s, with no claim left on it and no offer before that
    // time; only "a" has run so far.
    EXPECT_EQ(*parked, (WorkflowStatus::Waiting{"d", t0.saturating_add(secs(10))}));
    EXPECT_FALSE(held("d", id));
    EXPECT_FALSE(offers(id));
  }
  EXPECT_EQ(exec.task_ids(), (std::vector<std::string>{"a", "a"}));

  // At exactly the delay's end the next searches move both runs to "b". i1 has no event and parks
  // at the wait with a timeout 60 s from now; i2 takes its queued event, whose payload becomes c's
  // input, hence "c(early)".
  clock.advance(secs(10));
  // The search moves both on to "b". Without an event the run parks at the
  // wait with its timeout; with one queued it takes it and carries on.
  auto waiting = run_offered(*tree, "i1");
  ASSERT_TRUE(waiting) << waiting.error().display();
  EXPECT_EQ(*waiting,
            (WorkflowStatus::AwaitingSignal{"s", "go", clock.now().saturating_add(secs(60))}));
  EXPECT_FALSE(held("s"));
  auto through = run_offered(*tree, "i2");
  ASSERT_TRUE(through) << through.error().display();
  EXPECT_EQ(*through, WorkflowStatus::Completed{});
  EXPECT_EQ(text(stored("i2").state.get_if<WorkflowSnapshotState::Completed>()->final_output),
            "c(early)");

  // Once its event is sent, i1 is offered again and c receives "late".
  ASSERT_TRUE(store->inner.send_event("i1", "go", bytes("late")));
  auto done = run_offered(*tree, "i1");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, WorkflowStatus::Completed{});
  EXPECT_EQ(text(stored("i1").state.get_if<WorkflowSnapshotState::Completed>()->final_output),
            "c(late)");
  // Parked nodes are the walk's to settle, never the executor's to run.
  EXPECT_EQ(exec.count("d") + exec.count("s"), 0);
  // Each real task ran exactly once per instance: two runs in all.
  for (auto id : {"a", "b", "c"}) EXPECT_EQ(exec.count(id), 2) << id;
}

// Fork "f" with two branches of two tasks each, joined at "j" and ending at "z"; this worker runs
// every branch itself, one after the other in the order shown.
TEST_F(WorkerTaskTest, AForkIsCarriedThroughItsBranchesAndJoinToTheEnd) {
  core::SharedContinuation tree = task(
      "a",
      fork_of("f", branches(task("p1", task("p2")), task("q1", task("q2"))), task("j", task("z"))));
  start(*tree);
  auto result = run_offered(*tree);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, WorkflowStatus::Completed{});
  EXPECT_EQ(exec.task_ids(), (std::vector<std::string>{"a", "p1", "p2", "q1", "q2", "j", "z"}));
  // The join is the sixth call in the order above; its input kind is branch results, a JSON of
  // each branch's first task id mapped to that branch's last output.
  const auto& join = exec.calls[5];
  EXPECT_EQ(join.kind, TaskInputKind::kBranchResults);
  EXPECT_EQ(join.input, join_json({{"p1", "p2(p1(a(in)))"}, {"q1", "q2(q1(a(in)))"}}));
  auto s = stored();
  EXPECT_EQ(text(s.state.get_if<WorkflowSnapshotState::Completed>()->final_output),
            "z(j(" + join.input + "))");
  // No claim is left on any node, the fork node "f" included.
  for (auto id : {"a", "f", "p1", "q1", "j", "z"}) EXPECT_FALSE(held(id)) << id;
}

// The policy allows two retries and the executor fails "a" three times with "boom #1", "#2", "#3",
// so two attempts are deferred and the third fails the run.
TEST_F(WorkerTaskTest, ARetryIsLeftToALaterSearchUntilNoneIsLeft) {
  core::SharedContinuation tree = task_with("a", std::nullopt, policy(2, secs(10)), task("b"));
  start(*tree);
  exec.fail("a", 3, "boom", true);
  const auto t0 = clock.now();

  for (std::uint32_t attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto task_a = offered();
    auto result = run(*tree, task_a);
    ASSERT_TRUE(result) << result.error().display();
    // Recorded as this worker's failure and saved; the worker did not wait.
    auto s = stored();
    const auto& retry = s.task_retries.at("a");
    // A deferred retry returns Waiting with an empty node and the retry time the store recorded
    // for "a".
    EXPECT_EQ(*result, (WorkflowStatus::Waiting{"", retry.next_retry_at}));
    EXPECT_EQ(retry.attempts, attempt);
    EXPECT_EQ(retry.last_error, "boom #" + std::to_string(attempt));
    EXPECT_EQ(retry.last_failed_worker, "w1");
    EXPECT_EQ(at_task(s), "a");
    EXPECT_FALSE(held("a"));
    EXPECT_EQ(exec.count("a"), static_cast<int>(attempt));
    // The attempt ran at the current clock time: the worker recorded the failure and returned
    // rather than waiting out the retry delay.
    EXPECT_EQ(exec.calls.back().at, clock.now());

    // Not before its time, even when offered from an earlier look.
    EXPECT_FALSE(offers("i1"));
    ASSERT_TRUE(run(*tree, task_a));
    EXPECT_EQ(exec.count("a"), static_cast<int>(attempt));
    // Moving the clock 60 s takes it past the retry time, so the next iteration's search offers
    // the run again.
    clock.advance(secs(60));
  }
  EXPECT_GT(clock.now(), t0);

  // The third failure leaves no retry: the run fails with that error and "b" never runs.
  auto last = run_offered(*tree);
  ASSERT_TRUE(last) << last.error().display();
  EXPECT_EQ(*last, WorkflowStatus::Failed{"boom #3"});
  EXPECT_EQ(failure(), "boom #3");
  EXPECT_EQ(exec.count("b"), 0);
  EXPECT_FALSE(held("a"));
}

// Each case fails the run at "a" for good. Each uses its own instance (i1, i2, ...) and its own
// TestExecutor, so counts start at zero per case; runs is 1 except where the task must not run at
// all.
TEST_F(WorkerTaskTest, ATaskThatFailsForGoodFailsTheRunAndLetsItGo) {
  auto panicked = [](std::string message) {
    return RuntimeError(WorkflowError::TaskPanicked{std::move(message)}).display();
  };
  struct Case {
    std::string name;
    core::SharedContinuation tree;
    std::function<void(TestExecutor&)> script;
    std::string error;
    int runs = 1;
  };
  std::vector<Case> cases = {
      {"error without a policy", task("a", task("b")),
       [](TestExecutor& e) { e.fail("a", 1, "bad input"); }, "bad input"},
      {"max_retries 0", task_with("a", std::nullopt, policy(0, secs(1)), task("b")),
       [](TestExecutor& e) { e.fail("a", 1, "bad input"); }, "bad input"},
      {"panic", task("a", task("b")),
       [](TestExecutor& e) {
         e.on("a", [](const core::Bytes&) -> TestExecutor::Result {
           throw std::runtime_error("kaboom");
         });
       },
       panicked("kaboom")},
      {"panic without a text", task("a", task("b")),
       [](TestExecutor& e) {
         // Throwing a value that is not an exception gives a fixed message.
         e.on("a", [](const core::Bytes&) -> TestExecutor::Result { throw 42; });
       },
       panicked("Task panicked with unknown payload")},
      {"timed out", task_with("a", secs(10), std::nullopt, task("b")),
       [](TestExecutor& e) { e.takes("a", secs(20)); },
       RuntimeError(WorkflowError::TaskTimedOut{"a", millis(10'000)}).display()},
      {"deadline passed before it ran", task_with("a", core::Duration{0, 999'999}, std::nullopt),
       [](TestExecutor&) {}, RuntimeError(WorkflowError::TaskTimedOut{"a", millis(0)}).display(),
       0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "i" + std::to_string(++n);
    TestExecutor tasks{clock};
    c.script(tasks);
    start(*c.tree, id);
    // Called directly with "hash" and the case's own executor in place of the fixture's exec.
    auto result = worker.execute_external_task("hash", *c.tree, tasks.executor(), offered(id));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, WorkflowStatus::Failed{c.error});
    EXPECT_EQ(failure(id), c.error);
    EXPECT_EQ(tasks.count("a"), c.runs);
    EXPECT_EQ(tasks.count("b"), 0);
    EXPECT_FALSE(held("a", id));
  }
}

// A timeout of 1.5 s, a task taking 2 s and one retry left: the timeout is recorded as the retry's
// error, the task deadline is cleared and the run stays at "t".
TEST_F(WorkerTaskTest, ATimedOutTaskWithARetryLeftIsRetriedLater) {
  core::SharedContinuation tree = task_with("t", millis(1500), policy(1, secs(1)));
  start(*tree);
  exec.takes("t", secs(2));
  auto result = run_offered(*tree);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is<WorkflowStatus::Waiting>());
  auto s = stored();
  EXPECT_EQ(s.task_retries.at("t").last_error,
            RuntimeError(WorkflowError::TaskTimedOut{"t", millis(1500)}).display());
  EXPECT_FALSE(s.task_deadline);
  EXPECT_EQ(at_task(s), "t");
  EXPECT_FALSE(held("t"));
}

TEST_F(WorkerTaskTest, AStopBetweenStepsGivesTheRunUpAtItsNextTask) {
  // The timeout makes a checkpoint just before each task runs: the run is
  // not given up there, or the task would run unheld.
  core::SharedContinuation tree =
      task_with("a", secs(100), std::nullopt, task_with("b", secs(100), std::nullopt));
  start(*tree);
  bool held_while_running = false;
  exec.on("a", [&](const core::Bytes&) -> TestExecutor::Result {
    held_while_running = held("a");
    return bytes("done");
  });
  // The stop check always says stop; the run still finishes "a" under its claim, saves its result,
  // moves to "b" and returns InProgress without claiming "b".
  auto result = run(*tree, offered(), [] { return true; });
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, WorkflowStatus::InProgress{});
  EXPECT_TRUE(held_while_running);
  EXPECT_EQ(exec.task_ids(), std::vector<std::string>{"a"});
  auto s = stored();
  EXPECT_EQ(at_task(s), "b");
  EXPECT_EQ(text(*s.get_task_result_bytes("a")), "done");
  EXPECT_FALSE(held("b"));

  // The next runner carries it on from there.
  auto rest = run_offered(*tree);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, WorkflowStatus::Completed{});
  EXPECT_EQ(exec.task_ids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(WorkerTaskTest, RequestsTakeEffectAtTheGuardsAroundEachTask) {
  core::SharedContinuation tree = task("a", task("b"));
  start(*tree);
  start(*tree, "i2");
  // Cancel stored between the offer and the claim: the task never runs.
  auto first = offered("i1");
  // The hook fires on this store's first claim_task call, which is this run's claim, so the cancel
  // lands after the offer and before the claim.
  store->before_op("claim_task", 1, [&] {
    ASSERT_TRUE(
        store->inner.store_signal("i1", core::SignalKind::Cancel, {"stop", "ops", clock.now()}));
  });
  // The cancel is found before "a" runs: no task runs and the cancel records "a" as where it was
  // interrupted.
  auto cancelled = run(*tree, first);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, (WorkflowStatus::Cancelled{"stop", "ops"}));
  EXPECT_TRUE(exec.calls.empty());
  auto c = stored("i1");
  ASSERT_TRUE(c.state.is<WorkflowSnapshotState::Cancelled>());
  EXPECT_EQ(c.state.get_if<WorkflowSnapshotState::Cancelled>()->interrupted_at_task, "a");
  EXPECT_FALSE(held("a", "i1"));

  // Pause stored while the task runs: the result is saved first.
  exec.on("a", [&](const core::Bytes&) -> TestExecutor::Result {
    EXPECT_TRUE(
        store->inner.store_signal("i2", core::SignalKind::Pause, {"later", "me", clock.now()}));
    return bytes("out");
  });
  auto paused = run_offered(*tree, "i2");
  ASSERT_TRUE(paused);
  EXPECT_EQ(*paused, (WorkflowStatus::Paused{"later", "me"}));
  auto p = stored("i2");
  auto* state = p.state.get_if<WorkflowSnapshotState::Paused>();
  ASSERT_TRUE(state);
  EXPECT_EQ(text(state->completed_tasks.at("a").output), "out");
  EXPECT_EQ(state->position, ExecutionPosition(ExecutionPosition::AtTask{"b"}));
  EXPECT_EQ(exec.count("b"), 0);
  EXPECT_FALSE(held("b", "i2"));
}

TEST_F(WorkerTaskTest, OffersThatNoLongerHoldRunNothing) {
  core::SharedContinuation tree = task("a", task("b"));
  start(*tree);
  auto task_a = offered();

  auto missing_task = task_a;
  // A task id not in the tree fails with TaskNotFound.
  missing_task.task_id = "zz";
  auto not_found = run(*tree, missing_task);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error(), RuntimeError(WorkflowError::TaskNotFound{"zz"}));

  auto no_snapshot = task_a;
  // An instance with no snapshot fails with a store error and leaves no claim behind.
  no_snapshot.instance_id = "ghost";
  auto unloaded = run(*tree, no_snapshot);
  ASSERT_FALSE(unloaded);
  EXPECT_TRUE(unloaded.error().is<persistence::BackendError>());
  EXPECT_FALSE(held("a", "ghost"));

  // Started afresh by another workflow since the search: that run's failure
  // to start here, which leaves it as it is.
  auto before = stored();
  // A definition hash different from the stored one fails with DefinitionMismatch and leaves the
  // snapshot exactly as it was.
  auto mismatch = worker.execute_external_task("other", *tree, exec.executor(), task_a);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), RuntimeError(WorkflowError::DefinitionMismatch{"other", "hash"}));
  EXPECT_EQ(stored(), before);
  EXPECT_FALSE(held("a"));

  // Held by another runner: nothing happens.
  auto other = store->inner.claim_task("i1", "a", "w2", secs(300));
  ASSERT_TRUE(other && *other);
  auto result = run(*tree, task_a);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, WorkflowStatus::InProgress{});
  EXPECT_TRUE(exec.calls.empty());
  EXPECT_EQ(store->count("save_held"), 0u);
  EXPECT_TRUE(held("a"));
}

TEST_F(WorkerTaskTest, ATaskDoneOrDeferredElsewhereSinceTheSearchIsNotRunAgain) {
  core::SharedContinuation tree = task("a", task("b"));
  for (auto id : {"i1", "i2", "i3"}) start(*tree, id);
  // One search before any change, so every offer below is stale by the time it runs.
  auto offers_now = search();
  auto offer_of = [&](const std::string& id) {
    return *std::find_if(offers_now.begin(), offers_now.end(),
                         [&](const AvailableTask& t) { return t.instance_id == id; });
  };
  auto meanwhile = [&](const std::string& id, std::function<void(WorkflowSnapshot&)> change) {
    // The hook targets the next claim_task call (count + 1), so each change lands between the
    // stale offer and the worker's claim; id and change are copied because the hook runs after
    // this lambda returns.
    store->before_op("claim_task", store->count("claim_task") + 1, [this, id, change] {
      auto s = stored(id);
      change(s);
      ASSERT_TRUE(store->inner.save_snapshot(s));
    });
  };

  std::map<std::string, std::function<void(WorkflowSnapshot&)>> changes = {
      // Run by another runner, which moved on and let the claim go.
      {"i1",
       [&](WorkflowSnapshot& s) {
         s.mark_task_completed("a", bytes("theirs"), clock);
         s.update_position(ExecutionPosition::AtTask{"b"}, clock);
       }},
      // Cancelled.
      {"i2", [&](WorkflowSnapshot& s) { s.mark_cancelled("stop", "ops", std::nullopt, clock); }},
      // Failed elsewhere, its retry set for later.
      {"i3",
       [&](WorkflowSnapshot& s) {
         // Recorded as w2's failure with its retry set for later; attempts stay at 1 below, so the
         // worker neither runs "a" nor adds a failure.
         s.record_retry("a", policy(3, secs(60)), "boom", std::string("w2"), clock);
       }},
  };
  for (const auto& [id, change] : changes) {
    meanwhile(id, change);
    auto result = run(*tree, offer_of(id));
    ASSERT_TRUE(result) << id;
    EXPECT_EQ(*result, WorkflowStatus::InProgress{}) << id;
    EXPECT_FALSE(held("a", id)) << id;
  }
  EXPECT_TRUE(exec.calls.empty());
  EXPECT_EQ(text(*stored("i1").get_task_result_bytes("a")), "theirs");
  EXPECT_TRUE(stored("i2").state.is<WorkflowSnapshotState::Cancelled>());
  EXPECT_EQ(stored("i3").task_retries.at("a").attempts, 1u);
}

TEST_F(WorkerTaskTest, TheHeartbeatKeepsALongTasksClaimAndItsDeadlineStillCounts) {
  // The claim lasts 300 s and the task's own deadline is 400 s.
  core::SharedContinuation tree = task_with("a", secs(400), std::nullopt, task("b"));
  start(*tree);
  bool held_at_300 = false;
  exec.on("a", [&](const core::Bytes&) -> TestExecutor::Result {
    // Each 150 s move lets the keeper renew; by 300 s the first claim, taken at time 0 with a 300
    // s lifetime, would be at its end, so held("a") shows the renewals kept it.
    clock.advance(secs(150));
    EXPECT_TRUE(store->wait_for_count("renew_claim", 1));
    clock.advance(secs(150));
    EXPECT_TRUE(store->wait_for_count("renew_claim", 2));
    // The first claim would have expired now; the renewals keep it.
    held_at_300 = held("a");
    return bytes("done");
  });
  auto result = run_offered(*tree);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, WorkflowStatus::Completed{});
  EXPECT_TRUE(held_at_300);
  EXPECT_FALSE(held("a"));

  // A result that arrives after the deadline is a timeout, renewals or not.
  core::SharedContinuation slow = task_with("s", secs(100), std::nullopt);
  start(*slow, "i2");
  exec.on("s", [&](const core::Bytes&) -> TestExecutor::Result {
    clock.advance(secs(160));
    EXPECT_TRUE(store->wait_for_count("renew_claim", 3));
    return bytes("late");
  });
  auto late = run_offered(*slow, "i2");
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, WorkflowStatus::Failed{
                       RuntimeError(WorkflowError::TaskTimedOut{"s", millis(100'000)}).display()});
}

TEST_F(WorkerTaskTest, ARenewalThatThrowsCountsAsAFailedRenewal) {
  core::SharedContinuation tree = task("a", task("b"));
  start(*tree);
  // The first renewal throws from the hook; enter still counts the call as returned, so
  // wait_for_count(…, 1) below sees it.
  store->before_op("renew_claim", 1, [] { throw std::runtime_error("store broke"); });
  exec.on("a", [&](const core::Bytes&) -> TestExecutor::Result {
    clock.advance(secs(150));
    EXPECT_TRUE(store->wait_for_count("renew_claim", 1));
    // Tried again a moment later, not a period later.
    EXPECT_TRUE(store->nudge_until_count(clock, "renew_claim", 2));
    return bytes("done");
  });
  auto result = run_offered(*tree);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, WorkflowStatus::Completed{});
}

TEST_F(WorkerTaskTest, WithoutAClaimLifetimeNothingIsRenewed) {
  // With no claim lifetime nothing is renewed, even for a task taking 1000 s.
  worker.claim_ttl.reset();
  core::SharedContinuation tree = task("a", task("b"));
  start(*tree);
  exec.takes("a", secs(1000));
  auto result = run_offered(*tree);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, WorkflowStatus::Completed{});
  EXPECT_EQ(store->count("renew_claim"), 0u);
}

// The store goes away while the worker's task runs: the worker records no
// failure (it could store none), and its keeper gives the claim back once
// the store answers again, long before the claim's lifetime, so the next
// search offers the run again and the worker carries it on.
TEST_F(WorkerTaskTest, AStoreGoneAsTheRunEndsLeavesItForALaterSearch) {
  core::SharedContinuation tree = task("a", task("b"));
  start(*tree);
  bool away_in_a = true;
  exec.on("a", [&](const core::Bytes& input) -> TestExecutor::Result {
    // The store goes away during "a", so saving its result fails: the run ends with RunNotEnded
    // carrying the connection error, stays at "a" with no failure recorded, and w1's claim stays.
    if (away_in_a) store->set_away(true);
    return bytes("a(" + std::string(input.view()) + ")");
  });
  auto result = run_offered(*tree);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            RuntimeError(RunNotEnded{persistence::BackendError::backend("connection refused")}));
  EXPECT_EQ(at_task(stored()), "a");
  EXPECT_FALSE(failure());
  EXPECT_TRUE(held("a"));

  // Cleared first so the rerun of "a" does not take the store away again.
  away_in_a = false;
  store->set_away(false);
  // Once the store answers, the keeper's release_claims batch gives the claim back; small clock
  // steps move it along until that call returns.
  ASSERT_TRUE(store->nudge_until_count(clock, "release_claims", 1));
  EXPECT_FALSE(held("a"));
  result = run_offered(*tree);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, WorkflowStatus::Completed{});
  // "a" ran twice because its first result was never saved.
  EXPECT_EQ(exec.task_ids(), (std::vector<std::string>{"a", "a", "b"}));
}

TEST_F(WorkerTaskTest, StoreFailuresEndTheRunAsAResumeWouldAndReleaseTheClaim) {
  core::SharedContinuation tree = task("a", task("b"));
  // For each failing operation, one instance is run by the worker and another by resume_held, and
  // the two outcomes must match.
  for (const char* op : {"apply_pending_request", "save_held"}) {
    SCOPED_TRACE(op);
    const std::string worker_run = std::string("w-") + op;
    const std::string resumed = std::string("r-") + op;
    start(*tree, worker_run);
    start(*tree, resumed);
    // Counts are kept over the whole test, so count + 1 targets exactly the next call of the
    // operation, in both loop iterations.
    store->fail_op(op, store->count(op) + 1);
    auto by_worker = run_offered(*tree, worker_run);
    store->fail_op(op, store->count(op) + 1);
    auto by_resume = lifecycle::resume_held(*worker.keeper, RunHolder{"engine", secs(300)}, *tree,
                                            "hash", resumed, exec.executor(), clock);
    ASSERT_TRUE(by_worker) << by_worker.error().display();
    ASSERT_TRUE(by_resume) << by_resume.error().display();
    EXPECT_EQ(*by_worker, by_resume->first);
    // The failure text comes from fail_op's default error; both nodes are left unclaimed
    // afterwards.
    EXPECT_EQ(*by_worker, WorkflowStatus::Failed{"Backend error: injected"});
    EXPECT_FALSE(held("a", worker_run));
    EXPECT_FALSE(held("b", worker_run));
  }
}

}  // namespace
}  // namespace velmor::runtime
