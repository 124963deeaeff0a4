#pragma once
// The debug form of a text, as messages and printed forms quote it: the text
// in double quotes with backslash escapes, and an optional text as None or
// Some(...). One table of escaped characters serves every subsystem, so a
// value reads the same in a status's printed form and in a store's refusal.
//
// Thread-safe: all functions may be called concurrently.

#include <optional>
#include <string>
#include <string_view>

namespace velmor::core {

// "\"text\"": a double quote and a backslash escaped with a backslash; tab,
// carriage return, line feed and NUL as \t \r \n \0; control, invisible and
// combining characters as \u{hex} (lower case, no leading zeros); everything
// else as it is.
// Requires: `utf8` is valid UTF-8.
std::string debug_quoted(std::string_view utf8);

// "None", or "Some(" + debug_quoted(*text) + ")".
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace velmor::core
