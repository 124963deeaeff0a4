/*
 * Tests for WorkflowContinuation trees and TaskRegistry. The continuation tests check the lookups
 * that walk a tree (first_task_id, get_task_timeout, get_task_retry_policy), that fork branches
 * are shared rather than copied, and how to_serializable turns nanosecond durations into whole
 * milliseconds. The registry test checks that inserting under an existing id replaces the earlier
 * entry. A last test builds a 300,000-step chain to show that copying, hashing and freeing it does
 * not overflow the stack.
 */
#include "velmor/core/workflow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "velmor/core/registry.h"

namespace velmor::core {
namespace {

using W = WorkflowContinuation;

Duration secs(std::uint64_t s) { return Duration::from_secs(s); }

// Only max_retries varies between calls, so the tests use it to tell which task a retry-policy
// search found; the other fields are fixed at 250 ms, a factor of 2.0 and no fourth value.
RetryPolicy policy(std::uint32_t max_retries) {
  return RetryPolicy{max_retries, Duration::from_millis(250), 2.0f, std::nullopt};
}

// Moves each uniquely owned chain into a SharedContinuation, because fork takes its branches as
// shared pointers.
std::vector<SharedContinuation> branches(std::vector<OwnedContinuation> chains) {
  std::vector<SharedContinuation> out;
  for (auto& chain : chains) out.emplace_back(std::move(chain));
  return out;
}

TEST(WorkflowContinuationTest, FirstTaskIdOfEachNodeKind) {
  EXPECT_EQ(W::task("a", W::task("b"))->first_task_id(), "a");
  EXPECT_EQ(W::delay("wait", secs(5), W::task("b"))->first_task_id(), "wait");
  EXPECT_EQ(W::await_signal("approval", "approved")->first_task_id(), "approval");

  // A fork is never its own answer: the first task of its first branch is,
  // through any number of nested forks.
  std::vector<OwnedContinuation> inner;
  inner.push_back(W::task("deep"));
  inner.push_back(W::task("other"));
  std::vector<OwnedContinuation> outer;
  outer.push_back(W::fork("inner", branches(std::move(inner))));
  outer.push_back(W::task("sibling"));
  auto nested = W::fork("outer", branches(std::move(outer)), W::task("join"));
  // The outer fork's first branch is the fork "inner", whose first branch is "deep", so the search
  // descends two forks; id() still reports the outer fork's own id.
  EXPECT_EQ(nested->first_task_id(), "deep");
  EXPECT_EQ(nested->id(), "outer");
}

TEST(WorkflowContinuationTest, FirstTaskIdOfForkWithoutBranchesIsUnknown) {
  // The join is not consulted: a fork with no branches answers "unknown" even when it has a join
  // task.
  EXPECT_EQ(W::fork("empty", {})->first_task_id(), "unknown");
  EXPECT_EQ(W::fork("empty", {}, W::task("join"))->first_task_id(), "unknown");

  std::vector<OwnedContinuation> outer;
  outer.push_back(W::fork("empty", {}));
  // "unknown" also comes back when the empty fork is nested as the first branch of another fork.
  EXPECT_EQ(W::fork("outer", branches(std::move(outer)))->first_task_id(), "unknown");
}

TEST(WorkflowContinuationTest, TimeoutSearchMatchesOnlyTaskNodes) {
  SharedContinuation root = W::delay(
      "cooldown", secs(60),
      W::await_signal("approval", "approved", secs(3600), W::task("finish", secs(7), {})));
  EXPECT_EQ(root->get_task_timeout("finish"), secs(7));
  // A signal wait's own timeout and a delay's duration are never answers.
  EXPECT_EQ(root->get_task_timeout("approval"), std::nullopt);
  EXPECT_EQ(root->get_task_timeout("cooldown"), std::nullopt);
  EXPECT_EQ(root->get_task_timeout("missing"), std::nullopt);
}

TEST(WorkflowContinuationTest, FirstMatchingTaskOfAChainDecidesEvenWithoutTimeout) {
  auto chain = W::task("a", std::nullopt, std::nullopt, W::task("a", secs(9), policy(1)));
  // Within one chain the first task named "a" ends the search, so its empty options win over the 9
  // s and policy(1) of the later "a".
  EXPECT_EQ(chain->get_task_timeout("a"), std::nullopt);
  EXPECT_EQ(chain->get_task_retry_policy("a"), nullptr);
}

TEST(WorkflowContinuationTest, ForkSearchGoesOnPastBranchesWithoutAnAnswer) {
  // Branch 0 holds "dup" without options, branch 1 with them; "late" stands
  // only in the join's chain, after a join task that has the same id as a
  // branch task.
  std::vector<OwnedContinuation> chains;
  chains.push_back(W::task("x", W::task("dup")));
  chains.push_back(W::task("dup", secs(3), policy(4)));
  chains.push_back(W::task("dup", secs(5), policy(5)));
  SharedContinuation root =
      W::task("start", W::fork("x||dup", branches(std::move(chains)),
                               W::task("merge", W::task("late", secs(11), policy(6)))));

  // Unlike a chain, a fork goes on past a branch whose match has no options: branch 0 gives
  // nothing, branch 1 answers with 3 s, and branch 2's 5 s is never reached.
  EXPECT_EQ(root->get_task_timeout("dup"), secs(3));
  ASSERT_NE(root->get_task_retry_policy("dup"), nullptr);
  EXPECT_EQ(root->get_task_retry_policy("dup")->max_retries, 4u);

  // "late" is found only by going on into the join chain after every branch gave nothing.
  EXPECT_EQ(root->get_task_timeout("late"), secs(11));
  ASSERT_NE(root->get_task_retry_policy("late"), nullptr);
  EXPECT_EQ(root->get_task_retry_policy("late")->max_retries, 6u);

  EXPECT_EQ(root->get_task_timeout("merge"), std::nullopt);
  EXPECT_EQ(root->get_task_retry_policy("nobody"), nullptr);
  // The fork's own id is not compared.
  EXPECT_EQ(root->get_task_timeout("x||dup"), std::nullopt);
}

TEST(WorkflowContinuationTest, RetryPolicyIsBorrowedFromTheTree) {
  SharedContinuation root = W::task("a", std::nullopt, policy(3));
  const RetryPolicy* found = root->get_task_retry_policy("a");
  ASSERT_NE(found, nullptr);
  // The pointer refers to the policy stored inside the tree, so it stays valid only while root is
  // alive.
  EXPECT_EQ(found, &*root->as_task()->retry_policy);
}

TEST(WorkflowContinuationTest, BranchesAreSharedNotCopied) {
  SharedContinuation branch = W::task("b");
  SharedContinuation root = W::fork("b", {branch, branch});
  // Three owners: the local `branch` and the two entries of the fork's branch list, which hold the
  // same object.
  EXPECT_EQ(branch.use_count(), 3);
  EXPECT_EQ(root->as_fork()->branches[1].get(), branch.get());
}

TEST(WorkflowContinuationTest, ToSerializableTruncatesDurationsToMilliseconds) {
  RetryPolicy retry{2, Duration{1, 500'999'999}, 1.5f, secs(60)};
  SharedContinuation root = W::task(
      "t", Duration{1, 999'999}, retry,
      W::delay("d", Duration{0, 400'000},
               W::await_signal("s", "go", Duration{3, 1'000'000})));
  SerializableContinuation plain = root->to_serializable();

  const auto& t = std::get<SerializableContinuation::Task>(plain.node());
  EXPECT_EQ(t.id, "t");
  // 1 s plus 999,999 ns is 1000.999999 ms, and the fraction is dropped, giving 1000.
  EXPECT_EQ(t.timeout_ms, 1000u);
  // Unlike the timeouts, the retry policy keeps its nanosecond durations, such as 500,999,999 ns.
  EXPECT_EQ(t.retry_policy, retry);  // copied whole, durations unchanged
  const auto& d = std::get<SerializableContinuation::Delay>(t.next->node());
  // 400,000 ns is 0.4 ms, which truncates to 0.
  EXPECT_EQ(d.duration_ms, 0u);
  const auto& s = std::get<SerializableContinuation::AwaitSignal>(d.next->node());
  EXPECT_EQ(s.signal_name, "go");
  // 3 s plus 1,000,000 ns is exactly 3001 ms.
  EXPECT_EQ(s.timeout_ms, 3001u);
  EXPECT_EQ(s.next, nullptr);
}

TEST(WorkflowContinuationTest, ToSerializableWrapsHugeDurationsIn64Bits) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  SharedContinuation root = W::task("t", Duration{max, 0}, std::nullopt);
  auto plain = root->to_serializable();
  // (2^64 − 1) × 1000 taken modulo 2^64 is 2^64 − 1000, which equals max − 999, so the conversion
  // wraps instead of saturating.
  EXPECT_EQ(std::get<SerializableContinuation::Task>(plain.node()).timeout_ms, max - 999u);
}

TEST(WorkflowContinuationTest, ToSerializableCopiesForksWithBranchesAndJoin) {
  std::vector<OwnedContinuation> chains;
  chains.push_back(W::task("a"));
  chains.push_back(W::delay("b", secs(1)));
  SharedContinuation root = W::fork("a||b", branches(std::move(chains)), W::task("merge"));
  auto plain = root->to_serializable();
  const auto& f = std::get<SerializableContinuation::Fork>(plain.node());
  ASSERT_EQ(f.branches.size(), 2u);
  EXPECT_EQ(std::get<SerializableContinuation::Task>(f.branches[0]->node()).id, "a");
  // A one-second delay becomes 1000 ms in its branch.
  EXPECT_EQ(std::get<SerializableContinuation::Delay>(f.branches[1]->node()).duration_ms, 1000u);
  ASSERT_NE(f.join, nullptr);
  EXPECT_EQ(std::get<SerializableContinuation::Task>(f.join->node()).id, "merge");
}

TEST(TaskRegistryTest, LaterRegistrationReplacesEarlier) {
  TaskRegistry registry;
  EXPECT_TRUE(registry.empty());
  EXPECT_EQ(registry.find("a"), nullptr);

  TaskMetadata first;
  first.display_name = "First";
  // The first entry has an empty function, and the second insert below replaces it.
  registry.insert("a", first, {});
  TaskMetadata second;
  second.display_name = "Second";
  registry.insert("a", second, [](const Bytes& in) -> std::expected<Bytes, std::string> {
    return in;
  });

  // Two inserts under "a" leave a single entry.
  ASSERT_EQ(registry.size(), 1u);
  const auto* entry = registry.find("a");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->first.display_name, "Second");
  ASSERT_TRUE(entry->second);
  // The entry is a pair of metadata and function; the replacing function returns its input, so "x"
  // comes back unchanged.
  EXPECT_EQ(entry->second(Bytes::copy_of("x"))->view(), "x");
}

}  // namespace
}  // namespace velmor::core

// A chain far longer than the stack could follow by recursion is copied,
// hashed and freed without overflowing it.
TEST(WorkflowContinuationTest, VeryLongChainIsSerializedHashedAndFreed) {
  using velmor::core::OwnedContinuation;
  using velmor::core::WorkflowContinuation;
  constexpr int kSteps = 300'000;
  OwnedContinuation chain;
  // Builds the chain from the back, so each new task takes the chain built so far as its next
  // step, giving 300,000 nested tasks.
  for (int i = kSteps; i > 0; --i) chain = WorkflowContinuation::task("t", std::move(chain));
  // Putting the chain under a fork's join checks that fork nodes also handle a deep join without
  // recursing.
  auto root = WorkflowContinuation::fork("f", {}, std::move(chain));
  // Only the hash's length of 64 is checked; freeing root at the end of the scope is the other
  // half of the test.
  EXPECT_EQ(root->to_serializable().compute_definition_hash().size(), 64u);
}
