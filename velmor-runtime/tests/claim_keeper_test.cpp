// ClaimKeeper: every due claim of a store renewed in one call bounded by its
// retry period, a lost claim dropped from the renewals, a hand-over starting a
// fresh schedule, a claim left to a task that still runs renewed until
// that task ends, also once the keeper itself is gone, releases the store
// could not take made once it answers (also after the keeper is gone, and
// when it is slow to answer) or given up once their claims have lapsed, and a keeper that closes
// without waiting for a store that does not answer. TaskEnd: the handshake between an interrupted
// caller and the thread that runs its task.

#include "velmor/runtime/claim_keeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixtures.h"
#include "velmor/runtime/task_end.h"
#include "worker_store.h"

namespace velmor::runtime {
namespace {

using namespace testing;
using std::chrono::milliseconds;

class ClaimKeeperTest : public ::testing::Test {
 protected:
  // A claim of `holder` on (instance, "a"), taken in the store.
  persistence::HeldClaim take(const std::string& instance, const std::string& holder = "me") {
    auto claim = store->inner.claim_task(instance, "a", holder, secs(300));
    EXPECT_TRUE(claim && *claim);
    ids.push_back(instance);
    holders.push_back(holder);
    return {ids.back(), "a", holders.back(), (*claim)->token};
  }
  bool held(const std::string& instance) {
    auto claim = store->inner.claim_task(instance, "a", "probe", secs(1));
    if (claim && *claim) {
      EXPECT_TRUE(store->inner.release_task_claim(instance, "a", "probe"));
    }
    return claim && !*claim;
  }
  static ClaimKeeper::Schedule every_150s() { return {secs(300), secs(150), millis(1)}; }

  // Has the store answer the keeper's calls of `op` (renew_claims,
  // release_claims) only when given at least `needs_ms` at the call, as a
  // fresh session on a busy server answers its first call late: a call given
  // less waits until its deadline and fails.
  void answer_only_given(const std::string& op, const std::atomic<std::int64_t>& needs_ms) {
    WorkerStore* const slow = store.get();
    for (std::size_t n = 1; n <= 200; ++n) {
      store->before_op(op, n, [slow, op, &needs_ms] {
        const auto left = slow->time_left(op).back();
        if (left >= milliseconds(needs_ms.load())) return;
        std::this_thread::sleep_for(left);
        throw std::runtime_error("no answer by the deadline");
      });
    }
  }
  // The time each call of `op` was given, from the `from`-th on.
  std::vector<std::chrono::steady_clock::duration> given(const std::string& op,
                                                         std::size_t from) const {
    const auto all = store->time_left(op);
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }

