// A durable engine keeps the claim on the task its run stands at while every
// connection of its store's pool is taken by work that waits on row locks
// another session holds: control calls for other runs, or other runs of the
// same engine. The keeper renews the claim on the store's renewal session,
// which none of that work can hold up, so the claim never lapses: a rival
// runner on a store of its own finds the run held at every try, and a task
// that outlasts several claim lifetimes runs once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../velmor-runtime/tests/runtime_fixtures.h"
#include "pg_fixture.h"
#include "velmor/postgres/backend.h"
#include "velmor/runtime/claim_keeper.h"
#include "velmor/runtime/execution/lifecycle.h"

namespace velmor::postgres {
namespace {

namespace rt = velmor::runtime::testing;
namespace lifecycle = runtime::lifecycle;
using runtime::RunHolder;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A short claim lifetime (the engine's is 30 s), so that a task of a few
// seconds outlasts it more than twice. Renewed every third of it (tries
// given up after a quarter of that, then twice as long each time): the
// renewals have two seconds to get through before the claim lapses, for a
// busy server whose first answer on a fresh session can take half a second.
constexpr milliseconds kLifetime(3000);
constexpr core::Duration kTtl = core::Duration::from_millis(kLifetime.count());
constexpr core::Duration kRenewEvery = core::Duration::from_millis(kLifetime.count() / 3);
constexpr milliseconds kTaskTime = 2 * kLifetime + milliseconds(1000);
constexpr milliseconds kRivalPace(100);
// How long a thread waits for something that should come at once; only a
// broken run takes that long.
constexpr milliseconds kPatience(60'000);

constexpr std::size_t kPoolSize = 3;
// More than the pool has: some of them wait for the pool itself.
constexpr std::size_t kCrowdSize = kPoolSize + 2;
constexpr std::string_view kPoolTimedOut =
    "Backend error: pool timed out while waiting for an open connection";

// The work that takes every connection of the engine's pool: one thread per
// other run, each blocked on that run's rows, which a separate session keeps
// locked (FOR UPDATE) in an open transaction.
struct Crowd {
  const char* name;
  // The table whose rows of the other runs are locked.
  const char* locked;
  // Each thread resumes its run through the engine's keeper; otherwise it
  // asks for its run's pause.
  bool resumes;
  // What each thread that held a pool connection reports once let through.
  const char* let_through;
};

void PrintTo(const Crowd& crowd, std::ostream* out) {
  *out << crowd.name;
}

const Crowd kCrowds[] = {
    // store_signal reads the run's status under a share lock.
    {"PauseRequestsForOtherRuns", "velmor_workflow_snapshots", false, "ok"},
    // The claim on the node the run stands at waits on the claim row; the
    // claim's holder (another runner) still holds it afterwards.
    {"OtherRunsClaimingTheirNodes", "velmor_task_claims", true, "InProgress"},
    // The runs are held and their task has run; the checkpoint after it
    // waits on the snapshot row, with the run's own claim row locked by the
    // checkpoint's transaction.
    {"OtherRunsSavingTheirCheckpoints", "velmor_workflow_snapshots", true, "Completed"},
};

// A flag that threads wait for.
class Gate {
 public:
  void open() {
    {
      std::scoped_lock lock(mu_);
      open_ = true;
    }
    opened_.notify_all();
  }
  [[nodiscard]] bool wait() {
    std::unique_lock lock(mu_);
    return opened_.wait_for(lock, kPatience, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  // Guarded by mu_.
  bool open_ = false;
};

// Runs an action when it goes out of scope.
class Finally {
 public:
  explicit Finally(std::function<void()> action) : action_(std::move(action)) {}
  ~Finally() { action_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  std::function<void()> action_;
};

std::string describe(const runtime::RuntimeResult<lifecycle::RunOutcome>& outcome) {
  return outcome ? std::string(outcome->first.variant_name()) : outcome.error().display();
}
std::string describe(const persistence::BackendResult<void>& result) {
  return result ? "ok" : result.error().display();
}

std::string other_run(std::size_t i) {
  return "other-" + std::to_string(i);
}

class HeldRenewalTest : public testing::PgTest, public ::testing::WithParamInterface<Crowd> {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PoolOptions small;
    small.max_connections = kPoolSize;
    small.acquire_timeout = core::Duration::from_secs(2);
    auto engine = PostgresBackend::connect(url(), small, clock);
    ASSERT_TRUE(engine) << engine.error().display();
    store = std::move(*engine);
    keeper.emplace(store, clock);
    auto rival = PostgresBackend::connect(url(), PoolOptions{}, clock);
    ASSERT_TRUE(rival) << rival.error().display();
    rival_store = std::move(*rival);
    rival_keeper.emplace(rival_store, clock);
    locker.emplace(connect_plain());
    watcher.emplace(connect_plain());
  }

  void TearDown() override {
    rival_keeper.reset();
    keeper.reset();
    rival_store.reset();
    store.reset();
    locker.reset();
    watcher.reset();
    PgTest::TearDown();
  }

  QueryResult sql(Connection& conn, std::string_view statement) {
    auto rows = conn.execute(statement);
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? std::move(*rows) : QueryResult{};
  }

  // Another run of the workflow, standing at its last task.
  void stand_at_last_task(const std::string& instance_id) {
    auto snapshot =
        core::WorkflowSnapshot::with_initial_input(instance_id, "hash", rt::bytes("1"), clock);
    snapshot.mark_task_completed("slow", rt::bytes("slow(1)"), clock);
    snapshot.update_position(core::ExecutionPosition::AtTask{"done"}, clock);
    ASSERT_TRUE(store->save_snapshot(snapshot));
  }

  // The claim on the main run's task, as the database has it.
  struct Claim {
    std::string holder;
    std::string claimed_at;
    std::int64_t expires_ms = 0;
    bool live = false;
  };
  Claim main_claim() {
    auto rows = sql(*watcher,
                    "SELECT worker_id, claimed_at::TEXT AS claimed, "
                    "(EXTRACT(EPOCH FROM expires_at) * 1000)::BIGINT AS expires_ms, "
                    "(expires_at > now())::TEXT AS live "
                    "FROM velmor_task_claims WHERE instance_id = 'main' AND task_id = 'slow'");
    if (rows.size() != 1) return {};
    const Row row = rows.row();
    return {std::string(row.text("worker_id")), std::string(row.text("claimed")),
            row.int64("expires_ms").value_or(0), row.text("live") == "true"};
  }

  // The sessions of the test's database that wait on a lock, but for the
  // renewal session's.
  std::int64_t lock_waiters() {
    auto rows = sql(*watcher,
                    "SELECT count(*) AS n FROM pg_stat_activity "
                    "WHERE datname = current_database() AND wait_event_type = 'Lock' "
                    "AND query NOT LIKE '%unnest%'");
    return rows.empty() ? -1 : rows.row().int64("n").value_or(-1);
  }

  const core::Clock& clock = core::Clock::system();
  std::shared_ptr<PostgresBackend> store;
  std::optional<runtime::ClaimKeeper> keeper;
  std::shared_ptr<PostgresBackend> rival_store;
  std::optional<runtime::ClaimKeeper> rival_keeper;
  // Keeps the other runs' rows locked.
  std::optional<Connection> locker;
  // Reads the claims and the server's sessions.
  std::optional<Connection> watcher;
};

TEST_P(HeldRenewalTest, TheClaimOutlivesAPoolHeldByBlockedWorkAndTheTaskRunsOnce) {
  const Crowd& crowd = GetParam();
  const core::SharedContinuation tree = rt::task("slow", rt::task("done"));
  for (std::size_t i = 0; i < kCrowdSize; ++i) {
    ASSERT_NO_FATAL_FAILURE(stand_at_last_task(other_run(i)));
    if (std::string_view(crowd.locked) == "velmor_task_claims") {
      auto claimed =
          store->claim_task(other_run(i), "done", "another-runner", core::Duration::from_secs(300));
      ASSERT_TRUE(claimed && *claimed);
    }
  }
  ASSERT_TRUE(locker->execute_script("BEGIN"));
  ASSERT_EQ(sql(*locker, std::string("SELECT 1 FROM ") + crowd.locked +
                             " WHERE instance_id LIKE 'other-%' FOR UPDATE")
                .size(),
            kCrowdSize);

  // The first run of "slow" holds on until the test lets it go; any later
  // one (a second runner's) returns at once. Every runner's tasks count here.
  std::mutex mu;
  std::map<std::string, int> runs;
  Gate started;
  Gate let_go;
  const runtime::TaskExecutor executor =
      [&](std::string_view id, const core::Bytes& input,
          runtime::TaskInputKind) -> std::expected<core::Bytes, runtime::TaskError> {
    int run = 0;
    {
      std::scoped_lock lock(mu);
      run = ++runs[std::string(id)];
    }
    if (id == "slow" && run == 1) {
      started.open();
      if (!let_go.wait()) return std::unexpected(runtime::TaskError{"never let go"});
    }
    return core::Bytes(std::string(id) + "(" + std::string(input.view()) + ")");
  };

  std::optional<runtime::RuntimeResult<lifecycle::RunOutcome>> outcome;
  std::vector<std::string> crowd_results(kCrowdSize);
  struct Try {
    SteadyClock::time_point at;
    std::string outcome;
  };
  std::vector<Try> tries;
  std::atomic<bool> rival_stops = false;
  bool locked = true;
  const auto unlock = [&] {
    if (std::exchange(locked, false)) {
      EXPECT_TRUE(locker->execute_script("ROLLBACK"));
    }
  };

  std::jthread runner;
  std::vector<std::jthread> crowd_threads;
  std::jthread rival;
  // Destroyed first, after a failed assertion too: everything blocked is let
  // go before the threads are joined.
  const Finally let_everything_go([&] {
    rival_stops = true;
    unlock();
    let_go.open();
  });

  runner = std::jthread([&] {
    outcome = lifecycle::run_held(*keeper, RunHolder{"engine", kTtl, kRenewEvery}, *tree, "hash",
                                  "main", "slow", rt::bytes("1"), executor, clock);
  });
  ASSERT_TRUE(started.wait());
  const auto began = SteadyClock::now();
  const Claim first = main_claim();
  ASSERT_EQ(first.holder, "engine");

  for (std::size_t i = 0; i < kCrowdSize; ++i) {
    crowd_threads.emplace_back([&, i] {
      const std::string id = other_run(i);
      crowd_results[i] = crowd.resumes
                             ? describe(lifecycle::resume_held(
                                   *keeper, RunHolder{"engine-" + id, kTtl, kRenewEvery}, *tree,
                                   "hash", id, executor, clock))
                             : describe(store->store_signal(id, core::SignalKind::Pause,
                                                            {"hold", "operator", clock.now()}));
    });
  }
  // Every connection of the pool waits on a lock.
  for (const auto given_up = SteadyClock::now() + kPatience; SteadyClock::now() < given_up;) {
    if (lock_waiters() == static_cast<std::int64_t>(kPoolSize) && store->pool().idle() == 0) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(lock_waiters(), static_cast<std::int64_t>(kPoolSize));
  EXPECT_EQ(store->pool().size(), kPoolSize);
  EXPECT_EQ(store->pool().idle(), 0u);

  rival = std::jthread([&] {
    while (!rival_stops) {
      const auto at = SteadyClock::now();
      tries.push_back(
          {at, describe(lifecycle::resume_held(*rival_keeper, RunHolder{"rival", kTtl, kRenewEvery},
                                               *tree, "hash", "main", executor, clock))});
      std::this_thread::sleep_until(at + kRivalPace);
    }
  });

  // The engine's store has no connection to give while the task runs.
  auto probe = store->load_snapshot("main");
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().display(), kPoolTimedOut);

  std::this_thread::sleep_until(began + kTaskTime);
  const Claim later = main_claim();
  rival_stops = true;
  rival.join();
  unlock();
  for (auto& thread : crowd_threads) thread.join();
  let_go.open();
  runner.join();

  // The same claim all along, renewed past its first expiry, and still live.
  EXPECT_EQ(later.holder, "engine");
  EXPECT_EQ(later.claimed_at, first.claimed_at);
  EXPECT_GT(later.expires_ms, first.expires_ms + kLifetime.count());
  EXPECT_TRUE(later.live);
  // The rival kept trying past two lifetimes, and found the run held each time.
  ASSERT_FALSE(tries.empty());
  EXPECT_GE(tries.back().at - began, 2 * kLifetime);
  std::vector<std::string> found;
  for (const Try& t : tries) found.push_back(t.outcome);
  EXPECT_EQ(found, std::vector<std::string>(tries.size(), "InProgress"));
  EXPECT_EQ(runs["slow"], 1);

  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().display() : "no outcome");
  EXPECT_EQ(describe(*outcome), "Completed");
  EXPECT_EQ(rt::text((*outcome)->second.value_or(rt::bytes("-"))), "done(slow(1))");
  // The threads that held the pool went through once let go; the others may
  // have given up waiting for the pool.
  std::size_t let_through = 0;
  std::string results;
  for (const std::string& result : crowd_results) {
    let_through += result == crowd.let_through;
    results += result + "; ";
  }
  EXPECT_GE(let_through, kPoolSize) << results;
}

INSTANTIATE_TEST_SUITE_P(Crowds, HeldRenewalTest, ::testing::ValuesIn(kCrowds),
                         [](const ::testing::TestParamInfo<Crowd>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velmor::postgres
