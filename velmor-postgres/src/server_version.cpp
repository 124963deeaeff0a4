/*
 * Checks the server's version number text: it must parse as an unsigned 32-bit decimal, and its
 * major release (the number divided by 10000) must be at least the minimum; otherwise a Backend
 * error names the cause.
 */
#include "server_version.h"

#include <cstdint>
#include <string>

namespace velmor::postgres {

namespace {

// Reads digits left to right, stopping at the first bad digit or overflow,
// whichever comes first; the reasons are the ones reported to callers.
std::expected<std::uint32_t, std::string_view> parse_u32(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    // A lone "+" is reported as a bad digit, not as empty input.
    if (digits.empty()) return std::unexpected("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit on a 64-bit value, so it cannot wrap: "4294967296" fails on its
    // last digit.
    if (value > UINT32_MAX) return std::unexpected("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

persistence::BackendResult<void> check_server_version(std::string_view text) {
  const auto number = parse_u32(text);
  if (!number) {
    return std::unexpected(persistence::BackendError::backend(
        "failed to parse server_version_num '" + std::string(text) +
        "': " + std::string(number.error())));
  }
  // For example, 130005 passes, while 120010 is refused as release 12.
  if (*number < kMinimumServerMajor * 10000) {
    return std::unexpected(persistence::BackendError::backend(
        "PostgreSQL " + std::to_string(*number / 10000) +
        " is not supported (minimum: " + std::to_string(kMinimumServerMajor) + ")"));
  }
  return {};
}

}  // namespace velmor::postgres
