// The in-process walk: retries with their capped back-off, delays as sleeps,
// forks, and the refusal of signal waits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "execution/executors_internal.h"
#include "runtime_fixtures.h"
#include "velmor/runtime/execution/executors.h"

namespace velmor::runtime {
namespace {

using namespace testing;
using core::Duration;
using executors::execute_continuation_sync;

// Fixture that drives execute_continuation_sync with a manual clock shared with the test executor,
// so the sleeps of delays and back-off show up as clock advances between recorded calls.
class SyncWalkTest : public ::testing::Test {
 protected:
  RuntimeResult<core::Bytes> run(const core::WorkflowContinuation& root,
                                 std::string_view input = "in") {
    // run reads retry_all and clock when it is called, so a test that swaps the predicate must do
    // it before calling run.
    return execute_continuation_sync(root, bytes(input), tasks.executor(), retry_all, clock);
  }
  // The waits between consecutive calls, read off the clock.
  std::vector<Duration> waits() const {
    std::vector<Duration> out;
    for (std::size_t i = 1; i < tasks.calls.size(); ++i) {
      // Subtracts consecutive call times as whole seconds plus nanoseconds, borrowing a second
      // when the nanosecond part goes negative. For example, 10.2 s to 11.1 s gives diff 1 and
      // nanos -100000000, which becomes 0 s and 900000000 ns.
      auto diff = tasks.calls[i].at.unix_seconds() - tasks.calls[i - 1].at.unix_seconds();
      auto nanos = static_cast<std::int64_t>(tasks.calls[i].at.subsec_nanos()) -
                   tasks.calls[i - 1].at.subsec_nanos();
      if (nanos < 0) {
        nanos += 1'000'000'000;
        diff -= 1;
      }
      out.push_back({static_cast<std::uint64_t>(diff), static_cast<std::uint32_t>(nanos)});
    }
    return out;
  }

