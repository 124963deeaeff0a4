// The worker thread's loop and its handle: tick schedule, stop requests,
// the ends of the loop, control operations, and two workers sharing a store.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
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

// A thread-safe executor: each task answers "id(input)" unless a behaviour
// is set; runs are counted per (instance input, task id).
class LoopExecutor {
 public:
  using Behaviour = std::function<void(std::string_view task_id)>;

  void on_run(Behaviour b) { behaviour_ = std::move(b); }
  int runs() const {
    std::scoped_lock lock(mu_);
    return total_;
  }
  std::map<std::string, int> per_task() const {
    std::scoped_lock lock(mu_);
    return per_task_;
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
          if (behaviour_) behaviour_(id);
          return core::Bytes(std::string(id) + "(" + std::string(input.view()) + ")");
        });
  }

 private:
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
    WorkflowTable table{{"hash", ExternalWorkflow{tree, nullptr}}};
    return PooledWorker::spawn_with_executor(std::move(w), std::move(table), exec.executor());
  }
  void start(const std::string& id, const std::string& input = "in",
             const std::string& hash = "hash") {
    auto snapshot = WorkflowSnapshot::with_initial_input(id, hash, bytes(input), clock);
    snapshot.update_position(ExecutionPosition::AtTask{"a"}, clock);
    ASSERT_TRUE(store->inner.save_snapshot(snapshot));
  }
  std::string state_of(const std::string& id) {
    return std::string(store->inner.load_snapshot(id)->state.state_text());
  }

  core::ManualClock clock;
  std::shared_ptr<WorkerStore> store = std::make_shared<WorkerStore>(clock);
  core::SharedContinuation tree = task("a", task("b"));
  LoopExecutor exec;
};

TEST_F(WorkerLoopTest, SearchesAtOnceThenEachIntervalAndCatchesUpMissedTicks) {
  start("i1");
  // The first task takes three poll intervals.
  exec.on_run([&](std::string_view id) {
    if (id == "a") clock.advance(secs(15));
  });
  auto handle = spawn(make_worker());
  // Search 1 at once runs "a"; ticks 1 to 3 (due at 5, 10 and 15 s) were
  // missed meanwhile and come at once; the first runs "b".
  ASSERT_TRUE(store->wait_for_count("find_available_tasks", 4));
  settle();
  EXPECT_EQ(store->count("find_available_tasks"), 4u);
  EXPECT_EQ(state_of("i1"), "Completed");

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

TEST_F(WorkerLoopTest, StopWhileATaskRunsLetsItFinishAndSkipsTheRestOfTheList) {
  start("i1");
  start("i2");
  auto worker = make_worker();
  worker.batch_size = 2;
  std::optional<WorkerHandle> handle;
  std::atomic<bool> spawned = false;
  exec.on_run([&](std::string_view) {
    while (!spawned) std::this_thread::yield();
    handle->shutdown();
  });
  handle = spawn(std::move(worker));
  spawned = true;
  EXPECT_TRUE(handle->join());
  // One task ran and was settled; the second offered task was not touched.
  EXPECT_EQ(exec.runs(), 1);
  EXPECT_EQ(store->count("find_available_tasks"), 1u);
  EXPECT_EQ(store->count("claim_task"), 1u);
  EXPECT_EQ(store->count("release_task_claim"), 1u);
}

TEST_F(WorkerLoopTest, StopWhileWaitingEndsWithoutAnotherSearch) {
  auto handle = spawn(make_worker());
  ASSERT_TRUE(store->wait_for_count("find_available_tasks", 1));
  handle.shutdown();
  EXPECT_TRUE(handle.join());
  clock.advance(secs(60));
  settle();
  EXPECT_EQ(store->count("find_available_tasks"), 1u);
  handle.shutdown();  // after the end: dropped quietly
}

TEST_F(WorkerLoopTest, FailedSearchEndsTheLoopWithItsError) {
  store->fail_op("find_available_tasks", 2, persistence::BackendError::backend("db down"));
  auto handle = spawn(make_worker());
  ASSERT_TRUE(store->wait_for_count("find_available_tasks", 1));
  clock.advance(secs(5));
  auto result = handle.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Backend error: db down");
  handle.shutdown();
  auto control = handle.run_on_worker([](persistence::Backend&) {
    ADD_FAILURE() << "ran after the end";
    return persistence::BackendResult<void>();
  });
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().display(),
            "Backend error: Worker runtime shut down before operation completed");
}

TEST_F(WorkerLoopTest, TimedOutTaskEndsTheLoopAfterFailingTheWorkflow) {
  tree = task_with("a", secs(10), std::nullopt, task("b"));
  start("i1");
  start("i2");
  exec.on_run([&](std::string_view) { clock.advance(secs(11)); });
  auto handle = spawn(make_worker());
  EXPECT_TRUE(handle.join());
  EXPECT_EQ(exec.runs(), 1);
  int failed = (state_of("i1") == "Failed") + (state_of("i2") == "Failed");
  EXPECT_EQ(failed, 1);
}

