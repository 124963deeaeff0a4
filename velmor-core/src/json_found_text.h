#pragma once
// How a refused value is described in "invalid type" and "invalid value"
// messages: integers as they stand, floating-point numbers in their shortest
// round-trip digits, strings quoted and escaped for display. These follow the
// other readers of the stored document, so that one refusal reads the same on
// either side.
//
// Thread-safe: all functions may be called concurrently.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::core::json {

// "integer `42`", "integer `-1`".
std::string found_integer(std::uint64_t value);
std::string found_integer(std::int64_t value);
// "floating point `1.5`": the shortest digits, positional from 1e-5 to below
// 1e16 with ".0" on integral values, otherwise "1e16", "1.5e-7".
std::string found_float(double value);
// "string " + the text's debug_quoted form (debug_text.h).
std::string found_string(std::string_view utf8);

}  // namespace velmor::core::json
