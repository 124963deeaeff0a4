#pragma once
// DateTime: a UTC instant as signed Unix seconds and nanoseconds, limited to
// the years -262143 to 262142 (the range other implementations of the stored
// formats accept). Written and read as RFC 3339 text.
//
// Immutable: share freely across threads.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/core/duration.h"

namespace velmor::core {

class DateTime {
 public:
  // The Unix epoch.
  constexpr DateTime() = default;

  // Nothing when the instant lies outside the range or nanos >= 1e9.
  static std::optional<DateTime> from_unix(std::int64_t secs, std::uint32_t nanos = 0);
  static DateTime min();
  static DateTime max();

  std::int64_t unix_seconds() const { return secs_; }
  std::uint32_t subsec_nanos() const { return nanos_; }

  // Nothing when the result leaves the range.
  std::optional<DateTime> checked_add(Duration d) const;
  std::optional<DateTime> checked_sub(Duration d) const;
  std::optional<DateTime> checked_add_millis(std::int64_t ms) const;
  // Saturating forms: past the range they give max() (or min()).
  DateTime saturating_add(Duration d) const;
  DateTime saturating_add_millis(std::int64_t ms) const;

  // RFC 3339 in UTC ending in Z, with no fraction or 3, 6 or 9 digits.
  std::string to_rfc3339() const;
  // The same with "+00:00" in place of "Z".
  std::string to_rfc3339_offset() const;
  // "YYYY-MM-DD HH:MM:SS[.fraction] UTC", the display form used in messages.
  std::string display_text() const;
  // Lenient RFC 3339 reader; offsets are converted to UTC. The error is the
  // reason text.
  static std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;

 private:
  constexpr DateTime(std::int64_t secs, std::uint32_t nanos) : secs_(secs), nanos_(nanos) {}
  std::int64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace velmor::core
