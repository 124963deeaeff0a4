// A durable engine's run and resume under a hold: one runner per run, a run
// held elsewhere left alone, a dead holder's run taken over once its claim
// lapses, a hold lost on the way, events kept when their save fails, and
// trees with a repeated id refused before anything is stored.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime_fixtures.h"
#include "velmor/runtime/execution/lifecycle.h"
#include "velmor/runtime/messages.h"
#include "worker_store.h"

namespace velmor::runtime {
namespace {

using core::ExecutionPosition;
using core::WorkflowError;
using core::WorkflowSnapshot;
using core::WorkflowSnapshotState;
using core::WorkflowStatus;
using lifecycle::RunOutcome;
using namespace testing;

class HeldLifecycleTest : public ::testing::Test {
 protected:
  RuntimeResult<RunOutcome> run(const WorkflowContinuation& tree, const std::string& id = "i1",
                                const TaskExecutor* with = nullptr) {
    return lifecycle::run_held(keeper, holder, tree, "hash", id, tree.first_task_id(), bytes("in"),
                               with ? *with : executor, clock);
  }
  RuntimeResult<RunOutcome> resume(const WorkflowContinuation& tree, const std::string& id = "i1",
                                   const TaskExecutor* with = nullptr) {
    return lifecycle::resume_held(keeper, holder, tree, "hash", id, with ? *with : executor, clock);
  }
  WorkflowSnapshot stored(const std::string& id = "i1") { return *store->inner.load_snapshot(id); }
  // A run stored at `task` with every task before it ("a", "b", ...) done.
  void stand_at(const std::string& task, const std::string& id = "i1") {
    auto snapshot = WorkflowSnapshot::with_initial_input(id, "hash", bytes("in"), clock);
    std::string last = "in";
    for (char done = 'a'; std::string(1, done) < task; ++done) {
      last = std::string(1, done) + "(" + last + ")";
      snapshot.mark_task_completed(std::string(1, done), bytes(last), clock);
    }
    snapshot.update_position(ExecutionPosition::AtTask{task}, clock);
    ASSERT_TRUE(store->inner.save_snapshot(snapshot));
  }
  bool held(const std::string& node, const std::string& id = "i1") {
    auto claim = store->inner.claim_task(id, node, "probe", secs(1));
    if (claim && *claim) {
      EXPECT_TRUE(store->inner.release_task_claim(id, node, "probe"));
    }
    return claim && !*claim;
  }
  void claim_for(const std::string& worker, const std::string& node, const std::string& id = "i1") {
    auto claim = store->inner.claim_task(id, node, worker, secs(300));
    ASSERT_TRUE(claim && *claim);
  }
  static RunOutcome completed(const std::string& output) {
    return {WorkflowStatus::Completed{}, bytes(output)};
  }

  core::ManualClock clock{at_unix(1'700'000'000)};
  std::shared_ptr<WorkerStore> store = std::make_shared<WorkerStore>(clock);
  KeeperThreadsEnded threads_ended{store};
  ClaimKeeper keeper{store, clock, millis(1)};
  RunHolder holder{"engine", secs(300)};
  TestExecutor tasks{clock};
  TaskExecutor executor = tasks.executor();
};

TEST_F(HeldLifecycleTest, EachTaskRunsUnderItsClaimAndTheLastSaveReleasesIt) {
  core::SharedContinuation tree = task("a", task("b", task("c")));
  std::vector<std::string> seen;
  for (auto id : {"a", "b", "c"}) {
    tasks.on(id, [&, id = std::string(id)](const core::Bytes& input) -> TestExecutor::Result {
      std::string holds;
      for (auto node : {"a", "b", "c"}) holds += held(node) ? node : "-";
      seen.push_back(holds);
      return bytes(id + "(" + std::string(input.view()) + ")");
    });
  }
  auto outcome = run(*tree);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, completed("c(b(a(in)))"));
  EXPECT_EQ(seen, (std::vector<std::string>{"a--", "-b-", "--c"}));
  for (auto node : {"a", "b", "c"}) EXPECT_FALSE(held(node)) << node;
  // The claim comes before the first guard check.
  auto calls = store->calls();
  auto claim = std::find(calls.begin(), calls.end(), "claim_task a");
  auto guard = std::find(calls.begin(), calls.end(), "apply_pending_request a");
  EXPECT_LT(claim, guard);
}

TEST_F(HeldLifecycleTest, ARunHeldElsewhereIsLeftAlone) {
  core::SharedContinuation tree = task("a", task("b", task("c")));
  stand_at("b");
  claim_for("worker-7", "b");
  auto before = stored();
  for (bool resuming : {false, true}) {
    auto outcome = resuming ? resume(*tree) : run(*tree);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, lifecycle::still_in_progress()) << resuming;
  }
  EXPECT_TRUE(tasks.calls.empty());
  EXPECT_EQ(stored(), before);  // in particular, run did not start it afresh
  EXPECT_TRUE(held("b"));
}

TEST_F(HeldLifecycleTest, ADeadHoldersRunIsCarriedOnOnceItsClaimLapses) {
  core::SharedContinuation tree = task("a", task("b", task("c")));
  // Its holder saved the run at "b" and died holding it.
  stand_at("b");
  claim_for("dead", "b");
  auto early = resume(*tree);
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, lifecycle::still_in_progress());
  EXPECT_TRUE(tasks.calls.empty());

