// PostgresBackend::renew_claims: the claims of one call renewed by one fenced
// statement on the store's renewal session (and release_claims, on the same
// path), which no other work of the store
// can hold up and which gives up at the caller's deadline. The store reaches
// the server through a relay that a test can silence.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pg_fixture.h"
#include "silent_relay.h"
#include "velmor/postgres/backend.h"

namespace velmor::postgres {
namespace {

using core::Duration;
using persistence::BackendError;
using persistence::ClaimRenewal;
using persistence::HeldClaim;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr auto kRenewed = persistence::RenewalOutcome::Renewed;
constexpr auto kNotHeld = persistence::RenewalOutcome::NotHeld;
constexpr auto kBusy = persistence::RenewalOutcome::Busy;

// How far past its deadline a bounded call may return: generous, for loaded
// machines and sanitizer builds.
constexpr milliseconds kLateness(2000);
// How long the test waits for something that should come at once.
constexpr std::chrono::seconds kPatience(60);

class RenewClaimsTest : public testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const int port = testing::SilentRelay::server_port_of(url());
    if (port == 0) GTEST_SKIP() << "the test server's URL must name 127.0.0.1 and a port";
    relay_.emplace(port);
    ASSERT_TRUE(relay_->listening());
    const auto relayed = relay_->relayed(url());
    ASSERT_TRUE(relayed);
    // A small pool that gives up soon: a renewal that went through it while
    // other work holds it would fail with the pool's timeout.
    PoolOptions options;
    options.max_connections = 3;
    options.acquire_timeout = Duration::from_secs(2);
    auto opened = PostgresBackend::connect(*relayed, options, clock_);
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = std::move(*opened);
    plain_.emplace(connect_plain());
  }

  void TearDown() override {
    store_.reset();
    plain_.reset();
    relay_.reset();
    PgTest::TearDown();
  }

  core::TaskClaim claim(std::string_view instance, std::string_view worker = "w1") {
    auto made = store_->claim_task(instance, "t1", worker, Duration::from_secs(60));
    EXPECT_TRUE(made && *made) << instance;
    return made && *made ? **made : core::TaskClaim{};
  }
  static HeldClaim held(const core::TaskClaim& claim) {
    return {claim.instance_id, claim.task_id, claim.worker_id, claim.token};
  }

  QueryResult sql(std::string_view statement, const Params& params = {}) {
    auto rows = plain_->execute(statement, params);
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? std::move(*rows) : QueryResult{};
  }

  // The claim on (instance, t1) as "holder left": its holder and the time
  // from the server's now to its expiry ("none" without one) in tens of
  // seconds, written in seconds: the lifetimes given here are whole tens,
  // and the reading a few seconds later on a busy machine still shows them;
  // "missing" without a claim.
  std::string stored(std::string_view instance) {
    auto rows =
        sql("SELECT worker_id || ' ' || CASE WHEN expires_at IS NULL THEN 'none' "
            "ELSE (round(EXTRACT(EPOCH FROM expires_at - now()) / 10) * 10)::TEXT END AS v "
            "FROM velmor_task_claims WHERE instance_id = $1 AND task_id = 't1'",
            {Param::text(instance)});
    return rows.empty() ? "missing" : std::string(rows.row().text("v"));
  }

  // One renewal of `claim` for 300 s, given `budget` until its deadline;
  // whether it returned by the deadline (within kLateness).
  using Outcomes = std::vector<persistence::RenewalOutcome>;
  struct Outcome {
    persistence::BackendResult<Outcomes> result;
    bool in_time;
  };
  Outcome renew_one(const core::TaskClaim& claim, milliseconds budget) {
    const ClaimRenewal renewal{held(claim), Duration::from_secs(300)};
    const auto deadline = SteadyClock::now() + budget;
    auto result = store_->renew_claims({&renewal, 1}, deadline);
    return {std::move(result), SteadyClock::now() <= deadline + kLateness};
  }

