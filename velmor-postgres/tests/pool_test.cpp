// The connection pool under threads: bounded, each connection held by one
// caller at a time, waiters timed out, broken connections not handed out.

#include "velmor/postgres/pool.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pg_fixture.h"

namespace velmor::postgres {
namespace {

using testing::PgTest;

class PoolTest : public PgTest {
 protected:
  std::shared_ptr<Pool> open(PoolOptions options) {
    auto pool = Pool::open(url(), options);
    if (!pool) ADD_FAILURE() << pool.error().message;
    return pool ? *pool : nullptr;
  }
};

TEST_F(PoolTest, ThreadsShareABoundedSetOfConnectionsOneHolderEach) {
  PoolOptions options;
  options.max_connections = 3;
  auto pool = open(options);
  ASSERT_TRUE(pool);

  std::mutex mu;
  std::set<std::int64_t> in_use;  // backend pids currently held
  std::set<std::int64_t> seen;
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        auto conn = pool->acquire();
        if (!conn) {
          ++failures;
          continue;
        }
        auto pid = (*conn)->fetch_one("SELECT pg_backend_pid() AS pid");
        if (!pid) {
          ++failures;
          continue;
        }
        const std::int64_t id = *pid->row().int64("pid");
        {
          std::lock_guard lock(mu);
          if (!in_use.insert(id).second) ++overlaps;
          seen.insert(id);
        }
        (void)(*conn)->execute("SELECT pg_sleep(0.001)");
        std::lock_guard lock(mu);
        in_use.erase(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(overlaps, 0);
  EXPECT_LE(seen.size(), 3u);
  EXPECT_LE(pool->size(), 3u);
  EXPECT_EQ(pool->idle(), pool->size());
}

TEST_F(PoolTest, WaiterTimesOutWhileEveryConnectionIsHeldAndIsServedOnceOneReturns) {
  PoolOptions options;
  options.max_connections = 1;
  options.acquire_timeout = core::Duration::from_millis(200);
  auto pool = open(options);
  ASSERT_TRUE(pool);
  {
    auto held = pool->acquire();
    ASSERT_TRUE(held);
    auto waited = pool->acquire();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind, PgError::Kind::PoolTimeout);
    EXPECT_EQ(to_backend_error(waited.error()).display(),
              "Backend error: pool timed out while waiting for an open connection");
    auto statement = pool->execute("SELECT 1");
    ASSERT_FALSE(statement);
    EXPECT_EQ(statement.error().kind, PgError::Kind::PoolTimeout);
  }
  // The connection came back: the next caller gets it.
  EXPECT_TRUE(pool->execute("SELECT 1"));
  EXPECT_EQ(pool->size(), 1u);
}

TEST_F(PoolTest, ConnectionEndedByTheServerIsReplaced) {
  PoolOptions options;
  options.max_connections = 1;
  auto pool = open(options);
  ASSERT_TRUE(pool);
  std::int64_t first_pid = 0;
  {
    auto conn = pool->acquire();
    first_pid = *(*conn)->fetch_one("SELECT pg_backend_pid() AS pid")->row().int64("pid");
  }
  // The idle connection is killed behind the pool's back.
  Connection admin = connect_plain();
  ASSERT_TRUE(
      admin.execute("SELECT pg_terminate_backend($1::INT, 10000)", {Param::int64(first_pid)}));
  // The check before handing it out finds it dead; a fresh one serves.
  auto pid = pool->fetch_one("SELECT pg_backend_pid() AS pid");
  ASSERT_TRUE(pid) << pid.error().message;
  EXPECT_NE(*pid->row().int64("pid"), first_pid);
  EXPECT_EQ(pool->size(), 1u);
}

// A connection back from a successful use is handed out again without a
// round trip; one whose last use failed, or that sat idle long enough, is
// checked first.
TEST_F(PoolTest, IdleConnectionsAreCheckedOnlyWhenThereIsReasonTo) {
  PoolOptions options;
  options.max_connections = 1;
  auto pool = open(options);
  ASSERT_TRUE(pool);
  const auto round_trips_of = [&](auto&& work) {
    const std::uint64_t before = pool->counts().round_trips;
    work();
    return pool->counts().round_trips - before;
  };
  EXPECT_EQ(round_trips_of([&] { ASSERT_TRUE(pool->execute("SELECT 1")); }), 1u);
  EXPECT_EQ(round_trips_of([&] { ASSERT_FALSE(pool->execute("SELECT 1/0")); }), 1u);
  // The failure costs a check at the next hand-out.
  EXPECT_EQ(round_trips_of([&] { ASSERT_TRUE(pool->execute("SELECT 1")); }), 2u);

  options.test_after_idle = core::Duration::from_millis(1);
  auto checked = open(options);
  ASSERT_TRUE(checked);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::uint64_t before = checked->counts().round_trips;
  ASSERT_TRUE(checked->execute("SELECT 1"));
  EXPECT_EQ(checked->counts().round_trips - before, 2u);
}

// Large values are compressed with lz4 where the server offers it.
TEST_F(PoolTest, SessionsPreferLz4Compression) {
  auto pool = open({});
  ASSERT_TRUE(pool);
  auto offered = pool->fetch_one(
      "SELECT ('lz4' = ANY(enumvals))::text AS lz4 FROM pg_settings "
      "WHERE name = 'default_toast_compression'");
  auto setting = pool->fetch_one("SHOW default_toast_compression");
  ASSERT_TRUE(setting) << setting.error().message;
  const bool lz4 = offered && offered->row().text("lz4") == "true";
  EXPECT_EQ(setting->row().text("default_toast_compression"), lz4 ? "lz4" : "pglz");
}

TEST_F(PoolTest, ConnectionsOutliveTheirLifetimeAreRetired) {
  PoolOptions options;
  options.max_lifetime = core::Duration::from_millis(1);
  options.test_before_acquire = false;
  auto pool = open(options);
  ASSERT_TRUE(pool);
  const auto pid = [&] {
    return *pool->fetch_one("SELECT pg_backend_pid() AS pid")->row().int64("pid");
  };
  const std::int64_t a = pid();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(pid(), a);
}

TEST(UnansweredTimeoutForClaims, IsHalfTheClaimLifetimeWithinOneToTenSeconds) {
  using core::Duration;
  const struct {
    Duration claim_ttl;
    Duration bound;
  } cases[] = {
      {Duration::from_secs(300), Duration::from_secs(10)},
      {Duration::from_secs(20), Duration::from_secs(10)},
      {Duration::from_secs(19), Duration::from_millis(9'500)},
      {Duration::from_millis(4'500), Duration::from_millis(2'250)},
      {Duration::from_secs(2), Duration::from_secs(1)},
      {Duration::from_millis(1'999), Duration::from_secs(1)},
      {Duration::from_nanos(2), Duration::from_secs(1)},
      {Duration{~0ull, 999'999'999}, Duration::from_secs(10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unanswered_timeout_for_claims(c.claim_ttl), c.bound) << c.claim_ttl.debug_text();
  }
}

TEST_F(PoolTest, FirstConnectionFailureFailsTheOpen) {
  auto pool = Pool::open(testing::url_with_database(*testing::server_url(), "no_such_db_here"));
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind, PgError::Kind::Connection);
  EXPECT_NE(pool.error().message.find("no_such_db_here"), std::string::npos)
      << pool.error().message;
}

// An owner done with the pool closes its sessions while others still hold
// the pool: the idle ones at once, the one in use as it comes back. The pool
// still serves, without keeping what it opens.
TEST_F(PoolTest, ClosedSessionsEndAtOnceOrAsTheyComeBackAndNoneIsKeptAfter) {
  PoolOptions options;
  options.max_connections = 3;
  auto pool = open(options);
  ASSERT_TRUE(pool);
  Connection watcher = connect_plain();
  // The server unlists a session a moment after its client has closed it.
  const auto sessions_become = [&](std::int64_t expected) {
    std::int64_t n = -1;
    for (int i = 0; i < 500 && n != expected; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto row = watcher.fetch_one(
          "SELECT count(*) AS n FROM pg_stat_activity "
          "WHERE datname = current_database() AND pid <> pg_backend_pid()");
      if (!row) return ::testing::AssertionFailure() << row.error().message;
      n = *row->row().int64("n");
    }
    if (n == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << n << " sessions, not " << expected;
  };
  auto in_use = pool->acquire();
  ASSERT_TRUE(in_use);
  ASSERT_TRUE((*in_use)->execute("SELECT 1"));
  { auto idle = pool->acquire(); }
  ASSERT_TRUE(sessions_become(2));

  pool->close_sessions();
  EXPECT_TRUE(sessions_become(1));
  EXPECT_EQ(pool->size(), 1u);
  ASSERT_TRUE((*in_use)->execute("SELECT 1"));
  { [[maybe_unused]] PooledConnection back = std::move(*in_use); }
  EXPECT_TRUE(sessions_become(0));

  auto served = pool->fetch_one("SELECT 1 AS one");
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_TRUE(sessions_become(0));
}

// A forked child has copies of its parent's sessions, idle and in use. It
// opens its own on first use, and dropping the copies (its pool, a
// connection a thread held at the fork) neither uses nor ends the parent's:
// the parent goes on with the same sessions, their statements prepared.
TEST_F(PoolTest, ForkedChildOpensItsOwnSessionsAndLeavesItsParentsAlone) {
  PoolOptions options;
  options.max_connections = 2;
  auto pool = open(options);
  ASSERT_TRUE(pool);
  constexpr std::string_view kPid = "SELECT pg_backend_pid() AS pid";
  auto held = pool->acquire();  // in use at the fork
  ASSERT_TRUE(held);
  const std::int64_t held_pid = *(*held)->fetch_one(kPid)->row().int64("pid");
  const std::int64_t idle_pid = *pool->fetch_one(kPid)->row().int64("pid");
  ASSERT_NE(held_pid, idle_pid);

  const pid_t child = ::fork();
  if (child == 0) {
    int code = 0;
    {
      auto own = pool->fetch_one(kPid);  // the same prepared statement
      const std::int64_t pid = own ? *own->row().int64("pid") : 0;
      if (!own || pid == held_pid || pid == idle_pid || pool->size() != 1u) code = 2;
      auto inherited = std::move(*held);
      if (inherited->is_usable() || inherited->execute(kPid)) code = 3;
    }
    pool.reset();
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The parent's sessions are still theirs, whole, with their statements.
  { [[maybe_unused]] PooledConnection back = std::move(*held); }
  std::set<std::int64_t> pids;
  auto first = pool->acquire();
  auto second = pool->acquire();
  ASSERT_TRUE(first && second);
  for (const PooledConnection* conn : {&*first, &*second}) {
    auto pid = (*conn)->fetch_one(kPid);
    ASSERT_TRUE(pid) << pid.error().message;
    pids.insert(*pid->row().int64("pid"));
  }
  EXPECT_EQ(pids, (std::set<std::int64_t>{held_pid, idle_pid}));
}

// A byte read from `fd` within `ms`, or 0.
char read_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  if (::poll(&p, 1, ms) <= 0 || ::read(fd, &byte, 1) != 1) return 0;
  return byte;
}

// Whether process `pid` runs (exists and has not ended: it may be no child
// of the caller's, so none reaps it here).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t state = line.rfind(')') + 2;
  return state < line.size() && line[state] != 'Z' && line[state] != 'X';
}

// A process killed without a goodbye (SIGKILL, the OOM killer) while its
// transaction holds a lock, after forking a long-lived child: the child has
// no copy of the session's socket, so the server ends the session at once,
// the lock with it, while the child lives on. A child that opens sessions of
// its own after the death uses them as usual; one that never calls this code
// again holds nothing either.
TEST_F(PoolTest, AKilledParentsSessionEndsWithItWhileItsForkedChildLivesOn) {
  for (const bool child_calls : {false, true}) {
    SCOPED_TRACE(child_calls ? "the child opens its own session" : "the child never calls");
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t parent = ::fork();
    if (parent == 0) {
      auto pool = Pool::open(url());
      if (!pool) ::_exit(2);
      auto tx = (*pool)->begin();
      if (!tx || !tx->execute("SELECT pg_advisory_xact_lock(4242)")) ::_exit(3);
      const pid_t child = ::fork();
      if (child == 0) {
        if (child_calls) {
          while (::getppid() == parent) ::usleep(10'000);
          // The parent's pool, inherited, opens this process's own session.
          auto mine = (*pool)->fetch_one("SELECT pg_try_advisory_lock(4243) AS ok");
          const char byte = mine && *mine->row().boolean("ok") ? 'y' : 'n';
          (void)::write(report[1], &byte, 1);
        }
        ::pause();
        ::_exit(0);
      }
      (void)::write(report[1], "r", 1);
      (void)::write(report[1], &child, sizeof child);
      ::pause();
      ::_exit(0);
    }
    // Whatever ends the case, no process of it outlives it: one left behind
    // would keep the test's output open, and the test runner waiting.
    pid_t unreaped = parent;
    pid_t child = 0;
    struct Reaper {
      const pid_t& parent;
      const pid_t& child;
      ~Reaper() {
        for (const pid_t pid : {child, parent}) {
          if (pid > 0 && ::kill(pid, SIGKILL) == 0) (void)::waitpid(pid, nullptr, WNOHANG);
        }
      }
    } reaper{unreaped, child};
    ASSERT_EQ(read_within(report[0], 30'000), 'r');
    ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));

    Connection watcher = connect_plain();
    const auto lock_free = [&] {
      auto free = watcher.fetch_one("SELECT pg_try_advisory_xact_lock(4242) AS ok");
      return free && *free->row().boolean("ok");
    };
    // Control: the parent's transaction holds the lock while it lives.
    EXPECT_FALSE(lock_free());
    ::kill(parent, SIGKILL);
    ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
    unreaped = 0;  // its pid may be another process's from now on
    const auto killed = std::chrono::steady_clock::now();
    bool freed = false;
    while (!freed && std::chrono::steady_clock::now() - killed < std::chrono::seconds(10)) {
      freed = lock_free();
      if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto took = std::chrono::steady_clock::now() - killed;
    EXPECT_TRUE(freed);
    EXPECT_LT(took, std::chrono::seconds(3));  // at once, with room for a busy machine
    EXPECT_TRUE(running(child)) << "the child lives on";
    if (child_calls) {
      EXPECT_EQ(read_within(report[0], 30'000), 'y');
    }
    ::close(report[0]);
    ::close(report[1]);
  }
}

}  // namespace
}  // namespace velmor::postgres