  // The test executor is built on this clock, so the call times that waits() reads come from it.
  core::ManualClock clock{at_unix(1'700'000'000)};
  TestExecutor tasks{clock};
  executors::RetryPredicate retry_all = [](const TaskError&) { return true; };
};

TEST_F(SyncWalkTest, ChainPassesEachOutputOn) {
  auto root = task("a", task("b", task("c")));
  auto out = run(*root);
  ASSERT_TRUE(out);
  EXPECT_EQ(text(*out), "c(b(a(in)))");
  for (const auto& call : tasks.calls) EXPECT_EQ(call.kind, TaskInputKind::kValue);
}

TEST_F(SyncWalkTest, DelaySleepsAndPassesItsInputOn) {
  auto root = delay("d", secs(30));
  auto start = clock.now();
  auto out = run(*root, "x");
  ASSERT_TRUE(out);
  EXPECT_EQ(text(*out), "x");
  EXPECT_EQ(clock.now(), *start.checked_add(secs(30)));

  auto zero = delay("z", Duration{}, task("a"));
  start = clock.now();
  ASSERT_TRUE(run(*zero));
  EXPECT_EQ(clock.now(), start);
}

TEST_F(SyncWalkTest, RetriesUntilSuccessWithinMaxRetries) {
  auto root = task_with("a", std::nullopt, policy(2, Duration{}));
  // With max_retries 2, the first two calls fail and the third succeeds: three calls in all, each
  // wait zero.
  tasks.fail("a", 2, "err", true);
  auto out = run(*root);
  ASSERT_TRUE(out);
  EXPECT_EQ(tasks.count("a"), 3);
  for (auto w : waits()) EXPECT_EQ(w, Duration{});
}

TEST_F(SyncWalkTest, FailsWithTheLastErrorWhenRetriesRunOut) {
  // One retry allows two attempts; both fail, and the second attempt's error, err #2, is the one
  // returned.
  auto root = task_with("a", std::nullopt, policy(1, Duration{}));
  tasks.fail("a", 2, "err", true);
  auto out = run(*root);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), RuntimeError(TaskError{"err #2"}));
  EXPECT_EQ(tasks.count("a"), 2);
}

TEST_F(SyncWalkTest, TaskWithoutPolicyRunsOnce) {
  auto root = task("a", task("b"));
  // Without a policy a failure ends the walk at once, so b is never called.
  tasks.fail("a", 1, "nope");
  auto out = run(*root);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "nope");
  EXPECT_EQ(tasks.task_ids(), std::vector<std::string>{"a"});
}

TEST_F(SyncWalkTest, PredicateRefusalEndsAtOnce) {
  auto root = task_with("a", std::nullopt, policy(5, secs(1)));
  tasks.fail("a", 3);
  // The refusal makes the first failure final, although the policy allows five retries.
  retry_all = [](const TaskError&) { return false; };
  EXPECT_FALSE(run(*root));
  EXPECT_EQ(tasks.count("a"), 1);
}

TEST_F(SyncWalkTest, BackOffWaits) {
  struct Case {
    core::RetryPolicy policy;
    std::vector<Duration> waits;
  };
  // Each wait is the previous one times the multiplier, capped by max_delay when given: 1.5 s,
  // then 2.25 s, then 3.375 s.
  const Case cases[] = {
      {policy(4, secs(1), 2.0f), {secs(1), secs(2), secs(4), secs(8)}},
      {policy(5, secs(1), 2.0f, secs(5)), {secs(1), secs(2), secs(4), secs(5), secs(5)}},
      // The first wait is not bounded by max_delay.
      {policy(3, secs(10), 2.0f, secs(2)), {secs(10), secs(2), secs(2)}},
      {policy(3, secs(4), 0.5f), {secs(4), secs(2), secs(1)}},
      {policy(3, millis(1500), 1.5f), {millis(1500), millis(2250), Duration{3, 375'000'000}}},
  };
  for (const auto& c : cases) {
    tasks.calls.clear();
    auto root = task_with("a", std::nullopt, c.policy);
    // One more failure than expected waits, so every retry is used and every back-off is recorded
    // before the final failure.
    tasks.fail("a", static_cast<int>(c.waits.size()) + 1);
    EXPECT_FALSE(run(*root));
    EXPECT_EQ(waits(), c.waits);
  }
}

TEST_F(SyncWalkTest, MeaninglessBackOffEndsTheRetriesOrFallsBackToMaxDelay) {
  // A negative multiplier gives no wait after the first: without max_delay the
  // task is not retried again rather than sleeping without bound.
  auto root = task_with("a", std::nullopt, policy(5, secs(1), -2.0f));
  // Six failures are set up, yet only two calls happen: the retry after the 1 s wait fails, and no
  // further retry is made.
  tasks.fail("a", 6, "err", true);
  auto out = run(*root);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "err #2");
  EXPECT_EQ(waits(), (std::vector<Duration>{secs(1)}));

  tasks.calls.clear();
  // A NaN multiplier gives no usable wait either, but here the waits after the first fall back to
  // max_delay, 7 s.
  auto capped = task_with("b", std::nullopt,
                          policy(3, secs(1), std::numeric_limits<float>::quiet_NaN(), secs(7)));
  tasks.fail("b", 4);
  EXPECT_FALSE(run(*capped));
  EXPECT_EQ(waits(), (std::vector<Duration>{secs(1), secs(7), secs(7)}));
}

TEST_F(SyncWalkTest, TimeoutsAreNotApplied) {
  auto root = task_with("a", millis(1), std::nullopt);
  // The task takes 1 s against a 1 ms timeout and still succeeds.
  tasks.takes("a", secs(1));
  auto out = run(*root);
  ASSERT_TRUE(out);
  EXPECT_EQ(text(*out), "a(in)");
}

TEST_F(SyncWalkTest, SignalWaitIsRefusedWithItsNodeId) {
  // The wait sits after a, so a runs before the refusal and b never does; the error names the node
  // id s, not the signal name.
  auto root = task("a", await_signal("s", "approved", secs(5), task("b")));
  auto out = run(*root);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "Cannot resume workflow: AwaitSignal 's' not supported in sync executor");
  EXPECT_EQ(tasks.task_ids(), std::vector<std::string>{"a"});
}

