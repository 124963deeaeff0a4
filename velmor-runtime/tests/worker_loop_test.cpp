// The worker thread's loop and its handle: tick schedule, stop requests, a
// loop that no run and no failed search ends, the table's workflows and
// executors, control operations on the caller's thread, and two workers
// sharing a store.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime_fixtures.h"
#include "velmor/core/panic.h"
#include "velmor/runtime/worker.h"
#include "worker_store.h"

namespace velmor::runtime {
namespace {

using core::ExecutionPosition;
using core::WorkflowSnapshot;
using core::WorkflowSnapshotState;
using namespace testing;

// Gives a short real-time moment to a thread that would do something wrong.
void settle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

// Waits (up to ~10 s) for something another thread is about to make true.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A thread-safe executor: each task answers "id(input)" unless its
// behaviour (which may also throw, or move the clock on) answers an error
// text; runs are counted per task and input.
class LoopExecutor {
 public:
  using Behaviour =
      std::function<std::optional<std::string>(std::string_view task_id, std::string_view input)>;

  explicit LoopExecutor(std::string prefix = "") : prefix_(std::move(prefix)) {}

  // Requires: set before the worker starts.
  void on_run(Behaviour b) { behaviour_ = std::move(b); }
  int runs() const {
    std::scoped_lock lock(mu_);
    return total_;
  }
  std::map<std::string, int> per_task() const {
    std::scoped_lock lock(mu_);
    return per_task_;
  }
  int count(const std::string& task_id) const {
    std::scoped_lock lock(mu_);
    int n = 0;
    for (const auto& [key, runs] : per_task_) n += key.starts_with(task_id + "<") ? runs : 0;
    return n;
  }
  std::shared_ptr<const TaskExecutor> executor() {
    return std::make_shared<const TaskExecutor>(
        [this](std::string_view id, const core::Bytes& input,
               TaskInputKind) -> std::expected<core::Bytes, TaskError> {
          {
            std::scoped_lock lock(mu_);
            ++total_;
            ++per_task_[std::string(id) + "<" + std::string(input.view()) + ">"];
          }
          if (behaviour_) {
            if (auto error = behaviour_(id, input.view()))
              return std::unexpected(TaskError{*error});
          }
          return core::Bytes(prefix_ + std::string(id) + "(" + std::string(input.view()) + ")");
        });
  }

 private:
  const std::string prefix_;
  Behaviour behaviour_;
  mutable std::mutex mu_;
  int total_ = 0;
  std::map<std::string, int> per_task_;
};

class WorkerLoopTest : public ::testing::Test {
 protected:
  PooledWorker make_worker(std::string id = "w1") {
    PooledWorker w;
    w.worker_id = std::move(id);
    w.claim_ttl = secs(300);
    w.backend = store;
    w.poll_interval = secs(5);
    w.clock = &clock;
    w.clock_recheck = millis(1);
    return w;
  }
  WorkerHandle spawn(PooledWorker w) {
    if (table.empty()) table = {{"hash", ExternalWorkflow{tree, nullptr}}};
    return PooledWorker::spawn_with_executor(std::move(w), table, exec.executor());
  }
  void start(const std::string& id, const std::string& input = "in",
             const std::string& hash = "hash") {
    auto snapshot = WorkflowSnapshot::with_initial_input(id, hash, bytes(input), clock);
    auto served = table.find(hash);
    const auto& root = served != table.end() ? served->second.definition : tree;
    snapshot.update_position(ExecutionPosition::AtTask{std::string(root->first_task_id())}, clock);
    ASSERT_TRUE(store->inner.save_snapshot(snapshot));
  }
  std::string state_of(const std::string& id) {
    return std::string(store->inner.load_snapshot(id)->state.state_text());
  }
  std::string final_output(const std::string& id) {
    auto s = store->inner.load_snapshot(id);
    auto* done = s ? s->state.get_if<WorkflowSnapshotState::Completed>() : nullptr;
    return done ? text(done->final_output) : "<" + std::string(s->state.state_text()) + ">";
  }
  std::optional<std::string> failure(const std::string& id) {
    auto s = store->inner.load_snapshot(id);
    auto* failed = s ? s->state.get_if<WorkflowSnapshotState::Failed>() : nullptr;
    return failed ? std::optional<std::string>(failed->error) : std::nullopt;
  }
  bool held(const std::string& node, const std::string& id) {
    auto claim = store->inner.claim_task(id, node, "probe", secs(1));
    if (claim && *claim) {
      EXPECT_TRUE(store->inner.release_task_claim(id, node, "probe"));
    }
    return claim && !*claim;
  }
  // Moves the clock to the next tick and waits for its search to be done
  // (the search after it started).
  void next_tick() {
    auto searches = store->count("find_available_tasks");
    clock.advance(secs(5));
    ASSERT_TRUE(store->wait_for_count("find_available_tasks", searches + 1));
  }

