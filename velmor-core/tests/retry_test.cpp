// Retry bookkeeping and task deadlines of a snapshot.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "velmor/core/snapshot.h"

namespace velmor::core {
namespace {

constexpr std::int64_t kStart = 1'700'000'000;

class RetryTest : public ::testing::Test {
 protected:
  WorkflowSnapshot fresh() {
    return WorkflowSnapshot::with_initial_input("i", "h", Bytes("1"), clock);
  }
  // Milliseconds from now to t.
  std::int64_t millis_until(DateTime t) {
    auto now = clock.now();
    return (t.unix_seconds() - now.unix_seconds()) * 1000 +
           (static_cast<std::int64_t>(t.subsec_nanos()) - now.subsec_nanos()) / 1'000'000;
  }
  static RetryPolicy policy(std::uint32_t max_retries, Duration initial, float multiplier) {
    return RetryPolicy{max_retries, initial, multiplier, std::nullopt};
  }

  ManualClock clock{*DateTime::from_unix(kStart, 123'000'000)};
};

TEST_F(RetryTest, BackOffGrowsByTheMultiplierInSinglePrecision) {
  struct Case {
    Duration initial;
    float multiplier;
    std::vector<std::int64_t> delays_ms;
  };
  const Case cases[] = {
      {Duration::from_secs(1), 2.0f, {1000, 2000, 4000, 8000, 16000, 32000}},
      {Duration::from_secs(1), 1.5f, {1000, 1500, 2250, 3375, 5062, 7593}},
      {Duration::from_millis(1500), 2.0f, {1500, 3000, 6000, 12000, 24000, 48000}},
      // Squares rounded to single precision at every step: the fifth delay
      // would be 2856099605 when multiplying one factor at a time and
      // 2856099580 in double precision.
      {Duration::from_secs(1'000'000),
       1.3f,
       {1000000000, 1299999952, 1689999818, 2196999788, 2856099367, 3712929010, 4826807498}},
      // Sub-millisecond parts of the initial delay are dropped.
      {Duration{0, 400'000}, 2.0f, {0, 0, 0}},
      {Duration{2, 999'999}, 1.0f, {2000, 2000}},
  };
  for (const auto& c : cases) {
    auto s = fresh();
    for (std::size_t k = 0; k < c.delays_ms.size(); ++k) {
      auto due = s.record_retry("t", policy(10, c.initial, c.multiplier), "err", {}, clock);
      EXPECT_EQ(millis_until(due), c.delays_ms[k])
          << "multiplier " << c.multiplier << " failure " << k + 1;
      EXPECT_EQ(s.task_retries.at("t").next_retry_at, due);
      EXPECT_EQ(s.task_retries.at("t").attempts, k + 1);
    }
  }
}

TEST_F(RetryTest, FirstFailureWaitsTheInitialDelayWhateverTheMultiplier) {
  for (float m : {0.0f, -3.0f, std::nanf(""), INFINITY, 1e30f}) {
    auto s = fresh();
    auto due = s.record_retry("t", policy(3, Duration::from_millis(750), m), "err", {}, clock);
    EXPECT_EQ(millis_until(due), 750) << m;
  }
  // A not-a-number factor later on gives a delay of zero.
  auto s = fresh();
  auto nan_policy = policy(3, Duration::from_secs(1), std::nanf(""));
  s.record_retry("t", nan_policy, "err", {}, clock);
  auto due = s.record_retry("t", nan_policy, "err", {}, clock);
  EXPECT_EQ(due, clock.now());
}

TEST_F(RetryTest, RecordKeepsTheLatestFailureAndTouches) {
  auto s = fresh();
  clock.advance(Duration::from_secs(3));
  auto first = policy(2, Duration::from_secs(1), 2.0f);
  s.record_retry("t", first, "first error", "worker-1", clock);
  EXPECT_EQ(s.updated_at, static_cast<std::uint64_t>(kStart + 3));
  auto& r = s.task_retries.at("t");
  EXPECT_EQ(r.attempts, 1u);
  EXPECT_EQ(r.last_error, "first error");
  EXPECT_EQ(r.last_failed_worker, "worker-1");
  EXPECT_EQ(r.policy, first);

  clock.advance(Duration::from_secs(3));
  auto second = RetryPolicy{5, Duration::from_millis(10), 3.0f, Duration::from_secs(1)};
  s.record_retry("t", second, "second error", std::nullopt, clock);
  EXPECT_EQ(s.updated_at, static_cast<std::uint64_t>(kStart + 6));
  EXPECT_EQ(r.attempts, 2u);
  EXPECT_EQ(r.last_error, "second error");
  EXPECT_FALSE(r.last_failed_worker.has_value());  // the earlier worker is dropped
  EXPECT_EQ(r.policy, second);
  // max_delay is copied but does not bound the delay: 10 ms * 3.
  EXPECT_EQ(millis_until(r.next_retry_at), 30);
  EXPECT_EQ(s.task_retries.size(), 1u);
}

TEST_F(RetryTest, ExhaustionCountsRecordedFailures) {
  auto s = fresh();
  EXPECT_FALSE(s.retries_exhausted("t"));  // no retry state, even for max_retries 0
  s.record_retry("t", policy(0, Duration::from_secs(1), 2.0f), "e", {}, clock);
  EXPECT_TRUE(s.retries_exhausted("t"));

  auto two = fresh();
  two.record_retry("t", policy(2, Duration::from_secs(1), 2.0f), "e", {}, clock);
  EXPECT_FALSE(two.retries_exhausted("t"));
  two.record_retry("t", policy(2, Duration::from_secs(1), 2.0f), "e", {}, clock);
  EXPECT_TRUE(two.retries_exhausted("t"));
  EXPECT_FALSE(two.retries_exhausted("other"));
}

TEST_F(RetryTest, ClearingRetryStateDoesNotTouch) {
  auto s = fresh();
  s.record_retry("t", policy(1, Duration::from_secs(1), 2.0f), "e", {}, clock);
  s.record_retry("u", policy(1, Duration::from_secs(1), 2.0f), "e", {}, clock);
  clock.advance(Duration::from_secs(9));
  auto before = s;
  s.clear_retry_state("absent");
  EXPECT_EQ(s, before);
  s.clear_retry_state("t");
  EXPECT_FALSE(s.retries_exhausted("t"));
  EXPECT_EQ(s.task_retries.count("t"), 0u);
  EXPECT_EQ(s.task_retries.count("u"), 1u);
  EXPECT_EQ(s.updated_at, before.updated_at);
}

TEST_F(RetryTest, RetryMethodsWorkInEveryState) {
  auto s = fresh();
  s.mark_failed("gone", clock);
  s.record_retry("t", policy(1, Duration::from_secs(1), 2.0f), "e", {}, clock);
  EXPECT_TRUE(s.retries_exhausted("t"));
  s.set_task_deadline("t", Duration::from_secs(1), clock);
  EXPECT_TRUE(s.task_deadline.has_value());
}

TEST_F(RetryTest, DeadlineIsExactAndRestartsFromWholeMilliseconds) {
  auto s = fresh();
  auto created = s.updated_at;
  clock.advance(Duration::from_secs(2));
  s.set_task_deadline("t", Duration{1, 500'001}, clock);  // 1.000500001 s
  ASSERT_TRUE(s.task_deadline.has_value());
  EXPECT_EQ(s.task_deadline->task_id, "t");
  EXPECT_EQ(s.task_deadline->deadline, *clock.now().checked_add(Duration{1, 500'001}));
  EXPECT_EQ(s.task_deadline->timeout_ms, 1000u);

  clock.advance(Duration::from_nanos(333));
  s.refresh_task_deadline(clock);
  EXPECT_EQ(s.task_deadline->deadline, *clock.now().checked_add_millis(1000));
  EXPECT_EQ(s.task_deadline->timeout_ms, 1000u);
  EXPECT_EQ(s.task_deadline->task_id, "t");

  s.set_task_deadline("u", Duration::from_secs(5), clock);  // replaces
  EXPECT_EQ(s.task_deadline->task_id, "u");
  EXPECT_EQ(s.task_deadline->timeout_ms, 5000u);
  EXPECT_EQ(s.updated_at, created);

  auto none = fresh();
  none.refresh_task_deadline(clock);
  EXPECT_FALSE(none.task_deadline.has_value());
}

// A steep back-off reaches the end of the date-time range after a dozen
// failures; a durable run must then wait "forever", not abort.
TEST_F(RetryTest, RetryTimePastTheRangeSaturatesInsteadOfAborting) {
  auto s = fresh();
  auto steep = policy(100, Duration::from_secs(1), 10.0f);
  for (int failure = 1; failure <= 40; ++failure) {
    DateTime due;
    ASSERT_NO_THROW(due = s.record_retry("t", steep, "e", {}, clock)) << failure;
    if (failure <= 13) {
      EXPECT_LT(due, DateTime::max()) << failure;  // 10^12 s from now still fits
    } else {
      EXPECT_EQ(due, DateTime::max()) << failure;  // 10^13 s does not; later the ms overflow
    }
  }
  EXPECT_EQ(s.task_retries.at("t").attempts, 40u);

  // Infinite factor and a huge initial delay saturate the same way.
  auto inf = fresh();
  auto infinite = policy(5, Duration::from_secs(1), INFINITY);
  inf.record_retry("t", infinite, "e", {}, clock);
  EXPECT_EQ(inf.record_retry("t", infinite, "e", {}, clock), DateTime::max());
  auto huge = fresh();
  EXPECT_EQ(huge.record_retry("t", policy(1, {std::numeric_limits<std::uint64_t>::max(), 0}, 1.0f),
                              "e", {}, clock),
            DateTime::max());
}

// A negative multiplier gives negative delays; the most negative one (an
// infinite factor) must not abort either: the retry is simply due at once.
TEST_F(RetryTest, NegativeBackOffIsDueAtOnce) {
  auto s = fresh();
  auto negative = policy(5, Duration::from_secs(1), -2.0f);
  s.record_retry("t", negative, "e", {}, clock);
  auto due = s.record_retry("t", negative, "e", {}, clock);
  EXPECT_EQ(millis_until(due), -2000);

  auto most_negative = fresh();
  auto p = policy(5, Duration::from_secs(1), -1e30f);
  most_negative.record_retry("t", p, "e", {}, clock);
  DateTime at_once;
  ASSERT_NO_THROW(at_once = most_negative.record_retry("t", p, "e", {}, clock));
  EXPECT_EQ(at_once, DateTime::min());
  EXPECT_LE(at_once, clock.now());
}

TEST_F(RetryTest, DeadlinePastTheRangeSaturates) {
  auto s = fresh();
  constexpr auto kMaxSecs = std::numeric_limits<std::uint64_t>::max();
  ASSERT_NO_THROW(s.set_task_deadline("t", Duration{kMaxSecs, 999'999'999}, clock));
  EXPECT_EQ(s.task_deadline->deadline, DateTime::max());
  EXPECT_EQ(s.task_deadline->timeout_ms, std::numeric_limits<std::uint64_t>::max());
  ASSERT_NO_THROW(s.refresh_task_deadline(clock));
  EXPECT_EQ(s.task_deadline->deadline, DateTime::max());

  // 2^63 ms: a signed reading would make this timeout negative (or
  // unrepresentable) and time the task out at once.
  s.set_task_deadline("t", Duration::from_millis(std::uint64_t{1} << 63), clock);
  EXPECT_EQ(s.task_deadline->timeout_ms, std::uint64_t{1} << 63);
  ASSERT_NO_THROW(s.refresh_task_deadline(clock));
  EXPECT_EQ(s.task_deadline->deadline, DateTime::max());

  // A deadline just inside the range is kept exactly.
  auto near_end = fresh();
  clock.set(*DateTime::max().checked_sub(Duration::from_secs(10)));
  near_end.set_task_deadline("t", Duration::from_secs(10), clock);
  EXPECT_EQ(near_end.task_deadline->deadline, DateTime::max());
  near_end.set_task_deadline("t", Duration::from_secs(5), clock);
  EXPECT_LT(near_end.task_deadline->deadline, DateTime::max());
}

}  // namespace
}  // namespace velmor::core