  core::ManualClock clock{at_unix(1'700'000'000)};
  std::shared_ptr<WorkerStore> store = std::make_shared<WorkerStore>(clock);
  KeeperThreadsEnded threads_ended{store};
  std::deque<std::string> ids;
  std::deque<std::string> holders;
};

TEST_F(ClaimKeeperTest, DueClaimsGoInOneBoundedCallAndALostOneIsDropped) {
  ClaimKeeper keeper(store, clock, millis(1));
  for (const char* id : {"i1", "i2", "i3"}) (void)keeper.keep(take(id), every_150s());
  // i3's claim is taken over meanwhile (it lapsed in that process's view).
  ASSERT_TRUE(store->inner.release_task_claim("i3", "a", "me"));
  ASSERT_TRUE(*store->inner.claim_task("i3", "a", "me", secs(300)));

  clock.advance(secs(150));
  ASSERT_TRUE(store->wait_for_count("renew_claims", 1));
  EXPECT_EQ(store->count("renew_claim"), 3u);
  EXPECT_EQ(store->renewals().size(), 2u);  // i3's claim is another's now
  // The call was given no more than its retry period (a millisecond here).
  ASSERT_EQ(store->renewal_time_left().size(), 1u);
  EXPECT_LE(store->renewal_time_left()[0], milliseconds(1));

  // A claim kept later has a schedule of its own.
  clock.advance(secs(100));
  (void)keeper.keep(take("i4"), every_150s());
  clock.advance(secs(50));
  ASSERT_TRUE(store->wait_for_count("renew_claims", 2));
  EXPECT_EQ(store->count("renew_claim"), 5u);  // i1 and i2; no more i3, not yet i4
  clock.advance(secs(100));
  ASSERT_TRUE(store->wait_for_count("renew_claims", 3));
  EXPECT_EQ(store->count("renew_claim"), 6u);  // i4
  EXPECT_TRUE(held("i1"));
  EXPECT_TRUE(held("i4"));
}

TEST_F(ClaimKeeperTest, AMoveStartsAFreshScheduleAndAStopEndsTheRenewals) {
  ClaimKeeper keeper(store, clock, millis(1));
  const auto key = keeper.keep(take("i1"), every_150s());
  clock.advance(secs(100));
  keeper.move(key, take("i2"));  // the run moved on: i2's claim, taken now
  clock.advance(secs(100));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(store->count("renew_claims"), 0u);  // i1 is no longer renewed, i2 not yet
  clock.advance(secs(50));
  ASSERT_TRUE(store->wait_for_count("renew_claims", 1));
  ASSERT_EQ(store->renewals().size(), 1u);

  keeper.stop(key);
  clock.advance(secs(1000));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(store->count("renew_claims"), 1u);
}

// A store that answers a renewal only when given longer than the retry
// period (a fresh session on a busy server, whose first answer comes late):
// each try it leaves unanswered until its deadline gives the next one twice
// as long, so the renewal goes through; an answer brings the tries back to
// the retry period. Tries refused at once keep it, and none is ever given
// longer than a renewal period.
TEST_F(ClaimKeeperTest, EachTryLeftUnansweredGivesTheNextTwiceAsLong) {
  // Long enough that a refusal is never taken for a try that ran out of
  // time, however late the keeper's thread gets to judge it.
  constexpr auto kRetry = milliseconds(200);
  std::atomic<std::int64_t> needs_ms = 500;
  answer_only_given("renew_claims", needs_ms);
  const auto given = [&](std::size_t from) { return this->given("renew_claims", from); };
  ClaimKeeper keeper(store, clock, millis(1));
  const auto key = keeper.keep(take("i1"), {secs(300), secs(150), millis(kRetry.count())});

  clock.advance(secs(150));
  ASSERT_TRUE(store->nudge_until_count(clock, "renew_claim", 1));
  ASSERT_EQ(store->renewals().size(), 1u);
  const auto tries = given(0);
  // 200 and 400 ms went unanswered; 800 ms, less what the call took to
  // start, may have too on a busy machine.
  ASSERT_GE(tries.size(), 3u);
  EXPECT_LE(tries.size(), 5u);
  for (std::size_t k = 0; k < tries.size(); ++k) EXPECT_LE(tries[k], kRetry * (1 << k)) << k;

  needs_ms = 0;
  clock.advance(secs(150));
  ASSERT_TRUE(store->wait_for_count("renew_claim", 2));
  EXPECT_LE(given(tries.size()).front(), kRetry);

  // Refused at once (the store out of reach): no longer than the retry period.
  store->set_away(true);
  std::size_t seen = store->count("renew_claims");
  clock.advance(secs(150));
  ASSERT_TRUE(store->nudge_until_count(clock, "renew_claims", seen + 4));
  for (const auto& left : given(seen)) EXPECT_LE(left, kRetry);
  store->set_away(false);

  // Never answered: up to a renewal period, here 400 ms.
  keeper.stop(key);
  needs_ms = 3'600'000;
  seen = store->count("renew_claims");
  (void)keeper.keep(take("i2"), {secs(300), millis(400), millis(kRetry.count())});
  ASSERT_TRUE(store->nudge_until_count(clock, "renew_claims", seen + 4));
  for (const auto& left : given(seen)) EXPECT_LE(left, milliseconds(400));
  needs_ms = 0;
}

// A claim waiting for a task that still runs on another thread outlives the
// keeper that kept it: renewed on, and released once the task has ended.
TEST_F(ClaimKeeperTest, AClaimLeftToARunningTaskIsRenewedUntilItEnds) {
  // Real time here: the keeper's thread goes on after the test lets go of
  // the keeper, and must not read a clock that is gone.
  const core::Clock& system = core::Clock::system();
  auto shared = std::make_shared<WorkerStore>(system);
  // A lifetime of ten periods: a renewal a busy machine holds up for most of
  // a second still comes in time.
  auto claim = shared->inner.claim_task("i1", "a", "me", millis(1000));
  ASSERT_TRUE(claim && *claim);
  auto end = std::make_shared<TaskEnd>();
  ASSERT_TRUE(end->begin());
  {
    ClaimKeeper keeper(shared, system, millis(10));
    const persistence::HeldClaim held{"i1", "a", "me", (*claim)->token};
    const auto key = keeper.keep(held, {millis(1000), millis(100), millis(10)});
    ASSERT_TRUE(end->abandon());  // the caller was interrupted; the task runs on
    keeper.release_when(key, held, end);
  }
  // Renewed on for more than two lifetimes after the keeper went.
  ASSERT_TRUE(shared->wait_for_count("renew_claims", 25));
  auto probe = shared->inner.claim_task("i1", "a", "probe", secs(1));
  ASSERT_TRUE(probe);
  EXPECT_FALSE(*probe);

  end->end();
  EXPECT_TRUE(shared->wait_for_count("release_claim", 1));
  auto free = shared->inner.claim_task("i1", "a", "probe", secs(1));
  ASSERT_TRUE(free);
  EXPECT_TRUE(*free);
}

// Releases the store could not take wait in the keeper: a runner about to
// take the run up again makes its instance's release at once, on its own
// thread; the keeper's thread makes the others once the store answers, also
// a release left to a task that ended while the store was away.
TEST_F(ClaimKeeperTest, ReleasesTheStoreCouldNotTakeWaitUntilItAnswers) {
  auto keeper = std::make_unique<ClaimKeeper>(store, clock, millis(1));
  const auto kept = take("i1");
  const auto key = keeper->keep(kept, every_150s());
  const auto unkept = take("i2");
  const auto left_to_task = take("i3");
  const auto task_key = keeper->keep(left_to_task, every_150s());
  auto end = std::make_shared<TaskEnd>();
  ASSERT_TRUE(end->begin());
  ASSERT_TRUE(end->abandon());
  keeper->release_when(task_key, left_to_task, end);

  store->set_away(true);
  keeper->release(key, kept);
  keeper->release(std::nullopt, unkept);
  end->end();
  EXPECT_EQ(store->count("release_claim"), 3u);  // one try each, on the caller's thread
  store->set_away(false);
  // The clock has not moved: the keeper's thread has tried nothing yet.
  keeper->release_waiting("i1");
  EXPECT_EQ(store->count("release_claims"), 0u);
  EXPECT_FALSE(held("i1"));
  EXPECT_TRUE(held("i2"));
  EXPECT_TRUE(held("i3"));
  ASSERT_TRUE(store->nudge_until_count(clock, "release_claims", 1));
  for (int i = 0; i < 100 && (held("i2") || held("i3")); ++i) {
    const auto tried = store->count("release_claims");
    ASSERT_TRUE(store->nudge_until_count(clock, "release_claims", tried + 1));
  }
  EXPECT_FALSE(held("i2"));
  EXPECT_FALSE(held("i3"));
  EXPECT_EQ(store->count("renew_claims"), 0u);  // nothing renewed meanwhile
}

// A release the store could not take, once the store is back but opens its
// sessions slowly (it answers only a call given longer than the retry
// period): each try it leaves unanswered gives the next twice as long, as
// for renewals, so the release goes through. Tries refused at once while
// the store is away keep the retry period, and none is ever given longer
// than the claim's renewal period.
TEST_F(ClaimKeeperTest, AReleaseTheStoreLeavesUnansweredIsGivenLongerEachTry) {
  constexpr auto kRetry = milliseconds(200);
  std::atomic<std::int64_t> needs_ms = 0;
  answer_only_given("release_claims", needs_ms);
  const auto given = [&](std::size_t from) { return this->given("release_claims", from); };
  ClaimKeeper keeper(store, clock, millis(1));
  const ClaimKeeper::Schedule schedule{secs(300), secs(150), millis(kRetry.count())};
  const auto claim = take("i1");
  const auto key = keeper.keep(claim, schedule);

  store->set_away(true);
  keeper.release(key, claim);
  ASSERT_TRUE(store->nudge_until_count(clock, "release_claims", 3));
  for (const auto& left : given(0)) EXPECT_LE(left, kRetry);
  EXPECT_TRUE(held("i1"));

  needs_ms = 500;
  const std::size_t back = store->count("release_claims");
  store->set_away(false);
  for (int i = 0; i < 10 && held("i1"); ++i) {
    ASSERT_TRUE(
        store->nudge_until_count(clock, "release_claims", store->count("release_claims") + 1));
  }
  EXPECT_FALSE(held("i1"));
  const auto tries = given(back);
  // 200 and 400 ms went unanswered; 800 ms, less what the call took to
  // start, may have too on a busy machine.
  ASSERT_GE(tries.size(), 3u);
  EXPECT_LE(tries.size(), 5u);
  for (std::size_t k = 0; k < tries.size(); ++k) EXPECT_LE(tries[k], kRetry * (1 << k)) << k;

  // Never answered: up to the claim's renewal period, here 400 ms.
  needs_ms = 3'600'000;
  const auto short_period = take("i2");
  const auto short_key =
      keeper.keep(short_period, {secs(300), millis(400), millis(kRetry.count())});
  store->set_away(true);
  keeper.release(short_key, short_period);
  store->set_away(false);
  const std::size_t seen = store->count("release_claims");
  ASSERT_TRUE(store->nudge_until_count(clock, "release_claims", seen + 4));
  for (const auto& left : given(seen)) EXPECT_LE(left, milliseconds(400));
  EXPECT_TRUE(held("i2"));
  needs_ms = 0;
  for (int i = 0; i < 10 && held("i2"); ++i) {
    ASSERT_TRUE(
        store->nudge_until_count(clock, "release_claims", store->count("release_claims") + 1));
  }
  EXPECT_FALSE(held("i2"));
}

// Moves `clock` on by a millisecond at a time, with a moment of real time in
// between, for about `ms` milliseconds of both.
void let_time_pass(core::ManualClock& clock, int ms) {
  for (int i = 0; i < ms; ++i) {
    clock.advance(millis(1));
    std::this_thread::sleep_for(milliseconds(1));
  }
}

// A release is tried for as long as its claim may live: one lifetime past
// the answer to the claim's last renewal (not only past its keeping), and
// then given up untried. Without a kept claim to tell its lifetime, it is
// tried for as long as the process lives.
TEST_F(ClaimKeeperTest, AReleaseIsGivenUpOnceItsClaimHasLapsed) {
  ClaimKeeper keeper(store, clock, millis(1));
  const ClaimKeeper::Schedule every_second{secs(2), secs(1), millis(100)};
  const auto claim = take("i1");
  const auto key = keeper.keep(claim, every_second);
  clock.advance(secs(1));
  ASSERT_TRUE(store->wait_for_count("renew_claims", 1));
  // The second renewal is sent once the first one's answer was taken in: the
  // claim lapses no sooner than 2 s after that one.
  clock.advance(secs(1));
  ASSERT_TRUE(store->wait_for_count("renew_claims", 2));
  store->set_away(true);
  keeper.release(key, claim);
  // 2.9 s after the keeping, 1.9 s after the first renewal: still tried.
  clock.advance(millis(900));
  ASSERT_TRUE(store->nudge_until_count(clock, "release_claims", 1));
  // Past the second renewal's lifetime: given up.
  clock.advance(millis(1200));
  let_time_pass(clock, 20);
  const auto tried = store->count("release_claims");
  store->set_away(false);
  clock.advance(secs(1));
  let_time_pass(clock, 20);
  EXPECT_EQ(store->count("release_claims"), tried);

  // A claim that never expires.
  auto unkept = store->inner.claim_task("i2", "a", "me", std::nullopt);
  ASSERT_TRUE(unkept && *unkept);
  store->set_away(true);
  keeper.release(std::nullopt, {"i2", "a", "me", (*unkept)->token});
  clock.advance(secs(100'000));
  ASSERT_TRUE(store->nudge_until_count(clock, "release_claims", tried + 1));
  store->set_away(false);
  ASSERT_TRUE(store->nudge_until_count(clock, "release_claims", tried + 2));
  EXPECT_FALSE(held("i2"));
}

// A release the store could not take outlives the keeper: its thread goes
// on by itself, trying every retry period, makes it once the store answers,
// and then ends. So does a release made after the keeper closed, by a task
// that ended then: on the thread that still renews its claim, or on one
// started for it. Real time: the keeper's thread outlives the keeper, and
// must not read a clock that is gone.
TEST(ClaimKeeperClosedTest, AReleaseOutlivesTheKeeperUntilTheStoreAnswers) {
  enum class Made { BeforeClosing, AtTheEndOfAKeptTask, AtTheEndOfAnUnkeptTask };
  for (Made made : {Made::BeforeClosing, Made::AtTheEndOfAKeptTask, Made::AtTheEndOfAnUnkeptTask}) {
    SCOPED_TRACE(static_cast<int>(made));
    const core::Clock& system = core::Clock::system();
    auto store = std::make_shared<WorkerStore>(system);
    auto claim = store->inner.claim_task("i1", "a", "me", secs(300));
    ASSERT_TRUE(claim && *claim);
    const persistence::HeldClaim held{"i1", "a", "me", (*claim)->token};
    auto end = std::make_shared<TaskEnd>();
    ASSERT_TRUE(end->begin());
    ASSERT_TRUE(end->abandon());
    {
      ClaimKeeper keeper(store, system, millis(10));
      std::optional<ClaimKeeper::Key> key;
      if (made != Made::AtTheEndOfAnUnkeptTask) {
        key = keeper.keep(held, {secs(300), secs(100), millis(10)});
      }
      store->set_away(true);
      if (made == Made::BeforeClosing) {
        keeper.release(key, held);
      } else {
        keeper.release_when(key, held, end);
      }
    }
    end->end();
    EXPECT_EQ(store->count("release_claim"), 1u);  // the holder's own try
    // Tried again and again while the store is away, the keeper gone.
    ASSERT_TRUE(store->wait_for_count("release_claims", 3));
    EXPECT_FALSE(*store->inner.claim_task("i1", "a", "probe", secs(1)));
    store->set_away(false);
    ASSERT_TRUE(store->wait_for_count("release_claims", store->count("release_claims") + 1));
    auto free = store->inner.claim_task("i1", "a", "probe", secs(1));
    ASSERT_TRUE(free);
    EXPECT_TRUE(*free);
    end.reset();
    // The keeper's thread, which held the store, has ended.
    EXPECT_TRUE(wait_until_held_by(store, 1));
  }
}

// A keeper whose thread is inside a store call that does not return closes
// at once, and leaves the thread to end by itself once the call has.
TEST(ClaimKeeperClosedTest, AClosingKeeperDoesNotWaitForAStoreCallThatHangs) {
  const core::Clock& system = core::Clock::system();
  auto store = std::make_shared<WorkerStore>(system);
  auto claim = store->inner.claim_task("i1", "a", "me", secs(300));
  ASSERT_TRUE(claim && *claim);
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    bool left = false;
  };
  auto gate = std::make_shared<Gate>();
  store->before_op("renew_claims", 1, [gate] {
    std::unique_lock lock(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
    gate->left = true;
  });
  auto keeper = std::make_unique<ClaimKeeper>(store, system, millis(10));
  const auto key =
      keeper->keep({"i1", "a", "me", (*claim)->token}, {secs(300), millis(10), millis(10)});
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; }));
  }
  keeper->stop(key);
  keeper.reset();
  {
    std::scoped_lock lock(gate->mu);
    EXPECT_FALSE(gate->left);  // closed while the call still hung
    gate->open = true;
  }
  gate->cv.notify_all();
  EXPECT_TRUE(wait_until_held_by(store, 1));  // the thread has ended
}

TEST(TaskEndTest, BeginAndAbandonDecideOnceWhoWaitsForWhom) {
  // The helper began first: the caller waits for the end.
  {
    TaskEnd end;
    ASSERT_TRUE(end.begin());
    EXPECT_TRUE(end.abandon());
    bool ran = false;
    end.on_end([&] { ran = true; });
    EXPECT_FALSE(ran);
    end.end();
    EXPECT_TRUE(ran);
  }
  // The caller gave up first: the helper runs nothing, nothing waits.
  {
    TaskEnd end;
    EXPECT_FALSE(end.abandon());
    EXPECT_FALSE(end.begin());
    bool ran = false;
    end.on_end([&] { ran = true; });
    EXPECT_TRUE(ran);
  }
  // The task ended before anyone waited: what waits runs at once.
  {
    TaskEnd end;
    ASSERT_TRUE(end.begin());
    end.end();
    EXPECT_FALSE(end.abandon());
    bool ran = false;
    end.on_end([&] { ran = true; });
    EXPECT_TRUE(ran);
  }
}

}  // namespace
}  // namespace velmor::runtime
