// PostgresBackend: task claims, against a fresh database per test.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pg_fixture.h"
#include "velmor/postgres/backend.h"

namespace velmor::postgres {
namespace {

using core::DateTime;
using core::Duration;

class TaskClaimStoreTest : public testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    // A whole second a little ahead of the server's clock: claims made at it
    // are live, and their expiries are exact whole seconds.
    start_ = core::Clock::system().now().unix_seconds() + 5;
    clock_.set(at(start_));
    auto opened = PostgresBackend::connect(url(), PoolOptions{}, clock_);
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = std::move(*opened);
  }

  static DateTime at(std::int64_t secs, std::uint32_t nanos = 0) {
    return *DateTime::from_unix(secs, nanos);
  }

  std::optional<core::TaskClaim> claim(std::string_view worker,
                                       std::optional<Duration> ttl = Duration::from_secs(300),
                                       std::string_view task = "t1") {
    auto result = store_->claim_task("i1", task, worker, ttl);
    EXPECT_TRUE(result) << result.error().display();
    return result ? *result : std::nullopt;
  }

  // The stored expiry of (i1, task) as exact epoch text ("" for NULL), and
  // its holder; "missing" when there is no row.
  std::string stored(std::string_view task = "t1") {
    auto rows = store_->pool().execute(
        "SELECT worker_id || ' ' || COALESCE("
        "(EXTRACT(EPOCH FROM expires_at)::NUMERIC(30, 6))::TEXT, '') AS v "
        "FROM velmor_task_claims WHERE instance_id = 'i1' AND task_id = $1",
        {Param::text(task)});
    EXPECT_TRUE(rows) << rows.error().message;
    if (!rows || rows->empty()) return "missing";
    return std::string(rows->row().text("v"));
  }

  // The claim's holder ("missing" when there is none).
  std::string holder(std::string_view task = "t1") {
    const std::string row = stored(task);
    return row == "missing" ? row : row.substr(0, row.find(' '));
  }
  // Seconds from the server's now() to the claim's expiry.
  double left(std::string_view task) {
    auto rows = store_->pool().execute(
        "SELECT EXTRACT(EPOCH FROM expires_at - now())::TEXT AS v FROM velmor_task_claims "
        "WHERE instance_id = 'i1' AND task_id = $1",
        {Param::text(task)});
    EXPECT_TRUE(rows && !rows->empty() && !rows->row().is_null("v"));
    return rows && !rows->empty() && !rows->row().is_null("v")
               ? std::stod(std::string(rows->row().text("v")))
               : -1e18;
  }
  void sql(std::string_view text) {
    auto done = store_->pool().execute(text);
    EXPECT_TRUE(done) << done.error().message;
  }

  std::string epoch(std::int64_t secs, std::string_view micros = "000000") {
    return std::to_string(secs) + "." + std::string(micros);
  }

  std::int64_t start_ = 0;
  core::ManualClock clock_;
  std::shared_ptr<PostgresBackend> store_;
};

