/*
 * Pins the workflow definition hash: a continuation tree goes through to_serializable, is rendered
 * as a canonical text and hashed with SHA-256 to lowercase hex. Fixed digests guard the known
 * examples. Edge cases of durations, retry policies, forks and ids are compared with sha256_hex of
 * their exact expected text. Further tests show that a task's callable and the retry policy's last
 * field leave the hash alone, while branch order, durations and multipliers change it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "velmor/core/sha256.h"
#include "velmor/core/workflow.h"

namespace velmor::core {
namespace {

using W = WorkflowContinuation;

// Shorthand for whole-second durations in the trees below.
Duration secs(std::uint64_t s) { return Duration::from_secs(s); }

// Goes through to_serializable, so these tests cover that conversion as well as the hashing.
std::string hash_of(const SharedContinuation& root) {
  return root->to_serializable().compute_definition_hash();
}

// Fork constructors take shared chains; each owned chain is moved in, keeping branch order, which
// the hash depends on.
std::vector<SharedContinuation> branches(std::vector<OwnedContinuation> chains) {
  std::vector<SharedContinuation> out;
  for (auto& chain : chains) out.emplace_back(std::move(chain));
  return out;
}

// The worked examples; the digests were computed independently with Python's
// hashlib over the canonical texts shown beside them.
TEST(DefinitionHashTest, WorkedExamples) {
  // "T:fetch;T:store;"
  EXPECT_EQ(hash_of(W::task("fetch", W::task("store"))),
            "be05d18842f1ffbac917a7e92ebe1c8d83b1704a80801bec07826c823494969f");

  // "T:fetch:t:30000:r:3:1500:2;T:store;"
  RetryPolicy retry{3, Duration{1, 500'000'000}, 2.0f, std::nullopt};
  // A task's timeout is written as "t:" and milliseconds; its retry policy as "r:", the first
  // field, the initial delay in milliseconds and the multiplier. Duration{1, 500'000'000} is 1.5
  // s, written 1500, and 2.0f is written 2 with no fraction.
  EXPECT_EQ(hash_of(W::task("fetch", secs(30), retry, W::task("store"))),
            "04b8255d624e25a949ff470ae826ea0e78d8267d0ccdda0648d737d76cc0261f");

  // "T:start;F:a||b[T:a;,T:b;T:b2;,]J:T:merge;T:end;"
  std::vector<OwnedContinuation> chains;
  chains.push_back(W::task("a"));
  chains.push_back(W::task("b", W::task("b2")));
  EXPECT_EQ(hash_of(W::task("start", W::fork("a||b", branches(std::move(chains)),
                                             W::task("merge", W::task("end"))))),
            "0b32432def45e21784e6e4d903752ed27e96a20fe6f7cba3dafc8a1fb6999f99");

  // "D:cooldown:60000;S:approval:approved:t:3600000;T:finish;"
  EXPECT_EQ(hash_of(W::delay("cooldown", secs(60),
                             W::await_signal("approval", "approved", secs(3600),
                                             W::task("finish")))),
            "425b71af39c658fd653bc31c223080687cb62e20c1b5b0ab4a79af1f07bfe601");
}

// A named case pairing a tree with the exact canonical text it must hash as.
struct TextCase {
  const char* name;
  SharedContinuation tree;
  std::string text;
};

// Each tree hashes to the SHA-256 of exactly the expected canonical text.
TEST(DefinitionHashTest, CanonicalTexts) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // A sub-millisecond initial delay (999'999 ns) truncates to 0 ms; the last field, secs(5), does
  // not appear in the text.
  RetryPolicy half{0, Duration{0, 999'999}, 0.1f, secs(5)};
  // With max seconds, a node timeout in milliseconds wraps modulo 2^64: max*1000 ≡ -1000, giving
  // 18446744073709550616. The delay node adds 999 ms: -1000+999 ≡ -1, which is max. The initial
  // delay is written exactly, as max followed by 000.
  RetryPolicy huge{7, Duration{max, 0}, 1e10f, std::nullopt};
  RetryPolicy tiny{1, secs(2), 1e-7f, std::nullopt};
  RetryPolicy negative_zero{1, secs(2), -0.0f, std::nullopt};
  // Non-finite multipliers get fixed words instead of digits, so the text stays defined for them.
  RetryPolicy nan{1, secs(2), std::numeric_limits<float>::quiet_NaN(), std::nullopt};
  RetryPolicy inf{1, secs(2), -std::numeric_limits<float>::infinity(), std::nullopt};

  std::vector<OwnedContinuation> inner_chains;
  inner_chains.push_back(W::task("c"));
  std::vector<OwnedContinuation> join_fork_outer;
  join_fork_outer.push_back(W::task("a"));
  std::vector<OwnedContinuation> nested_first;
  nested_first.push_back(W::fork("inner", {}));
  nested_first.push_back(W::delay("d", secs(1)));

  std::vector<TextCase> cases;
  // Timeouts are truncated to whole milliseconds: 1 s plus 500.5 ms gives 1500, and 0.4 ms gives
  // 0.
  cases.push_back({"truncated timeouts", W::task("a", Duration{1, 500'500'000}, std::nullopt,
                                                 W::task("b", Duration{0, 400'000}, std::nullopt)),
                   "T:a:t:1500;T:b:t:0;"});
  // With no timeout, the ":t:" part is left out entirely.
  cases.push_back({"policy without timeout", W::task("a", std::nullopt, half),
                   "T:a:r:0:0:0.1;"});
  // Node durations wrap in 64 bits; the initial delay is written exactly.
  cases.push_back({"wrapping timeout, exact initial delay",
                   W::task("a", Duration{max, 0}, huge,
                           W::delay("d", Duration{max, 999'000'000})),
                   "T:a:t:18446744073709550616:r:7:18446744073709551615000:10000000000;"
                   "D:d:18446744073709551615;"});
  // 1e-7f is written positionally, never with an exponent.
  cases.push_back({"multiplier without exponent", W::task("a", std::nullopt, tiny),
                   "T:a:r:1:2000:0.0000001;"});
  // The sign of negative zero is kept.
  cases.push_back({"negative zero multiplier", W::task("a", std::nullopt, negative_zero),
                   "T:a:r:1:2000:-0;"});
  cases.push_back({"NaN multiplier", W::task("a", std::nullopt, nan), "T:a:r:1:2000:NaN;"});
  cases.push_back({"infinite multiplier", W::task("a", std::nullopt, inf),
                   "T:a:r:1:2000:-inf;"});
  // An empty fork writes an empty bracket pair; with no join, nothing follows it.
  cases.push_back({"empty fork", W::fork("f", {}), "F:f[]"});
  cases.push_back({"empty fork with join", W::fork("f", {}, W::task("j")), "F:f[]J:T:j;"});
  // A join may itself be a fork, whose own "J:" part follows straight after its brackets.
  cases.push_back({"join that is a fork",
                   W::fork("f", branches(std::move(join_fork_outer)),
                           W::fork("g", branches(std::move(inner_chains)), W::task("end"))),
                   "F:f[T:a;,]J:F:g[T:c;,]J:T:end;"});
  // A branch chain opening with a fork has the nested fork's brackets directly inside the outer
  // ones.
  cases.push_back({"branch opening with a fork",
                   W::fork("outer", branches(std::move(nested_first))),
                   "F:outer[F:inner[],D:d:1000;,]"});
  cases.push_back({"signal without timeout", W::await_signal("s", "go", std::nullopt, W::task("t")),
                   "S:s:go;T:t;"});
  // Ids are written raw, with no escaping of ':', ';', ',' or brackets, so this text is pinned as
  // it is.
  cases.push_back({"separators in ids", W::task("a:b;c,d[e]", W::await_signal("x]", "n;m")),
                   "T:a:b;c,d[e];S:x]:n;m;"});
  // Ids enter the text as their UTF-8 bytes.
  cases.push_back({"UTF-8 id", W::task("\xc3\xa9tape"), "T:\xc3\xa9tape;"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hash = hash_of(c.tree);
    // The digest must equal SHA-256 of exactly the expected text, so what is really checked here
    // is the canonical text.
    EXPECT_EQ(hash, sha256_hex(c.text));
    // The length is asserted before the character check below.
    ASSERT_EQ(hash.size(), 64u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// Only structure counts: the task's callable and the retry policy's last field (secs(60) against
// none) leave the hash unchanged.
TEST(DefinitionHashTest, IgnoresWhatDoesNotShapeTheRun) {
  RetryPolicy bounded{3, secs(1), 2.0f, secs(60)};
  RetryPolicy unbounded{3, secs(1), 2.0f, std::nullopt};
  // W::make takes an explicit Task with a callable; the comparison tree below is built through
  // W::task with none.
  auto with_callable = W::make(W::Task{"a", secs(5), bounded,
                                       [](const Bytes& in) -> std::expected<Bytes, std::string> {
                                         return in;
                                       },
                                       W::task("b")});
  EXPECT_EQ(hash_of(std::move(with_callable)), hash_of(W::task("a", secs(5), unbounded,
                                                               W::task("b"))));
}

TEST(DefinitionHashTest, DistinguishesShapes) {
  auto fork_of = [](const char* first, const char* second) {
    std::vector<OwnedContinuation> chains;
    chains.push_back(W::task(first));
    chains.push_back(W::task(second));
    return hash_of(W::fork("f", branches(std::move(chains))));
  };
  // Branches are written in order, so swapping them must change the hash.
  EXPECT_NE(fork_of("a", "b"), fork_of("b", "a"));

  // A single millisecond of delay must show in the text (1000 against 1001).
  EXPECT_NE(hash_of(W::delay("d", Duration::from_millis(1000))),
            hash_of(W::delay("d", Duration::from_millis(1001))));

  RetryPolicy two{1, secs(1), 2.0f, std::nullopt};
  RetryPolicy two_and_half{1, secs(1), 2.5f, std::nullopt};
  // Multipliers 2 and 2.5 give different texts and so different hashes.
  EXPECT_NE(hash_of(W::task("a", std::nullopt, two)),
            hash_of(W::task("a", std::nullopt, two_and_half)));

  // A task and a delay with the same id and a signal wait are different nodes.
  EXPECT_NE(hash_of(W::task("a")), hash_of(W::delay("a", secs(0))));
}

}  // namespace
}  // namespace velmor::core
