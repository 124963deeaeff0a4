// InMemoryBackend: task claims.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "store_fixtures.h"
#include "velmor/persistence/in_memory.h"

namespace velmor::persistence {
namespace {

using core::Duration;
using testing::at_unix;

constexpr std::int64_t S = 1'700'000'000;

class InMemoryClaimsTest : public ::testing::Test {
 protected:
  // Half a second into second S: claim times are that second, rounded down.
  core::ManualClock clock_{at_unix(S, 500'000'000)};
  InMemoryBackend store_{clock_};

  std::optional<core::TaskClaim> claim(std::string_view worker,
                                       std::optional<Duration> ttl = Duration::from_secs(300),
                                       std::string_view instance = "i1",
                                       std::string_view task = "t1") {
    auto result = store_.claim_task(instance, task, worker, ttl);
    EXPECT_TRUE(result) << result.error().display();
    return result ? *result : std::nullopt;
  }
};

TEST_F(InMemoryClaimsTest, ALiveClaimHoldsTheTaskAgainstEveryone) {
  auto first = claim("w1");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (core::TaskClaim{"i1", "t1", "w1", S, S + 300, 1}));
  EXPECT_FALSE(claim("w1"));  // the holder itself, too
  EXPECT_FALSE(claim("w2"));
  EXPECT_TRUE(claim("w2", Duration::from_secs(300), "i1", "t2"));  // another task is free
}

TEST_F(InMemoryClaimsTest, AClaimExpiresAtTheExactEndOfItsLifetimeAndIsTakenOver) {
  ASSERT_TRUE(claim("w1"));  // expires at S + 300.5, shown as S + 300
  clock_.set(at_unix(S + 300));
  EXPECT_FALSE(claim("w2"));
  clock_.set(at_unix(S + 300, 499'999'999));
  EXPECT_FALSE(claim("w2"));
  clock_.set(at_unix(S + 300, 500'000'000));  // the end instant itself counts
  auto taken = claim("w2", Duration::from_secs(10));
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (core::TaskClaim{"i1", "t1", "w2", S + 300, S + 310, 2}));
  auto release = store_.release_task_claim("i1", "t1", "w1");
  ASSERT_FALSE(release);  // the old holder lost it
  EXPECT_EQ(release.error().display(), "Backend error: Claim owned by different worker: w2");
}

// A holder renews every half lifetime by adding half a lifetime. Rounded to
// whole seconds, a claim of one second made late in a second would lapse at
// the next second, before the first renewal.
TEST_F(InMemoryClaimsTest, AShortLifetimeRenewedEveryHalfLifetimeNeverLapses) {
  for (std::uint64_t ttl_ms : {4u, 1000u, 1500u, 1999u}) {
    for (std::uint32_t start_nanos : {0u, 900'000'000u, 999'999'999u}) {
      SCOPED_TRACE(testing::numbered("ttl ms ", static_cast<int>(ttl_ms)) + " start +" +
                   std::to_string(start_nanos) + "ns");
      InMemoryBackend store(clock_);
      const core::DateTime start = at_unix(S, start_nanos);
      const Duration ttl = Duration::from_millis(ttl_ms);
      const Duration half = Duration::from_millis(ttl_ms / 2);
      clock_.set(start);
      ASSERT_TRUE(*store.claim_task("i1", "t1", "w1", ttl));
      core::DateTime expiry = *start.checked_add(ttl);
      core::DateTime renewal = start;
      for (int k = 1; k <= 6; ++k) {
        renewal = *renewal.checked_add(half);
        clock_.set(renewal);
        EXPECT_FALSE(*store.claim_task("i1", "t1", "w2", ttl)) << "lapsed before renewal " << k;
        ASSERT_TRUE(store.extend_task_claim("i1", "t1", "w1", half));
        expiry = *expiry.checked_add(half);
      }
      // Unrenewed, it lasts to the exact instant the renewals pushed it to.
      clock_.set(*expiry.checked_sub(Duration::from_nanos(1)));
      EXPECT_FALSE(*store.claim_task("i1", "t1", "w2", ttl));
      clock_.set(expiry);
      EXPECT_TRUE(*store.claim_task("i1", "t1", "w2", ttl));
    }
  }
}

