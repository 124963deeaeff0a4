#pragma once
// Duration: a non-negative span of time as whole seconds (unsigned 64-bit) and
// nanoseconds (0 to 999,999,999).
//
// Immutable: share freely across threads.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace velmor::core {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // Requires: < 1'000'000'000

  static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return {ns / 1'000'000'000u, static_cast<std::uint32_t>(ns % 1'000'000'000u)};
  }
  // Float seconds; nothing for a negative, not-a-number or too large value
  // (2^64 seconds or more).
  static std::optional<Duration> from_secs_f64(double seconds);

  // Whole milliseconds, exact (seconds * 1000 + nanoseconds / 1e6).
  constexpr unsigned __int128 as_millis() const {
    return static_cast<unsigned __int128>(secs) * 1000u + nanos / 1'000'000u;
  }
  // Whole milliseconds in unsigned 64-bit arithmetic, wrapping on overflow.
  constexpr std::uint64_t as_millis_wrapping() const { return secs * 1000u + nanos / 1'000'000u; }
  double as_secs_f64() const { return static_cast<double>(secs) + nanos / 1e9; }

  std::optional<Duration> checked_add(Duration other) const;
  std::optional<Duration> checked_sub(Duration other) const;

  // The debug form used in messages: "30s", "1.5s", "250ms", "1.25ms", "3µs", "7ns".
  std::string debug_text() const;

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

}  // namespace velmor::core