TEST_F(TaskClaimStoreTest, ALiveClaimHoldsTheTaskAgainstEveryoneTheHolderIncluded) {
  auto first = claim("w1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->instance_id, "i1");
  EXPECT_EQ(first->task_id, "t1");
  EXPECT_EQ(first->worker_id, "w1");
  // claimed_at and the expiry are the server's time (the worker's clock is
  // set apart from it here).
  const auto server_now = static_cast<double>(core::Clock::system().now().unix_seconds());
  EXPECT_NEAR(static_cast<double>(first->claimed_at), server_now, 5.0);
  ASSERT_TRUE(first->expires_at);
  EXPECT_NEAR(static_cast<double>(*first->expires_at), server_now + 300, 5.0);
  EXPECT_NEAR(left("t1"), 300.0, 5.0);

  EXPECT_FALSE(claim("w1"));
  EXPECT_FALSE(claim("w2"));
  EXPECT_EQ(holder(), "w1");
  EXPECT_TRUE(claim("w2", Duration::from_secs(300), "t2"));  // the pair is the key
}

TEST_F(TaskClaimStoreTest, OnlyAnExpiredClaimIsTakenOver) {
  auto first = claim("w1", Duration::from_secs(10));
  ASSERT_TRUE(first);
  EXPECT_FALSE(claim("w2"));
  // Lapsed by the server's clock, whatever the worker's says.
  sql("UPDATE velmor_task_claims SET expires_at = now() - INTERVAL '1 second'");
  clock_.set(at(start_ - 100'000));

  auto taken = claim("w2", Duration::from_secs(60));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->worker_id, "w2");
  EXPECT_NE(taken->token, first->token);
  EXPECT_NEAR(left("t1"), 60.0, 5.0);
  EXPECT_EQ(holder(), "w2");
  EXPECT_FALSE(claim("w3"));  // w2's claim is live

  auto release = store_->release_task_claim("i1", "t1", "w1");
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().display(), "Backend error: Claim owned by different worker: w2");
}

// The expiry is the server's now() plus the lifetime, computed in the
// statement: a worker whose clock is hours off still gets a claim that lasts
// its lifetime, by the one clock that judges it.
TEST_F(TaskClaimStoreTest, ExpiryIsTheServersNowPlusTheLifetimeOrNone) {
  struct Case {
    const char* name;
    std::optional<Duration> ttl;
    std::optional<double> left;  // seconds; nothing: no expiry
  };
  const Case cases[] = {
      {"a lifetime with a fraction", Duration::from_millis(300'250), 300.25},
      {"no lifetime", std::nullopt, std::nullopt},
      {"past the year 9999", Duration::from_secs(1'000'000'000'000), 1e12},
      {"beyond the largest millisecond count", Duration{~std::uint64_t{0}, 0}, std::nullopt},
      {"beyond the server's range", Duration::from_secs(10'000'000'000'000), std::nullopt},
  };
  int n = 0;
  for (std::int64_t skew : {-7200, 0, 7200}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", worker clock off by " + std::to_string(skew));
      clock_.set(at(start_ + skew));
      const std::string task = "t" + std::to_string(n++);
      auto made = claim("w1", c.ttl, task);
      ASSERT_TRUE(made);
      if (c.left) {
        EXPECT_NEAR(left(task), *c.left, 5.0);
        ASSERT_TRUE(made->expires_at);
        EXPECT_NEAR(static_cast<double>(*made->expires_at),
                    static_cast<double>(core::Clock::system().now().unix_seconds()) + *c.left, 5.0);
      } else {
        EXPECT_EQ(made->expires_at, std::nullopt);
        EXPECT_EQ(stored(task), "w1 ");
      }
    }
  }
}

// Two workers whose clocks are minutes apart, each way: a claim lasts its
// lifetime by the server's clock, no shorter (its holder keeps the task) and
// no longer (a dead holder's task is taken over once the lifetime is over).
// The lifetime gives the other worker's first try seconds to come in, on a
// busy machine.
TEST_F(TaskClaimStoreTest, AClaimLastsItsLifetimeWhateverTheWorkersClocksSay) {
  constexpr std::chrono::milliseconds kLifetime(3000);
  for (std::int64_t skew : {-600, 600}) {
    SCOPED_TRACE(skew);
    const std::string task = "skewed" + std::to_string(skew);
    clock_.set(at(start_ + skew));
    ASSERT_TRUE(claim("w1", Duration::from_millis(kLifetime.count()), task));
    clock_.set(at(start_ - skew));
    EXPECT_FALSE(claim("w2", Duration::from_secs(300), task));
    std::this_thread::sleep_for(kLifetime + std::chrono::milliseconds(200));
    EXPECT_TRUE(claim("w2", Duration::from_secs(300), task));
  }
}

TEST_F(TaskClaimStoreTest, AClaimWithoutExpiryIsNeverTakenOver) {
  ASSERT_TRUE(claim("w1", std::nullopt));
  clock_.set(at(start_ + 1'000'000));
  EXPECT_FALSE(claim("w2"));
  EXPECT_TRUE(store_->extend_task_claim("i1", "t1", "w1", Duration::from_secs(300)));
  EXPECT_EQ(stored(), "w1 ");  // extending changes nothing
}

TEST_F(TaskClaimStoreTest, ExtendAddsToTheStoredExpiryNotToNow) {
  ASSERT_TRUE(claim("w1"));
  const std::string before = stored();
  clock_.set(at(start_ + 5000));  // the worker's clock plays no part
  ASSERT_TRUE(store_->extend_task_claim("i1", "t1", "w1", Duration::from_secs(300)));
  ASSERT_TRUE(store_->extend_task_claim("i1", "t1", "w1", Duration::from_millis(300'500)));
  const auto epoch_of = [](const std::string& text) { return std::stod(text.substr(3)); };
  EXPECT_NEAR(epoch_of(stored()) - epoch_of(before), 600.5, 1e-6);
}

TEST_F(TaskClaimStoreTest, ExtendAndReleaseRefuseOtherWorkersAndMissingClaims) {
  ASSERT_TRUE(claim("w1"));
  const std::string before = stored();

  auto extend = store_->extend_task_claim("i1", "t1", "w2", Duration::from_secs(300));
  ASSERT_FALSE(extend);
  EXPECT_EQ(extend.error(),
            persistence::BackendError::backend("Claim owned by different worker: w1"));
  auto release = store_->release_task_claim("i1", "t1", "w2");
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().display(), "Backend error: Claim owned by different worker: w1");
  EXPECT_EQ(stored(), before);

  for (auto result : {store_->extend_task_claim("i1", "t9", "w1", Duration::from_secs(1)),
                      store_->release_task_claim("i1", "t9", "w1")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), persistence::BackendError::not_found("i1:t9"));
    EXPECT_EQ(result.error().display(), "Snapshot not found: i1:t9");
  }
}

TEST_F(TaskClaimStoreTest, ExtendPastTheDateTimeRangeIsRefusedAndChangesNothing) {
  ASSERT_TRUE(claim("w1"));
  ASSERT_TRUE(store_->pool().execute(
      "UPDATE velmor_task_claims SET expires_at = '262142-12-31 23:59:59+00'"));
  const std::string before = stored();
  auto extend = store_->extend_task_claim("i1", "t1", "w1", Duration::from_secs(86400));
  ASSERT_FALSE(extend);
  EXPECT_EQ(extend.error().display(), "Backend error: Time overflow");
  EXPECT_EQ(stored(), before);
}

// A heartbeat racing a take-over: the take-over commits while the extension
// waits for the claim's row; the extension then sees the new holder and
// leaves its expiry alone instead of replacing it with one computed from the
// old holder's.
TEST_F(TaskClaimStoreTest, ExtendWaitsForATakeOverAndThenRefusesIt) {
  ASSERT_TRUE(claim("w1"));
  auto taker = connect_plain();
  ASSERT_TRUE(taker.execute_script("BEGIN"));
  ASSERT_TRUE(
      taker.execute("UPDATE velmor_task_claims SET worker_id = 'w2', expires_at = $1 "
                    "WHERE instance_id = 'i1' AND task_id = 't1'",
                    {Param::timestamp(at(start_ + 7))}));

  std::optional<persistence::BackendResult<void>> extended;
  std::thread heartbeat(
      [&] { extended = store_->extend_task_claim("i1", "t1", "w1", Duration::from_secs(300)); });
  for (int i = 0; i < 500; ++i) {
    auto waiting = store_->pool().execute(
        "SELECT count(*) AS n FROM pg_stat_activity "
        "WHERE datname = current_database() AND wait_event_type = 'Lock'");
    if (waiting && *waiting->row().int64("n") > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(taker.execute_script("COMMIT"));
  heartbeat.join();

  ASSERT_TRUE(extended && !*extended);
  EXPECT_EQ(extended->error().display(), "Backend error: Claim owned by different worker: w2");
  EXPECT_EQ(stored(), "w2 " + epoch(start_ + 7));
}

TEST_F(TaskClaimStoreTest, ReleaseRemovesTheHoldersClaim) {
  ASSERT_TRUE(claim("w1"));
  ASSERT_TRUE(store_->release_task_claim("i1", "t1", "w1"));
  EXPECT_EQ(stored(), "missing");
  EXPECT_TRUE(claim("w2"));  // free again
  auto again = store_->release_task_claim("i1", "t1", "w1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Backend error: Claim owned by different worker: w2");
}

// Workers racing for one task, free or held by an expired claim: exactly one
// gets it.
TEST_F(TaskClaimStoreTest, ExactlyOneOfRacingWorkersWinsTheTask) {
  constexpr int kWorkers = 8;
  for (bool expired_first : {false, true}) {
    SCOPED_TRACE(expired_first ? "expired claim" : "free task");
    const std::string task = expired_first ? "t-expired" : "t-free";
    if (expired_first) {
      ASSERT_TRUE(claim("old", Duration::from_secs(1), task));
      sql("UPDATE velmor_task_claims SET expires_at = now() - INTERVAL '1 second'");
    }
    std::atomic<int> winners{0};
    std::atomic<int> errors{0};
    std::barrier gate(kWorkers);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
      threads.emplace_back([&, w] {
        gate.arrive_and_wait();
        auto result =
            store_->claim_task("i1", task, "w" + std::to_string(w), Duration::from_secs(300));
        if (!result) {
          ++errors;
        } else if (*result) {
          ++winners;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(winners.load(), 1);
  }
}

}  // namespace
}  // namespace velmor::postgres