  clock.advance(secs(301));
  auto outcome = resume(*tree);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, completed("c(b(a(in)))"));
  EXPECT_EQ(tasks.task_ids(), (std::vector<std::string>{"b", "c"}));
}

TEST_F(HeldLifecycleTest, AHoldLostOnTheWayWritesNothingMore) {
  core::SharedContinuation tree = task("a", task("b"));
  // While "a" runs its claim lapses and another runner takes the task over.
  tasks.on("a", [&](const core::Bytes&) -> TestExecutor::Result {
    EXPECT_TRUE(store->inner.release_task_claim("i1", "a", "engine"));
    claim_for("other", "a");
    return bytes("late");
  });
  auto outcome = run(*tree);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, lifecycle::still_in_progress());
  auto s = stored();
  EXPECT_EQ(s.standing_node(), "a");
  EXPECT_FALSE(s.get_task_result("a"));  // neither the result nor a failure
  EXPECT_TRUE(s.state.is<WorkflowSnapshotState::InProgress>());
  EXPECT_TRUE(held("a"));

  // The same inside a fork, whose branch results are written one by one:
  // while "q" runs the run is taken over where it stands, at the fork's
  // first task; "q"'s output is not written into the other runner's run.
  core::SharedContinuation forked = fork_of("f", branches(task("p"), task("q")), task("j"));
  tasks.on("q", [&](const core::Bytes&) -> TestExecutor::Result {
    EXPECT_TRUE(store->inner.release_task_claim("i2", "p", "engine"));
    claim_for("other", "p", "i2");
    return bytes("late");
  });
  auto forked_outcome = run(*forked, "i2");
  ASSERT_TRUE(forked_outcome) << forked_outcome.error().display();
  EXPECT_EQ(*forked_outcome, lifecycle::still_in_progress());
  auto f = stored("i2");
  EXPECT_TRUE(f.get_task_result("p"));  // written while the claim was ours
  EXPECT_FALSE(f.get_task_result("q"));
  EXPECT_FALSE(f.get_task_result("j"));
}