  core::ManualClock clock;
  std::shared_ptr<WorkerStore> store = std::make_shared<WorkerStore>(clock);
  KeeperThreadsEnded threads_ended{store};
  core::SharedContinuation tree = task("a", task("b"));
  WorkflowTable table;
  LoopExecutor exec;
};

TEST_F(WorkerLoopTest, SearchesAtOnceThenEachIntervalAndCatchesUpMissedTicks) {
  start("i1");
  // The first task takes three poll intervals.
  exec.on_run([&](std::string_view id, std::string_view) -> std::optional<std::string> {
    if (id == "a") clock.advance(secs(15));
    return std::nullopt;
  });
  auto handle = spawn(make_worker());
  // Search 1 at once carries the run to its end; ticks 1 to 3 (due at 5, 10
  // and 15 s) were missed meanwhile and come at once.
  ASSERT_TRUE(store->wait_for_count("find_available_tasks", 4));
  settle();
  EXPECT_EQ(store->count("find_available_tasks"), 4u);
  EXPECT_EQ(final_output("i1"), "b(a(in))");

  clock.advance(secs(4));
  settle();
  EXPECT_EQ(store->count("find_available_tasks"), 4u);
  clock.advance(secs(1));
  ASSERT_TRUE(store->wait_for_count("find_available_tasks", 5));

  handle.shutdown();
  handle.shutdown();  // dropped: one is already queued
  EXPECT_TRUE(handle.join());
  EXPECT_TRUE(handle.join());  // a second join succeeds at once
  EXPECT_EQ(store->count("find_available_tasks"), 5u);
}

TEST_F(WorkerLoopTest, AStopWhileATaskRunsGivesTheRunUpAtItsNextTaskAndSkipsTheRest) {
  start("i1");
  start("i2");
  auto worker = make_worker();
  worker.batch_size = 2;
  std::optional<WorkerHandle> handle;
  std::atomic<bool> spawned = false;
  exec.on_run([&](std::string_view, std::string_view) -> std::optional<std::string> {
    while (!spawned) std::this_thread::yield();
    handle->shutdown();
    return std::nullopt;
  });
  handle = spawn(std::move(worker));
  spawned = true;
  EXPECT_TRUE(handle->join());
  // One task ran and was saved; its run stands at the next task, free for
  // the next runner; the second offered run was not touched.
  EXPECT_EQ(exec.runs(), 1);
  EXPECT_EQ(store->count("find_available_tasks"), 1u);
  EXPECT_EQ(store->count("claim_task"), 1u);
  int at_b = 0;
  for (auto id : {"i1", "i2"}) {
    auto s = store->inner.load_snapshot(id);
    at_b += s->standing_node() == std::optional<std::string_view>("b");
    EXPECT_FALSE(held("a", id));
    EXPECT_FALSE(held("b", id));
  }
  EXPECT_EQ(at_b, 1);
}

TEST_F(WorkerLoopTest, AStopWhileWaitingEndsWithoutAnotherSearch) {
  auto handle = spawn(make_worker());
  ASSERT_TRUE(store->wait_for_count("find_available_tasks", 1));
  handle.shutdown();
  EXPECT_TRUE(handle.join());
  clock.advance(secs(60));
  settle();
  EXPECT_EQ(store->count("find_available_tasks"), 1u);
  handle.shutdown();  // after the end: dropped quietly
  auto control = handle.run_control([](persistence::Backend&) {
    ADD_FAILURE() << "ran after the end";
    return persistence::BackendResult<void>();
  });
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().display(),
            "Backend error: Worker runtime shut down before operation completed");
}

TEST_F(WorkerLoopTest, AFailedOrThrowingSearchCostsOnlyItsTick) {
  store->fail_op("find_available_tasks", 1, persistence::BackendError::backend("db down"));
  store->before_op("find_available_tasks", 2, [] { throw core::Panic("store broke"); });
  start("i1");
  auto handle = spawn(make_worker());
  ASSERT_TRUE(store->wait_for_count("find_available_tasks", 1));
  next_tick();
  EXPECT_EQ(exec.runs(), 0);
  next_tick();
  EXPECT_TRUE(eventually([&] { return state_of("i1") == "Completed"; }));
  handle.shutdown();
  EXPECT_TRUE(handle.join());
}

TEST_F(WorkerLoopTest, NoOutcomeOfOneRunEndsTheLoopOrStarvesTheOthers) {
  tree = task_with("a", secs(10), std::nullopt, task("b"));
  for (auto id : {"fails", "panics", "times-out", "fine"}) start(id, id);
  exec.on_run([&](std::string_view task_id, std::string_view input) -> std::optional<std::string> {
    if (task_id != "a") return std::nullopt;
    if (input == "fails") return "bad input";
    if (input == "panics") throw std::runtime_error("kaboom");
    if (input == "times-out") clock.advance(secs(11));
    return std::nullopt;
  });
  auto worker = make_worker();
  worker.batch_size = 10;
  auto handle = spawn(std::move(worker));
  // The runs of one search are carried on in the store's order, whatever it is.
  EXPECT_TRUE(eventually([&] { return state_of("fine") == "Completed"; }));
  for (auto id : {"fails", "panics", "times-out"}) {
    EXPECT_TRUE(eventually([&] { return failure(id).has_value(); })) << id;
  }
  EXPECT_EQ(failure("fails"), "bad input");
  EXPECT_EQ(failure("panics"), "Task panicked: kaboom");
  EXPECT_EQ(failure("times-out"),
            RuntimeError(core::WorkflowError::TaskTimedOut{"a", millis(10'000)}).display());
  EXPECT_EQ(final_output("fine"), "b(a(fine))");

  // The loop goes on: a run started now is served at a later tick.
  start("later", "later");
  next_tick();
  EXPECT_TRUE(eventually([&] { return state_of("later") == "Completed"; }));
  for (auto id : {"fails", "panics", "times-out", "fine", "later"}) {
    EXPECT_FALSE(held("a", id)) << id;
  }
  EXPECT_EQ(exec.count("b"), 2);
  handle.shutdown();
  EXPECT_TRUE(handle.join());
}

TEST_F(WorkerLoopTest, ARetryWaitsForALaterTickWhileOtherRunsGoOn) {
  tree = task_with("a", std::nullopt, policy(1, secs(30)), task("b"));
  start("flaky", "flaky");
  start("steady", "steady");
  std::atomic<int> flaky_runs = 0;
  exec.on_run([&](std::string_view task_id, std::string_view input) -> std::optional<std::string> {
    if (task_id == "a" && input == "flaky" && flaky_runs++ == 0) return "try again";
    return std::nullopt;
  });
  auto worker = make_worker();
  worker.batch_size = 10;
  // A worker that slept out the back-off on this clock would never return.
  auto handle = spawn(std::move(worker));
  // The runs of one search are carried on in the store's order, whatever it is.
  EXPECT_TRUE(eventually([&] { return state_of("steady") == "Completed"; }));
  EXPECT_TRUE(eventually([&] {
    auto flaky = store->inner.load_snapshot("flaky");
    return flaky && flaky->task_retries.contains("a");
  }));
  EXPECT_EQ(flaky_runs, 1);
  EXPECT_EQ(store->inner.load_snapshot("flaky")->task_retries.at("a").last_failed_worker, "w1");
  for (int tick = 0; tick < 5; ++tick) next_tick();  // 25 s: not yet due
  EXPECT_EQ(flaky_runs, 1);
  next_tick();
  EXPECT_TRUE(eventually([&] { return state_of("flaky") == "Completed"; }));
  EXPECT_EQ(flaky_runs, 2);
  handle.shutdown();
  EXPECT_TRUE(handle.join());
}

TEST_F(WorkerLoopTest, DelaysAndSignalWaitsAreCarriedOnAtLaterTicks) {
  tree =
      task("a", delay("d", secs(10), task("b", await_signal("s", "go", std::nullopt, task("c")))));
  start("i1");
  auto handle = spawn(make_worker());
  EXPECT_TRUE(eventually([&] { return store->inner.load_snapshot("i1")->standing_node() == "d"; }));
  next_tick();
  EXPECT_EQ(exec.count("b"), 0);
  next_tick();  // 10 s: due, moved on by the search and carried on to the wait
  EXPECT_TRUE(eventually([&] { return store->inner.load_snapshot("i1")->standing_node() == "s"; }));
  EXPECT_EQ(exec.count("b"), 1);
  auto sent = handle.run_control(
      [](persistence::Backend& s) { return s.send_event("i1", "go", bytes("yes")); });
  ASSERT_TRUE(sent);
  next_tick();
  EXPECT_TRUE(eventually([&] { return state_of("i1") == "Completed"; }));
  EXPECT_EQ(final_output("i1"), "c(yes)");
  EXPECT_EQ(exec.runs(), 3);  // a, b, c: the delay and the wait are never tasks
  handle.shutdown();
  EXPECT_TRUE(handle.join());
}

TEST_F(WorkerLoopTest, EachWorkflowsTasksRunOnItsOwnExecutor) {
  LoopExecutor own("own:");
  table = {{"h-own", ExternalWorkflow{task("a", task("b")), own.executor()}},
           {"h-shared", ExternalWorkflow{task("a", task("b")), nullptr}}};
  start("i-own", "in", "h-own");
  start("i-shared", "in", "h-shared");
  auto worker = make_worker();
  worker.batch_size = 10;
  auto handle = spawn(std::move(worker));
  EXPECT_TRUE(eventually(
      [&] { return state_of("i-own") == "Completed" && state_of("i-shared") == "Completed"; }));
  EXPECT_EQ(final_output("i-own"), "own:b(own:a(in))");
  EXPECT_EQ(final_output("i-shared"), "b(a(in))");
  EXPECT_EQ(own.runs(), 2);
  EXPECT_EQ(exec.runs(), 2);
  handle.shutdown();
  EXPECT_TRUE(handle.join());
}

TEST_F(WorkerLoopTest, ARunOfAnUnservedWorkflowIsNeverClaimed) {
  start("i1", "in", "other-hash");
  auto handle = spawn(make_worker());
  ASSERT_TRUE(store->wait_for_count("find_available_tasks", 1));
  next_tick();
  handle.shutdown();
  EXPECT_TRUE(handle.join());
  EXPECT_EQ(store->count("claim_task"), 0u);
  EXPECT_EQ(exec.runs(), 0);
}

TEST_F(WorkerLoopTest, ControlOperationsRunOnTheCallersThreadAlsoFromInsideATask) {
  start("i1");
  std::string thread_name;
  std::optional<WorkerHandle> handle;
  std::atomic<bool> spawned = false;
  std::optional<persistence::BackendResult<void>> inside;
  std::atomic<bool> on_worker_thread_inside = false;
  exec.on_run([&](std::string_view id, std::string_view) -> std::optional<std::string> {
    if (id != "a") return std::nullopt;
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    while (!spawned) std::this_thread::yield();
    on_worker_thread_inside = handle->on_worker_thread();
    inside = handle->run_control([&](persistence::Backend& s) {
      return s.store_signal("i1", core::SignalKind::Pause, {"mid-task", "task", clock.now()});
    });
    return std::nullopt;
  });
  auto worker = make_worker("alpha-long-name");
  handle = spawn(std::move(worker));
  spawned = true;
  // The pause stored by the task takes effect at the checkpoint after it.
  EXPECT_TRUE(eventually([&] { return state_of("i1") == "Paused"; }));
  ASSERT_TRUE(inside.has_value());
  EXPECT_TRUE(*inside);
  EXPECT_EQ(thread_name, "velmor-worker-a");  // cut to the 15 bytes Linux keeps
  EXPECT_EQ(exec.count("b"), 0);
  // A task can tell that it runs on its worker's thread (where a wait for
  // the worker's end could never end); no other thread passes for it.
  EXPECT_TRUE(on_worker_thread_inside);
  EXPECT_FALSE(handle->on_worker_thread());

  std::thread::id ran_on;
  auto unpaused = handle->run_control([&](persistence::Backend& s) {
    ran_on = std::this_thread::get_id();
    auto r = s.unpause("i1");
    if (!r) return persistence::BackendResult<void>(std::unexpected(r.error()));
    return persistence::BackendResult<void>();
  });
  EXPECT_TRUE(unpaused);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(state_of("i1"), "InProgress");
  auto refused = handle->run_control([](persistence::Backend& s) {
    auto r = s.unpause("i1");
    if (!r) return persistence::BackendResult<void>(std::unexpected(r.error()));
    return persistence::BackendResult<void>();
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, persistence::BackendError::Kind::CannotPause);

  handle->shutdown();
  EXPECT_TRUE(handle->join());
}

TEST_F(WorkerLoopTest, AControlCallNeverWaitsForTheTaskThatRuns) {
  start("i1");
  std::atomic<bool> in_task = false;
  std::atomic<bool> release = false;
  std::optional<WorkerHandle> handle;
  std::atomic<bool> spawned = false;
  std::optional<persistence::BackendResult<void>> from_helper;
  exec.on_run([&](std::string_view id, std::string_view) -> std::optional<std::string> {
    if (id != "a") return std::nullopt;
    while (!spawned) std::this_thread::yield();
    // Joining from inside the task cannot wait for its own thread.
    EXPECT_TRUE(handle->join());
    // The task waits for a thread of its own that makes a control call: a
    // call that waited for the worker thread would wait for ever.
    std::thread helper([&] {
      from_helper = handle->run_control([&](persistence::Backend& s) {
        return s.store_signal("i1", core::SignalKind::Pause, {"helper", "task", clock.now()});
      });
    });
    helper.join();
    in_task = true;
    while (!release) std::this_thread::yield();
    return std::nullopt;
  });
  handle = spawn(make_worker());
  spawned = true;
  ASSERT_TRUE(eventually([&] { return in_task.load(); }));
  ASSERT_TRUE(from_helper.has_value());
  EXPECT_TRUE(*from_helper);

  // From here, while the task still runs: served at once, on this thread.
  std::thread::id ran_on;
  auto sent = handle->run_control([&](persistence::Backend& s) {
    ran_on = std::this_thread::get_id();
    return s.send_event("i1", "go", bytes("now"));
  });
  EXPECT_TRUE(sent);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  auto queued = store->inner.peek_event("i1", "go");
  ASSERT_TRUE(queued);
  EXPECT_TRUE(queued->has_value());

  release = true;
  // The pause stored while "a" ran takes effect at the checkpoint after it,
  // before "b".
  EXPECT_TRUE(eventually([&] { return state_of("i1") == "Paused"; }));
  EXPECT_EQ(exec.count("b"), 0);
  handle->shutdown();
  EXPECT_TRUE(handle->join());  // the join left by the task waits here
  EXPECT_EQ(exec.runs(), 1);
}

TEST_F(WorkerLoopTest, DroppingEveryHandleEndsTheLoop) {
  std::weak_ptr<WorkerStore> watched = store;
  {
    auto handle = spawn(make_worker());
    ASSERT_TRUE(store->wait_for_count("find_available_tasks", 1));
  }
  store.reset();
  // The detached thread lets go of the store when its loop has ended.
  EXPECT_TRUE(eventually([&] { return watched.expired(); }));
}

TEST_F(WorkerLoopTest, SpawnRefusesAZeroPollInterval) {
  auto worker = make_worker();
  worker.poll_interval = {};
  EXPECT_THROW(spawn(std::move(worker)), core::Panic);
}

TEST(WorkerSharedStoreTest, TwoWorkersRunEachTaskExactlyOnce) {
  const auto& clock = core::Clock::system();
  auto store = std::make_shared<persistence::InMemoryBackend>(clock);
  core::SharedContinuation tree =
      task("a", fork_of("f", branches(task("p"), task("q", task("r"))), task("j", task("c"))));
  constexpr int kInstances = 12;
  for (int i = 0; i < kInstances; ++i) {
    auto id = "i" + std::to_string(i);
    auto snapshot = WorkflowSnapshot::with_initial_input(id, "hash", bytes(id), clock);
    snapshot.update_position(ExecutionPosition::AtTask{"a"}, clock);
    ASSERT_TRUE(store->save_snapshot(snapshot));
  }
  LoopExecutor exec;
  std::vector<WorkerHandle> handles;
  for (std::string id : {"w1", "w2"}) {
    PooledWorker w;
    w.worker_id = id;
    w.claim_ttl = secs(300);
    w.backend = store;
    w.poll_interval = millis(1);
    handles.push_back(PooledWorker::spawn_with_executor(
        std::move(w), WorkflowTable{{"hash", ExternalWorkflow{tree, nullptr}}}, exec.executor()));
  }
  auto all_done = [&] {
    for (int i = 0; i < kInstances; ++i) {
      auto s = store->load_snapshot("i" + std::to_string(i));
      if (!s || !s->state.is<WorkflowSnapshotState::Completed>()) return false;
    }
    return true;
  };
  eventually(all_done);
  for (auto& h : handles) h.shutdown();
  for (auto& h : handles) EXPECT_TRUE(h.join());
  ASSERT_TRUE(all_done());
  EXPECT_EQ(exec.runs(), 6 * kInstances);
  for (const auto& [key, n] : exec.per_task()) EXPECT_EQ(n, 1) << key;
  for (int i = 0; i < kInstances; ++i) {
    auto id = "i" + std::to_string(i);
    auto stored = store->load_snapshot(id);
    ASSERT_TRUE(stored);
    auto* done = stored->state.get_if<WorkflowSnapshotState::Completed>();
    ASSERT_NE(done, nullptr);
    auto a = "a(" + id + ")";
    auto joined = join_json({{"p", "p(" + a + ")"}, {"q", "r(q(" + a + "))"}});
    EXPECT_EQ(text(done->final_output), "c(j(" + joined + "))");
  }
}

}  // namespace
}  // namespace velmor::runtime
