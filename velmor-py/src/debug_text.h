#pragma once
// The debug form of texts in representations and messages: a text in double
// quotes with backslash escapes, and an optional text as None or Some(...).
//
// Thread-safe: all functions may be called concurrently.

#include <optional>
#include <string>
#include <string_view>

namespace velmor::py {

// "\"text\"": a double quote and a backslash escaped with a backslash, tab,
// carriage return, line feed and NUL as \t \r \n \0, control, invisible and
// combining characters as \u{hex} (lower case, no leading zeros).
// Requires: `utf8` is valid UTF-8.
std::string debug_quoted(std::string_view utf8);

// "None", or "Some(" + debug_quoted(text) + ")".
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace velmor::py