TEST_F(SyncWalkTest, ForkRunsBranchesFromTheForkInputIntoTheJoin) {
  // Calls run in order start, a, b, b2, j: both branches get start's output, and the join is the
  // fifth call.
  auto root = task("start", fork_of("a||b", branches(task("a"), task("b", task("b2"))), task("j")));
  auto out = run(*root);
  ASSERT_TRUE(out);
  ASSERT_EQ(tasks.calls.size(), 5u);
  EXPECT_EQ(tasks.calls[1].input, "start(in)");
  EXPECT_EQ(tasks.calls[2].input, "start(in)");
  // The join gets the pairs (branch key, output) as JSON and is told so.
  std::string expected = "[[\"a\",[";
  std::string a_out = "a(start(in))";
  std::string b_out = "b2(b(start(in)))";
  // Writes each byte of a string as its decimal value, comma separated, which is how the join
  // input lists each branch output.
  auto byte_list = [](const std::string& s) {
    std::string list;
    for (unsigned char c : s) {
      if (!list.empty()) list.push_back(',');
      list += std::to_string(c);
    }
    return list;
  };
  expected = "[[\"a\",[" + byte_list(a_out) + "]],[\"b\",[" + byte_list(b_out) + "]]]";
  EXPECT_EQ(tasks.calls[4].input, expected);
  EXPECT_EQ(tasks.calls[4].kind, TaskInputKind::kBranchResults);
  EXPECT_EQ(text(*out), "j(" + expected + ")");
}

TEST_F(SyncWalkTest, ForkWithoutJoinEndsWithTheLastBranch) {
  // Without a join the fork gives the last branch's output; with neither branches nor a join the
  // walk fails.
  auto root = fork_of("f", branches(task("a"), task("b")));
  auto out = run(*root);
  ASSERT_TRUE(out);
  EXPECT_EQ(text(*out), "b(in)");

  auto empty = fork_of("f", {});
  auto none = run(*empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "Fork has no branches and no join task");
}

TEST_F(SyncWalkTest, FailingBranchStopsTheFork) {
  auto root = fork_of("f", branches(task("a"), task("b")), task("j"));
  // a fails without a policy, so neither b nor the join is called.
  tasks.fail("a", 1, "a broke");
  auto out = run(*root);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "a broke");
  EXPECT_EQ(tasks.task_ids(), std::vector<std::string>{"a"});
}

// Negative, infinite and NaN inputs, and 2^64 s and above, give no Duration; the largest float
// below 2^64 still converts.
TEST(SyncBackOffTest, FloatSecondsRoundToTheNearestNanosecond) {
  using executors::duration_from_secs_f32;
  EXPECT_EQ(duration_from_secs_f32(2.0f), secs(2));
  EXPECT_EQ(duration_from_secs_f32(0.0f), Duration{});
  EXPECT_EQ(duration_from_secs_f32(-0.0f), Duration{});
  // 2^-32 s is about 0.23 ns and rounds down to zero.
  EXPECT_EQ(duration_from_secs_f32(0x1p-32f), Duration{});
  // 0.1f is 0.100000001490116... s.
  EXPECT_EQ(duration_from_secs_f32(0.1f), (Duration{0, 100'000'001}));
  // 2^-30 s = 0.931 ns rounds up to 1 ns.
  EXPECT_EQ(duration_from_secs_f32(0x1p-30f), (Duration{0, 1}));
  // Ties go to the even count: 2^-10 s = 976562.5 ns, 3 * 2^-10 s = 2929687.5 ns.
  EXPECT_EQ(duration_from_secs_f32(0x1p-10f), (Duration{0, 976'562}));
  EXPECT_EQ(duration_from_secs_f32(0x3p-10f), (Duration{0, 2'929'688}));
  // 1e10 is exact as a float, so it converts to whole seconds with no nanoseconds.
  EXPECT_EQ(duration_from_secs_f32(1e10f), (Duration{10'000'000'000, 0}));
  EXPECT_FALSE(duration_from_secs_f32(-1.0f));
  EXPECT_FALSE(duration_from_secs_f32(std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(duration_from_secs_f32(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(duration_from_secs_f32(0x1p64f));
  EXPECT_TRUE(duration_from_secs_f32(0x1.fffffep63f));
}

}  // namespace
}  // namespace velmor::runtime
