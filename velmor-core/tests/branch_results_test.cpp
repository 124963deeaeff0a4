/*
 * Checks how NamedBranchResults writes its (branch id, output bytes) pairs as compact JSON, how it
 * escapes branch ids, and that the outputs share storage with the caller's Bytes.
 */
#include "velmor/core/branch_results.h"

#include <gtest/gtest.h>

namespace velmor::core {
namespace {

std::string json(std::vector<NamedBranchResults::Pair> pairs) {
  return NamedBranchResults(std::move(pairs)).to_json_text();
}

TEST(NamedBranchResultsJson, WritesPairsCompactlyInBranchOrder) {
  EXPECT_EQ(json({}), "[]");
  // Each output byte is written as its decimal value, so "1" becomes 49.
  EXPECT_EQ(json({{"a", Bytes("1")}, {"b", Bytes("\"x\"")}}), R"([["a",[49]],["b",[34,120,34]]])");
  EXPECT_EQ(json({{"a", Bytes()}}), R"([["a",[]]])");
  EXPECT_EQ(json({{"z", Bytes(std::string("\x00\xff", 2))}}), R"([["z",[0,255]]])");
  // Same ids stay as separate pairs, in order.
  EXPECT_EQ(json({{"a", Bytes("1")}, {"a", Bytes("2")}}), R"([["a",[49]],["a",[50]]])");
  // Output bytes that are text are still written as numbers.
  EXPECT_EQ(json({{"b", Bytes("ok")}}), R"([["b",[111,107]]])");
}

TEST(NamedBranchResultsJson, EscapesBranchIds) {
  EXPECT_EQ(json({{std::string("a\x01" "b", 3), Bytes()}}), R"([["a\u0001b",[]]])");
  EXPECT_EQ(json({{"q\"b\\s/t", Bytes()}}), R"([["q\"b\\s/t",[]]])");
  EXPECT_EQ(json({{"\b\t\n\f\r\x1f\x7f", Bytes()}}), "[[\"\\b\\t\\n\\f\\r\\u001f\x7f\",[]]]");
  EXPECT_EQ(json({{"caf\u00e9-\u2713", Bytes()}}), "[[\"caf\u00e9-\u2713\",[]]]");
}

TEST(NamedBranchResultsJson, SharesOutputsWithTheCaller) {
  Bytes out("payload");
  NamedBranchResults results({{"a", out}});
  EXPECT_EQ(results.pairs()[0].second.view().data(), out.view().data());
  EXPECT_EQ(results.to_json().view(), results.to_json_text());
}

}  // namespace
}  // namespace velmor::core