  // Every connection of the store's pool waits for a row lock that the
  // plain session holds (on a claim of its own), until
  // let_pool_connections_go.
  std::vector<std::thread> take_every_pool_connection() {
    claim("locked");
    EXPECT_TRUE(plain_->execute_script("BEGIN"));
    sql("SELECT 1 FROM velmor_task_claims WHERE instance_id = 'locked' FOR UPDATE");
    std::vector<std::thread> blocked;
    for (std::size_t i = 0; i < store_->pool().options().max_connections; ++i) {
      blocked.emplace_back([&] { (void)store_->release_task_claim("locked", "t1", "w1"); });
    }
    Connection watcher = connect_plain();
    for (const auto given_up = SteadyClock::now() + kPatience; SteadyClock::now() < given_up;) {
      auto waiting = watcher.fetch_one(
          "SELECT count(*) AS n FROM pg_stat_activity "
          "WHERE datname = current_database() AND wait_event_type = 'Lock'");
      EXPECT_TRUE(waiting) << waiting.error().message;
      if (!waiting || *waiting->row().int64("n") == 3) break;  // the pool's three
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(store_->pool().size(), 3u);
    EXPECT_EQ(store_->pool().idle(), 0u);
    return blocked;
  }
  void let_pool_connections_go(std::vector<std::thread>& blocked) {
    EXPECT_TRUE(plain_->execute_script("ROLLBACK"));
    for (auto& thread : blocked) thread.join();
  }

  core::ManualClock clock_{*core::DateTime::from_unix(1'000'000'000)};
  std::optional<testing::SilentRelay> relay_;
  std::shared_ptr<PostgresBackend> store_;
  std::optional<Connection> plain_;
};

// Each claim that is still the one its holder took gets the server's now
// plus its lifetime (the worker's clock, here years off, plays no part);
// every other is left as it is and reported not held, in the order given. All
// in one round trip that the pool's counts never see.
TEST_F(RenewClaimsTest, RenewsEachClaimStillHeldFromTheServersNow) {
  const auto kept = claim("kept");
  const auto no_lifetime = claim("no-lifetime");
  const auto mistaken = claim("wrong-token");
  const auto others = claim("another-holder", "w2");
  const auto released = claim("released");
  ASSERT_TRUE(store_->release_claim(held(released)));
  const auto lapsed = claim("taken-over");
  sql("UPDATE velmor_task_claims SET expires_at = now() - INTERVAL '1 second' "
      "WHERE instance_id = 'taken-over'");
  claim("taken-over", "w2");
  const auto endless = claim("expires-at-infinity");
  sql("UPDATE velmor_task_claims SET expires_at = 'infinity' "
      "WHERE instance_id = 'expires-at-infinity'");
  sql("INSERT INTO velmor_task_claims (instance_id, task_id, worker_id, claimed_at, expires_at) "
      "VALUES ('claimed-at-infinity', 't1', 'w1', 'infinity', now() + INTERVAL '1 hour')");

  const struct Case {
    const char* name;
    HeldClaim claim;
    std::optional<Duration> ttl;
    persistence::RenewalOutcome renewed;
    const char* after;
  } cases[] = {
      {"held", held(kept), Duration::from_secs(300), kRenewed, "w1 300"},
      {"held, without lifetime", held(no_lifetime), std::nullopt, kRenewed, "w1 none"},
      {"wrong token",
       {"wrong-token", "t1", "w1", mistaken.token + 1},
       Duration::from_secs(300),
       kNotHeld,
       "w1 60"},
      {"another holder's",
       {"another-holder", "t1", "w1", others.token},
       Duration::from_secs(300),
       kNotHeld,
       "w2 60"},
      {"released", held(released), Duration::from_secs(300), kNotHeld, "missing"},
      {"taken over", held(lapsed), Duration::from_secs(300), kNotHeld, "w2 60"},
      {"expiring at infinity", held(endless), Duration::from_secs(500), kRenewed, "w1 500"},
      {"claimed at infinity, token 0",
       {"claimed-at-infinity", "t1", "w1", 0},
       Duration::from_secs(300),
       kNotHeld,
       "w1 3600"},
      // A claim named twice is renewed, and reported, both times.
      {"held, again", held(kept), Duration::from_secs(300), kRenewed, "w1 300"},
  };
  std::vector<ClaimRenewal> renewals;
  for (const Case& c : cases) renewals.push_back({c.claim, c.ttl});

  const WireCounts before = store_->pool().counts();
  const std::size_t pool_size = store_->pool().size();
  auto renewed = store_->renew_claims(renewals, SteadyClock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(renewed) << renewed.error().display();
  EXPECT_EQ(store_->pool().counts().round_trips, before.round_trips);
  EXPECT_EQ(store_->pool().size(), pool_size);

  ASSERT_EQ(renewed->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ((*renewed)[i], cases[i].renewed);
    EXPECT_EQ(stored(cases[i].claim.instance_id), cases[i].after);
  }
  auto nothing = store_->renew_claims({}, SteadyClock::now());
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

// Every pool connection is taken by a call that waits on a row lock: a
// renewal does not wait for any of them.
TEST_F(RenewClaimsTest, RenewalsGoThroughWhileOtherWorkHoldsEveryPoolConnection) {
  const auto a = claim("a");
  const auto b = claim("b");
  auto blocked = take_every_pool_connection();

  const ClaimRenewal renewals[] = {{held(a), Duration::from_secs(300)},
                                   {held(b), Duration::from_secs(300)}};
  const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  auto renewed = store_->renew_claims(renewals, deadline);
  const bool in_time = SteadyClock::now() < deadline;
  let_pool_connections_go(blocked);

  ASSERT_TRUE(renewed) << renewed.error().display();
  EXPECT_EQ(*renewed, (Outcomes{kRenewed, kRenewed}));
  EXPECT_TRUE(in_time);
  EXPECT_EQ(stored("a"), "w1 300");
}

// The releases a keeper makes late go the renewals' way: through while other
// work holds every pool connection, and fenced, one statement for all: a
// claim still held goes, one taken over by another stays, one gone already
// costs nothing.
TEST_F(RenewClaimsTest, LateReleasesGoThroughWhileOtherWorkHoldsEveryPoolConnection) {
  const auto a = claim("a");
  const auto b = claim("b");
  const auto gone = claim("gone");
  sql("UPDATE velmor_task_claims SET worker_id = 'w2' WHERE instance_id = 'b'");
  sql("DELETE FROM velmor_task_claims WHERE instance_id = 'gone'");
  auto blocked = take_every_pool_connection();

  const HeldClaim releases[] = {held(a), held(b), held(gone)};
  const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  auto released = store_->release_claims(releases, deadline);
  const bool in_time = SteadyClock::now() < deadline;
  let_pool_connections_go(blocked);

  ASSERT_TRUE(released) << released.error().display();
  EXPECT_TRUE(in_time);
  EXPECT_EQ(stored("a"), "missing");
  EXPECT_EQ(stored("b"), "w2 60");
  EXPECT_EQ(stored("gone"), "missing");
}

// A claim whose row another transaction holds (its holder's own checkpoint,
// waiting for a lock) is passed by as busy, not waited for, and the others
// of the call are renewed all the same; once the row is free it is renewed
// again, and once another holder's take-over committed it is not held.
TEST_F(RenewClaimsTest, ABusyClaimRowIsPassedByAndTheOthersRenewed) {
  const auto a = claim("a");
  const auto b = claim("b");
  const ClaimRenewal renewals[] = {{held(a), Duration::from_secs(300)},
                                   {held(b), Duration::from_secs(300)}};
  ASSERT_TRUE(plain_->execute_script("BEGIN"));
  sql("SELECT 1 FROM velmor_task_claims WHERE instance_id = 'a' FOR UPDATE");
  auto busy = store_->renew_claims(renewals, SteadyClock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(busy) << busy.error().display();
  EXPECT_EQ(*busy, (Outcomes{kBusy, kRenewed}));
  EXPECT_EQ(stored("a"), "w1 60");

  // The holder of the row takes the claim over for another and commits.
  sql("UPDATE velmor_task_claims SET worker_id = 'w2' WHERE instance_id = 'a'");
  ASSERT_TRUE(plain_->execute_script("COMMIT"));
  auto after = store_->renew_claims(renewals, SteadyClock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(*after, (Outcomes{kNotHeld, kRenewed}));
}

// A table locked for longer than a renewal may take: the server gives up on
// the statement a little before the deadline, so the renewal fails in time
// and its session stays open for the next one. The deadline leaves the
// server's refusal the most time it is given (a second), for a busy machine.
TEST_F(RenewClaimsTest, ALockOutlastingTheDeadlineFailsTheRenewalAndKeepsTheSession) {
  const auto a = claim("a");
  ASSERT_TRUE(renew_one(a, std::chrono::seconds(10)).result);
  const int sessions = relay_->accepted();

  ASSERT_TRUE(plain_->execute_script("BEGIN"));
  ASSERT_TRUE(plain_->execute_script("LOCK TABLE velmor_task_claims IN ACCESS EXCLUSIVE MODE"));
  const auto deadline = SteadyClock::now() + milliseconds(5000);
  const ClaimRenewal renewal{held(a), Duration::from_secs(300)};
  auto late = store_->renew_claims({&renewal, 1}, deadline);
  EXPECT_LE(SteadyClock::now(), deadline);
  ASSERT_TRUE(plain_->execute_script("ROLLBACK"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, BackendError::Kind::Backend);
  EXPECT_NE(late.error().message.find("statement timeout"), std::string::npos)
      << late.error().message;

  auto again = renew_one(a, std::chrono::seconds(10));
  ASSERT_TRUE(again.result) << again.result.error().display();
  EXPECT_EQ(*again.result, Outcomes{kRenewed});
  EXPECT_EQ(relay_->accepted(), sessions);
}

// The server ended the renewal session while it sat idle (as a restart
// does): the next renewal goes on a fresh session at once instead of failing
// on the old one.
TEST_F(RenewClaimsTest, ASessionTheServerEndedIsReplacedBeforeTheNextRenewal) {
  const auto a = claim("a");
  ASSERT_TRUE(renew_one(a, std::chrono::seconds(10)).result);
  const int sessions = relay_->accepted();
  const int closed = relay_->closed();
  auto ended = sql(
      "SELECT count(pg_terminate_backend(pid)) AS n FROM pg_stat_activity "
      "WHERE datname = current_database() AND query LIKE '%unnest%' AND pid <> pg_backend_pid()");
  ASSERT_EQ(*ended.row().int64("n"), 1);
  // Passed on to the store's end: the server's farewell, then the close.
  for (const auto given_up = SteadyClock::now() + kPatience;
       relay_->closed() == closed && SteadyClock::now() < given_up;) {
    std::this_thread::sleep_for(milliseconds(10));
  }

  auto renewed = renew_one(a, std::chrono::seconds(10));
  ASSERT_TRUE(renewed.result) << renewed.result.error().display();
  EXPECT_EQ(*renewed.result, Outcomes{kRenewed});
  EXPECT_EQ(relay_->accepted(), sessions + 1);
}

// A server that does not answer, whether the session is being opened or
// waits for the renewal's answer, costs each renewal its budget and no more;
// a session that went unanswered is dropped, and once the server answers
// again the next renewal works on a fresh one.
TEST_F(RenewClaimsTest, AServerThatDoesNotAnswerCostsOneTryAndTheNextGoesOnAFreshSession) {
  const auto a = claim("a");
  const auto budget = milliseconds(800);
  const auto expect_given_up = [&](const Outcome& outcome, std::string_view text) {
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().kind, BackendError::Kind::Backend);
    EXPECT_EQ(outcome.result.error().message, text);
    EXPECT_TRUE(outcome.in_time);
  };

  relay_->set_silent(true);
  expect_given_up(renew_one(a, budget), "timed out while connecting to the server");
  relay_->set_silent(false);
  int sessions = relay_->accepted();
  auto renewed = renew_one(a, budget * 10);
  ASSERT_TRUE(renewed.result) << renewed.result.error().display();
  EXPECT_EQ(*renewed.result, Outcomes{kRenewed});
  renewed = renew_one(a, budget * 10);
  ASSERT_TRUE(renewed.result) << renewed.result.error().display();
  EXPECT_EQ(relay_->accepted(), sessions + 1);  // one session, kept

  relay_->set_silent(true);
  expect_given_up(renew_one(a, budget), "timed out while waiting for the server's answer");
  expect_given_up(renew_one(a, budget), "timed out while connecting to the server");
  relay_->set_silent(false);
  sessions = relay_->accepted();
  renewed = renew_one(a, budget * 10);
  ASSERT_TRUE(renewed.result) << renewed.result.error().display();
  EXPECT_EQ(*renewed.result, Outcomes{kRenewed});
  EXPECT_EQ(relay_->accepted(), sessions + 1);
  EXPECT_EQ(stored("a"), "w1 300");
}

}  // namespace
}  // namespace velmor::postgres