TEST_F(InMemoryClaimsTest, AClaimWithoutTtlNeverExpires) {
  auto held = claim("w1", std::nullopt);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->expires_at, std::nullopt);
  clock_.advance(Duration::from_secs(100'000'000));
  EXPECT_FALSE(claim("w2"));
  ASSERT_TRUE(store_.extend_task_claim("i1", "t1", "w1", Duration::from_secs(5)));
  ASSERT_TRUE(store_.release_task_claim("i1", "t1", "w1"));
  EXPECT_TRUE(claim("w2"));
}

TEST_F(InMemoryClaimsTest, ExtensionAddsToTheStoredExpiry) {
  ASSERT_TRUE(claim("w1"));  // expires at S + 300.5
  clock_.set(at_unix(S + 250));  // the current time plays no part
  ASSERT_TRUE(store_.extend_task_claim("i1", "t1", "w1", Duration::from_secs(300)));
  clock_.set(at_unix(S + 600, 499'999'999));
  EXPECT_FALSE(claim("w2"));
  // The fraction of a second is kept: S + 600.5 + 1.5 = S + 602.
  ASSERT_TRUE(store_.extend_task_claim("i1", "t1", "w1", Duration{1, 500'000'000}));
  clock_.set(at_unix(S + 601, 999'999'999));
  EXPECT_FALSE(claim("w2"));
  clock_.set(at_unix(S + 602));
  EXPECT_TRUE(claim("w2"));
}

TEST_F(InMemoryClaimsTest, RefusedOperationsNameTheClaimOrItsHolder) {
  auto missing_extend = store_.extend_task_claim("i1", "t1", "w1", Duration::from_secs(1));
  auto missing_release = store_.release_task_claim("i1", "t1", "w1");
  ASSERT_FALSE(missing_extend);
  ASSERT_FALSE(missing_release);
  EXPECT_EQ(missing_extend.error().display(), "Snapshot not found: i1:t1");
  EXPECT_EQ(missing_release.error().display(), "Snapshot not found: i1:t1");

  ASSERT_TRUE(claim("w1"));
  auto extend = store_.extend_task_claim("i1", "t1", "w2", Duration::from_secs(1));
  auto release = store_.release_task_claim("i1", "t1", "w2");
  ASSERT_FALSE(extend);
  ASSERT_FALSE(release);
  EXPECT_EQ(extend.error().display(), "Backend error: Claim owned by different worker: w1");
  EXPECT_EQ(release.error().display(), "Backend error: Claim owned by different worker: w1");
  EXPECT_FALSE(claim("w2"));  // w1's claim is still there
  EXPECT_TRUE(store_.release_task_claim("i1", "t1", "w1"));
}

TEST_F(InMemoryClaimsTest, ExpiryArithmeticAtTheEndOfTime) {
  clock_.set(core::DateTime::max());
  // An expiry beyond the range leaves the claim without one.
  auto endless = claim("w1", Duration::from_secs(10));
  ASSERT_TRUE(endless);
  EXPECT_EQ(endless->expires_at, std::nullopt);

  clock_.set(*core::DateTime::max().checked_sub(Duration::from_secs(100)));
  auto near_end = claim("w1", Duration::from_secs(50), "i1", "t2");
  ASSERT_TRUE(near_end);
  auto overflow = store_.extend_task_claim("i1", "t2", "w1", Duration::from_secs(100));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().display(), "Backend error: Time overflow");
  EXPECT_TRUE(store_.extend_task_claim("i1", "t2", "w1", Duration::from_secs(10)));
}

TEST_F(InMemoryClaimsTest, ClaimsAreKeyedByThePairNotByJoinedText) {
  // "a:b" + "c" and "a" + "b:c" join to the same text but are different tasks.
  EXPECT_TRUE(claim("w1", std::nullopt, "a:b", "c"));
  EXPECT_TRUE(claim("w2", std::nullopt, "a", "b:c"));
  ASSERT_TRUE(store_.release_task_claim("a:b", "c", "w1"));
  EXPECT_FALSE(claim("w3", std::nullopt, "a", "b:c"));
}

TEST_F(InMemoryClaimsTest, RacingWorkersGetExactlyOneClaim) {
  constexpr int kWorkers = 8;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    const std::string task = testing::numbered("t", round);
    std::atomic<int> winners{0};
    std::barrier start(kWorkers);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        start.arrive_and_wait();
        auto got =
            store_.claim_task("i1", task, testing::numbered("w", w), Duration::from_secs(60));
        ASSERT_TRUE(got);
        if (*got) ++winners;
      });
    }
    for (auto& t : workers) t.join();
    EXPECT_EQ(winners.load(), 1) << task;
  }
}

}  // namespace
}  // namespace velmor::persistence