TEST_F(WorkerLoopTest, TaskOfAnUnservedWorkflowIsNeverClaimed) {
  start("i1", "in", "other-hash");
  auto handle = spawn(make_worker());
  ASSERT_TRUE(store->wait_for_count("find_available_tasks", 1));
  clock.advance(secs(5));
  ASSERT_TRUE(store->wait_for_count("find_available_tasks", 2));
  handle.shutdown();
  EXPECT_TRUE(handle.join());
  EXPECT_EQ(store->count("claim_task"), 0u);
  EXPECT_EQ(exec.runs(), 0);
}

TEST_F(WorkerLoopTest, ControlOperationsRunOnTheWorkerAndFromInsideATask) {
  start("i1");
  std::string thread_name;
  std::optional<WorkerHandle> handle;
  std::atomic<bool> spawned = false;
  std::optional<persistence::BackendResult<void>> inside;
  exec.on_run([&](std::string_view id) {
    if (id != "a") return;
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    while (!spawned) std::this_thread::yield();
    // A control call from the task itself is served here, not queued
    // behind the task.
    inside = handle->run_on_worker([&](persistence::Backend& s) {
      return s.store_signal("i1", core::SignalKind::Pause, {"mid-task", "task", clock.now()});
    });
  });
  auto worker = make_worker("alpha-long-name");
  handle = spawn(std::move(worker));
  spawned = true;
  ASSERT_TRUE(store->wait_for_count("find_available_tasks", 1));
  ASSERT_TRUE(store->wait_for_count("check_and_pause", 2));
  ASSERT_TRUE(inside.has_value());
  EXPECT_TRUE(*inside);
  EXPECT_EQ(thread_name, "velmor-worker-a");  // cut to the 15 bytes Linux keeps
  EXPECT_TRUE(eventually([&] { return state_of("i1") == "Paused"; }));

  // From another thread the operation runs on the worker thread.
  std::thread::id ran_on;
  auto unpaused = handle->run_on_worker([&](persistence::Backend& s) {
    ran_on = std::this_thread::get_id();
    auto r = s.unpause("i1");
    if (!r) return persistence::BackendResult<void>(std::unexpected(r.error()));
    return persistence::BackendResult<void>();
  });
  EXPECT_TRUE(unpaused);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(state_of("i1"), "InProgress");
  auto refused = handle->run_on_worker([](persistence::Backend& s) {
    auto r = s.unpause("i1");
    if (!r) return persistence::BackendResult<void>(std::unexpected(r.error()));
    return persistence::BackendResult<void>();
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, persistence::BackendError::Kind::CannotPause);

  handle->shutdown();
  EXPECT_TRUE(handle->join());
}

TEST_F(WorkerLoopTest, ControlOperationFromAnotherThreadWaitsForTheRunningTask) {
  start("i1");
  std::atomic<bool> in_task = false;
  std::atomic<bool> release = false;
  std::optional<WorkerHandle> handle;
  std::atomic<bool> spawned = false;
  exec.on_run([&](std::string_view id) {
    if (id != "a") return;
    while (!spawned) std::this_thread::yield();
    // Joining from inside the task cannot wait for its own thread.
    EXPECT_TRUE(handle->join());
    in_task = true;
    while (!release) std::this_thread::yield();
  });
  handle = spawn(make_worker());
  spawned = true;
  ASSERT_TRUE(eventually([&] { return in_task.load(); }));
  std::atomic<bool> ran = false;
  std::thread caller([&] {
    auto r = handle->run_on_worker([&](persistence::Backend&) {
      ran = true;
      return persistence::BackendResult<void>();
    });
    EXPECT_TRUE(r);
  });
  settle();
  EXPECT_FALSE(ran);  // queued behind the task
  release = true;
  caller.join();
  EXPECT_TRUE(ran);
  handle->shutdown();
  EXPECT_TRUE(handle->join());  // the join left by the task waits here
  EXPECT_EQ(state_of("i1"), "InProgress");
  EXPECT_EQ(exec.runs(), 1);
}

TEST_F(WorkerLoopTest, ExceptionEscapingTheLoopIsAJoinError) {
  store->before_op("find_available_tasks", 1, [] { throw core::Panic("store broke"); });
  auto handle = spawn(make_worker());
  auto result = handle.join();
  ASSERT_FALSE(result);
  auto* join = result.error().get_if<JoinError>();
  ASSERT_TRUE(join);
  EXPECT_EQ(join->kind, JoinError::Kind::Panicked);
  EXPECT_EQ(join->panic_message, "store broke");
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
  core::SharedContinuation tree = task("a", task("b", task("c")));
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
  EXPECT_EQ(exec.runs(), 3 * kInstances);
  for (const auto& [key, n] : exec.per_task()) EXPECT_EQ(n, 1) << key;
  for (int i = 0; i < kInstances; ++i) {
    auto id = "i" + std::to_string(i);
    auto stored = store->load_snapshot(id);
    ASSERT_TRUE(stored);
    auto* done = stored->state.get_if<WorkflowSnapshotState::Completed>();
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(text(done->final_output), "c(b(a(" + id + ")))");
  }
}

}  // namespace
}  // namespace velmor::runtime
