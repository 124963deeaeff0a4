/*
 * Checks the debug quoting helpers. debug_quoted wraps text in double quotes and escapes whatever
 * would not read back as the same text. debug_optional prints None, or Some around that quoted
 * form.
 */
#include "velmor/core/debug_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmor::core {
namespace {

// One expectation: the raw input and the exact quoted text it must produce.
struct QuoteCase {
  std::string text;
  std::string quoted;
};

TEST(DebugQuoted, EscapesWhatWouldNotReadBack) {
  const QuoteCase cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\tcr\rlf\n", "\"tab\\tcr\\rlf\\n\""},
      {std::string("nul\0end", 7), "\"nul\\0end\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"'single'", "\"'single'\""},
      // Printable non-ASCII stays as it is.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // No-break space, soft hyphen, a combining accent, zero-width space,
      // byte-order mark, a noncharacter and a private-use character.
      {"\xc2\xa0", "\"\\u{a0}\""},
      {"\xc2\xad", "\"\\u{ad}\""},
      {"e\xcc\x81", "\"e\\u{301}\""},
      {"\xe2\x80\x8b", "\"\\u{200b}\""},
      {"\xef\xbb\xbf", "\"\\u{feff}\""},
      {"\xef\xbf\xbf", "\"\\u{ffff}\""},
      {"\xf3\xb0\x80\x80", "\"\\u{f0000}\""},
  };
  // The raw text is streamed on failure so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.text;
}

TEST(DebugOptional, NoneOrSome) {
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  // An empty string is still Some, kept distinct from None.
  EXPECT_EQ(debug_optional(std::string()), "Some(\"\")");
  EXPECT_EQ(debug_optional(std::string("a\"b")), "Some(\"a\\\"b\")");
}

}  // namespace
}  // namespace velmor::core