// An executor for several threads: counts runs per task, and can keep a
// task running until the test lets it go.
class BlockingExecutor {
 public:
  void block(std::string task) { blocked_ = std::move(task); }
  void wait_until_running() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_; });
  }
  void let_go() {
    {
      std::scoped_lock lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::map<std::string, int> runs() const {
    std::scoped_lock lock(mu_);
    return runs_;
  }
  TaskExecutor executor() {
    return [this](std::string_view id, const core::Bytes& input,
                  TaskInputKind) -> std::expected<core::Bytes, TaskError> {
      std::unique_lock lock(mu_);
      ++runs_[std::string(id)];
      if (id == blocked_) {
        running_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
      return core::Bytes(std::string(id) + "(" + std::string(input.view()) + ")");
    };
  }

 private:
  std::string blocked_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool released_ = false;
  std::map<std::string, int> runs_;
};

TEST_F(HeldLifecycleTest, TwoCallsOnOneInstanceAtOnceCarryItOnOnce) {
  core::SharedContinuation tree = task("a", task("b", task("c")));
  for (bool second_resumes : {false, true}) {
    SCOPED_TRACE(second_resumes);
    const std::string id = second_resumes ? "i2" : "i1";
    BlockingExecutor blocking;
    blocking.block("b");
    const TaskExecutor first_tasks = blocking.executor();
    std::optional<RuntimeResult<RunOutcome>> first;
    std::thread runner([&] { first = run(*tree, id, &first_tasks); });
    blocking.wait_until_running();

    // While the first call runs "b", the second runs nothing and replaces
    // nothing.
    auto before = stored(id);
    auto second = second_resumes ? resume(*tree, id, &first_tasks) : run(*tree, id, &first_tasks);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(*second, lifecycle::still_in_progress());
    EXPECT_EQ(stored(id), before);

    blocking.let_go();
    runner.join();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, completed("c(b(a(in)))"));
    EXPECT_EQ(blocking.runs(), (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
    // Once it has ended, a resume reports the run's final status.
    auto after = resume(*tree, id, &first_tasks);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, completed("c(b(a(in)))"));
    EXPECT_EQ(blocking.runs().at("c"), 1);
  }
}

TEST_F(HeldLifecycleTest, ThreadsRacingForOneInstanceRunEachTaskOnce) {
  core::SharedContinuation tree = task("a", task("b", task("c")));
  const core::Clock& system = core::Clock::system();
  auto shared = std::make_shared<persistence::InMemoryBackend>(system);
  ClaimKeeper shared_keeper(shared, system);
  std::mutex mu;
  std::map<std::string, int> runs;
  TaskExecutor counting = [&](std::string_view id, const core::Bytes& input,
                              TaskInputKind) -> std::expected<core::Bytes, TaskError> {
    {
      std::scoped_lock lock(mu);
      ++runs[std::string(id)];
    }
    std::this_thread::yield();
    return core::Bytes(std::string(id) + "(" + std::string(input.view()) + ")");
  };
  std::atomic<int> completions = 0;
  std::vector<std::thread> threads;
  std::atomic<bool> go = false;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      RunHolder me{"engine-" + std::to_string(t), secs(300)};
      // One thread starts the run; the others resume it.
      auto outcome =
          t == 0 ? lifecycle::run_held(shared_keeper, me, *tree, "hash", "r", "a", bytes("in"),
                                       counting, system)
                 : lifecycle::resume_held(shared_keeper, me, *tree, "hash", "r", counting, system);
      if (outcome && outcome->first.is<WorkflowStatus::Completed>()) {
        EXPECT_EQ(text(*outcome->second), "c(b(a(in)))");
        ++completions;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // A resume before the run stored anything finds nothing and fails; the
  // ones after it see InProgress or the final status.
  auto s = shared->load_snapshot("r");
  ASSERT_TRUE(s);
  auto* done = s->state.get_if<WorkflowSnapshotState::Completed>();
  ASSERT_TRUE(done);
  EXPECT_EQ(text(done->final_output), "c(b(a(in)))");
  EXPECT_EQ(runs, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
  EXPECT_GE(completions, 1);
}

TEST_F(HeldLifecycleTest, AnEventIsKeptWhenTheSaveThatTakesItFails) {
  store->events_in_place = true;
  core::SharedContinuation tree = task("a", await_signal("s", "go", std::nullopt, task("b")));
  auto parked = run(*tree);
  ASSERT_TRUE(parked);
  EXPECT_EQ(*parked,
            RunOutcome(WorkflowStatus::AwaitingSignal{"s", "go", std::nullopt}, std::nullopt));
  EXPECT_FALSE(held("s"));  // a parked run is left for whoever moves it on

  ASSERT_TRUE(store->inner.send_event("i1", "go", bytes("yes")));
  store->fail_op("save_held", store->count("save_held") + 1);
  auto failed = resume(*tree);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Backend error: injected");
  EXPECT_TRUE(store->event_waiting("i1", "go"));
  EXPECT_TRUE(store->save_held_tokens().back());

  auto outcome = resume(*tree);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, completed("b(yes)"));
  EXPECT_FALSE(store->event_waiting("i1", "go"));
}

// Of the save failures that move a parked run on, only the store's refusal
// of a checkpoint as too large is final: the run ends failed with it, and
// the save that ends it takes the event (resumed again, it stays failed). A
// Serialization error of another cause, like a store that is away, leaves
// the run parked with its event queued, and a later resume carries it on.
TEST_F(HeldLifecycleTest, OnlyACheckpointRefusedAsTooLargeEndsAParkedRunOnItsEvent) {
  using persistence::BackendError;
  store->events_in_place = true;
  core::SharedContinuation tree = task("a", await_signal("s", "go", std::nullopt, task("b")));
  struct Case {
    const char* id;
    BackendError error;
    bool ends;
  };
  const Case cases[] = {
      {"too-large", BackendError::refused_checkpoint("the checkpoint is too large"), true},
      {"not-encoded", BackendError::serialization("the snapshot does not encode"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto parked = run(*tree, c.id);
    ASSERT_TRUE(parked && parked->first.is<WorkflowStatus::AwaitingSignal>());
    ASSERT_TRUE(store->inner.send_event(c.id, "go", bytes("yes")));
    store->fail_op("save_held", store->count("save_held") + 1, c.error);

    auto outcome = resume(*tree, c.id);
    const auto token = store->save_held_tokens().back();
    EXPECT_TRUE(token);
    if (c.ends) {
      const RunOutcome failed{WorkflowStatus::Failed{c.error.display()}, std::nullopt};
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_EQ(*outcome, failed);
      EXPECT_EQ(stored(c.id).state,
                WorkflowSnapshotState(WorkflowSnapshotState::Failed{c.error.display()}));
      EXPECT_FALSE(store->event_waiting(c.id, "go"));
      const auto tokens = store->save_held_tokens();
      EXPECT_EQ(tokens[tokens.size() - 2], token);
      EXPECT_FALSE(held("s", c.id));
      EXPECT_FALSE(held("b", c.id));
      EXPECT_EQ(resume(*tree, c.id), failed);
      EXPECT_EQ(tasks.count("b"), 0);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().display(), c.error.display());
      EXPECT_TRUE(stored(c.id).state.is<WorkflowSnapshotState::InProgress>());
      EXPECT_TRUE(store->event_waiting(c.id, "go"));
      EXPECT_EQ(resume(*tree, c.id), completed("b(yes)"));
    }
  }
}

// The store goes away while a task runs and stays away as the run would end
// (failed, by the checkpoint that could not be saved): the run is not
// reported failed, since the store does not hold it so; it stays at its last
// checkpoint, held by a claim the engine could not give back. Once the store
// is back, the next resume releases that claim and carries the run on at
// once, without waiting for it to lapse. Control: a task that fails for good
// fails the run, as stored.
TEST_F(HeldLifecycleTest, AStoreGoneAsTheRunEndsLeavesItForTheNextResume) {
  core::SharedContinuation tree = task("a", task("b", task("c")));
  bool away_in_b = true;
  tasks.on("b", [&](const core::Bytes& input) -> TestExecutor::Result {
    if (away_in_b) store->set_away(true);
    return bytes("b(" + std::string(input.view()) + ")");
  });
  auto outcome = run(*tree);
  ASSERT_FALSE(outcome);
  const auto cause = persistence::BackendError::backend("connection refused");
  EXPECT_EQ(outcome.error(), RuntimeError(RunNotEnded{cause}));
  EXPECT_EQ(outcome.error().display(), messages::run_not_ended(cause.display()));
  auto left = stored();
  ASSERT_TRUE(left.state.is<WorkflowSnapshotState::InProgress>());
  EXPECT_EQ(left.standing_node(), "b");
  EXPECT_TRUE(held("b"));

  store->set_away(false);
  away_in_b = false;
  // The clock has not moved: the keeper's thread has not tried again.
  EXPECT_EQ(store->count("release_claims"), 0u);
  auto resumed = resume(*tree);
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(*resumed, completed("c(b(a(in)))"));
  EXPECT_EQ(tasks.task_ids(), (std::vector<std::string>{"a", "b", "b", "c"}));

  // Control.
  core::SharedContinuation failing = task("x");
  tasks.fail("x", 1);
  EXPECT_EQ(run(*failing, "i2"), RunOutcome(WorkflowStatus::Failed{"boom"}, std::nullopt));
  EXPECT_EQ(stored("i2").state, WorkflowSnapshotState(WorkflowSnapshotState::Failed{"boom"}));
}

TEST_F(HeldLifecycleTest, TreesWithARepeatedIdAreRefusedBeforeAnythingIsStored) {
  std::vector<core::SharedContinuation> trees = {
      task("x", task("y", task("x"))),
      task("a", delay("x", secs(1), await_signal("x", "go"))),
      fork_of("f", branches(task("x"), task("y", task("x"))), task("j")),
      task("x", fork_of("f", branches(task("p"), fork_of("x", branches(task("q")))))),
  };
  for (const auto& tree : trees) {
    for (bool resuming : {false, true}) {
      auto outcome = resuming ? resume(*tree) : run(*tree);
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), RuntimeError(WorkflowError::DuplicateTaskId{"x"}));
    }
  }
  EXPECT_TRUE(store->calls().empty());
  EXPECT_TRUE(tasks.calls.empty());
}

TEST_F(HeldLifecycleTest, MaxRetriesZeroMeansOneAttempt) {
  core::SharedContinuation main_path = task_with("a", std::nullopt, policy(0, secs(1)));
  core::SharedContinuation in_branch =
      fork_of("f", branches(task_with("p", std::nullopt, policy(0, secs(1)))), task("j"));
  for (const auto& tree : {main_path, in_branch}) {
    tasks.calls.clear();
    std::string failing(tree->first_task_id() == "a" ? "a" : "p");
    tasks.fail(failing, 1, "once");
    auto outcome = run(*tree);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(*outcome, RunOutcome(WorkflowStatus::Failed{"once"}, std::nullopt));
    EXPECT_EQ(tasks.count(failing), 1);
    EXPECT_TRUE(stored().task_retries.empty());
    EXPECT_EQ(clock.now(), at_unix(1'700'000'000));  // no back-off was waited for
  }
}

// A walk interrupted while its task still runs on another thread leaves the
// run held (and renewed) until that task has returned; its result is not
// saved, and the next resume runs it again. An interrupt with nothing left
// running lets the run go at once.
TEST_F(HeldLifecycleTest, AnInterruptedWalkKeepsItsHoldUntilItsTaskHasReturned) {
  core::SharedContinuation tree = task("a", task("b"));
  for (bool still_running : {true, false}) {
    SCOPED_TRACE(still_running);
    const std::string id = still_running ? "running" : "stopped";
    auto end = std::make_shared<TaskEnd>();
    bool interrupt = true;
    tasks.on("a", [&](const core::Bytes& input) -> TestExecutor::Result {
      if (!std::exchange(interrupt, false)) return bytes("a(" + std::string(input.view()) + ")");
      if (still_running) {
        EXPECT_TRUE(end->begin());  // the helper thread got going
      }
      WalkInterrupted interrupted;
      if (end->abandon()) interrupted.still_running = end;
      throw interrupted;
    });
    EXPECT_THROW((void)run(*tree, id), WalkInterrupted);
    EXPECT_EQ(held("a", id), still_running);
    auto meanwhile = resume(*tree, id);
    ASSERT_TRUE(meanwhile) << meanwhile.error().display();
    if (!still_running) {
      EXPECT_EQ(*meanwhile, completed("b(a(in))"));
      continue;
    }
    EXPECT_EQ(*meanwhile, lifecycle::still_in_progress());
    const std::size_t renewed = store->renewals().size();
    clock.advance(secs(150));
    ASSERT_TRUE(store->wait_for_count("renew_claims", 1));
    EXPECT_EQ(store->renewals().size(), renewed + 1);

    end->end();  // the task returned on its thread
    EXPECT_FALSE(held("a", id));
    EXPECT_FALSE(stored(id).get_task_result_bytes("a"));
    auto after = resume(*tree, id);
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(*after, completed("b(a(in))"));
  }
}

}  // namespace
}  // namespace velmor::runtime
