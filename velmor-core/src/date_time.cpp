#include "velmor/core/date_time.h"

#include <cstdio>
#include <limits>

#include "civil_date.h"
#include "velmor/core/messages.h"

namespace velmor::core {
namespace {

constexpr std::int64_t kSecsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

constexpr std::int64_t kMinSecs = civil::days_from_civil(-262'143, 1, 1) * kSecsPerDay;
constexpr std::int64_t kMaxSecs =
    civil::days_from_civil(262'142, 12, 31) * kSecsPerDay + (kSecsPerDay - 1);
constexpr std::uint32_t kMaxNanos = kNanosPerSec - 1;

bool in_range(std::int64_t secs) { return secs >= kMinSecs && secs <= kMaxSecs; }

// Floor division for a possibly negative numerator.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  auto q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Parts {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

Parts split(std::int64_t secs) {
  auto days = floor_div(secs, kSecsPerDay);
  auto rem = secs - days * kSecsPerDay;
  auto date = civil::civil_from_days(days);
  return {date.year,
          date.month,
          date.day,
          static_cast<unsigned>(rem / 3600),
          static_cast<unsigned>(rem / 60 % 60),
          static_cast<unsigned>(rem % 60)};
}

void append_year(std::string& out, std::int64_t year) {
  char buf[32];
  if (year >= 0 && year <= 9999) {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  } else {
    // Outside 0..9999 the sign is always written, with at least four digits.
    std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(year));
  }
  out += buf;
}

// Empty for a whole second, else "." and 3, 6 or 9 digits: the shortest of
// the three widths that holds the sub-second part exactly.
void append_fraction(std::string& out, std::uint32_t nanos) {
  char buf[16];
  if (nanos == 0) return;
  if (nanos % 1'000'000 == 0) {
    std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    std::snprintf(buf, sizeof buf, ".%06u", nanos / 1'000);
  } else {
    std::snprintf(buf, sizeof buf, ".%09u", nanos);
  }
  out += buf;
}

std::string format(std::int64_t secs, std::uint32_t nanos, char separator,
                   std::string_view suffix) {
  auto p = split(secs);
  std::string out;
  out.reserve(40);
  append_year(out, p.year);
  char buf[32];
  std::snprintf(buf, sizeof buf, "-%02u-%02u%c%02u:%02u:%02u", p.month, p.day, separator, p.hour,
                p.minute, p.second);
  out += buf;
  append_fraction(out, nanos);
  out += suffix;
  return out;
}

// Lenient RFC 3339 reading. The grammar and the failure texts follow the
// reader that other implementations of the stored formats use, so that a
// document read there and here succeeds or fails alike:
//   date: year (1-4 digits, or a sign and any number), "-", month, "-", day
//         (1-2 digits each), whitespace allowed before each "-";
//   "T", "t" or a space;
//   time: hour ":" minute ":" second (1-2 digits each, whitespace allowed
//         before each ":"), then an optional "." and at least one digit,
//         digits after the ninth ignored;
//   whitespace, then "Z", "z", "UTC" in any case, or a numeric offset
//   (sign, two hour digits, optional colons or whitespace, two minute digits);
//   then nothing but whitespace.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : s_(text) {}

  std::expected<DateTime, std::string> read() {
    auto err = [](std::string_view m) { return std::unexpected(std::string(m)); };

    std::int64_t year = 0;
    std::uint64_t month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
    if (auto e = signed_year(year)) return err(*e);
    if (auto e = literal_after_space('-')) return err(*e);
    if (auto e = number(1, 2, month)) return err(*e);
    if (auto e = literal_after_space('-')) return err(*e);
    if (auto e = number(1, 2, day)) return err(*e);

    if (at_end()) return err(messages::kTimeTooShort);
    if (s_[i_] != 'T' && s_[i_] != 't' && s_[i_] != ' ') return err(messages::kTimeInvalid);
    ++i_;

    if (auto e = number(1, 2, hour)) return err(*e);
    if (auto e = literal_after_space(':')) return err(*e);
    if (auto e = number(1, 2, minute)) return err(*e);
    if (auto e = literal_after_space(':')) return err(*e);
    if (auto e = number(1, 2, second)) return err(*e);
    if (!at_end() && s_[i_] == '.') {
      ++i_;
      if (auto e = fraction(nanos)) return err(*e);
    }
    skip_space();

    std::int64_t offset_secs = 0;
    if (auto e = offset(offset_secs)) return err(*e);
    skip_space();
    if (!at_end()) return err(messages::kTimeTooLong);

    if (month < 1 || month > 12 || day < 1 || day > civil::days_in_month(year, month) ||
        hour > 23 || minute > 59 || second > 60 || offset_secs <= -kSecsPerDay ||
        offset_secs >= kSecsPerDay) {
      return err(messages::kTimeOutOfRange);
    }
    // Keep the local date itself within the range before doing arithmetic on it.
    if (year < -262'143 || year > 262'142) return err(messages::kTimeOutOfRange);

    // A leap second (:60) counts as the first instant of the next second, as
    // instant arithmetic on it does elsewhere; this type holds no leap seconds.
    auto local = civil::days_from_civil(year, static_cast<unsigned>(month),
                                        static_cast<unsigned>(day)) *
                     kSecsPerDay +
                 static_cast<std::int64_t>(hour * 3600 + minute * 60 + second);
    auto utc = local - offset_secs;
    auto result = DateTime::from_unix(utc, static_cast<std::uint32_t>(nanos));
    if (!result) return err(messages::kTimeOutOfRange);
    return *result;
  }

 private:
  using Error = std::optional<std::string_view>;

  bool at_end() const { return i_ >= s_.size(); }
  static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  void skip_space() {
    while (!at_end() && is_space(s_[i_])) ++i_;
  }

  // Between min_digits and max_digits decimal digits.
  Error number(std::size_t min_digits, std::size_t max_digits, std::uint64_t& value) {
    value = 0;
    std::size_t n = 0;
    while (n < max_digits && !at_end() && is_digit(s_[i_])) {
      auto d = static_cast<std::uint64_t>(s_[i_] - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        return messages::kTimeOutOfRange;
      }
      value = value * 10 + d;
      ++i_;
      ++n;
    }
    if (n < min_digits) return at_end() ? messages::kTimeTooShort : messages::kTimeInvalid;
    return std::nullopt;
  }

  // Without a sign at most four digits; with a sign any number of them.
  Error signed_year(std::int64_t& year) {
    std::uint64_t v = 0;
    if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) {
      bool negative = s_[i_] == '-';
      ++i_;
      if (auto e = number(1, std::numeric_limits<std::size_t>::max(), v)) return e;
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return messages::kTimeOutOfRange;
      }
      year = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
      return std::nullopt;
    }
    if (auto e = number(1, 4, v)) return e;
    year = static_cast<std::int64_t>(v);
    return std::nullopt;
  }

  Error literal_after_space(char c) {
    skip_space();
    if (at_end()) return messages::kTimeTooShort;
    if (s_[i_] != c) return messages::kTimeInvalid;
    ++i_;
    return std::nullopt;
  }

  // At least one digit; the first nine count, the rest are skipped.
  Error fraction(std::uint64_t& nanos) {
    std::uint64_t v = 0;
    auto start = i_;
    if (auto e = number(1, 9, v)) return e;
    for (auto digits = i_ - start; digits < 9; ++digits) v *= 10;
    while (!at_end() && is_digit(s_[i_])) ++i_;
    nanos = v;
    return std::nullopt;
  }

  Error offset(std::int64_t& secs) {
    secs = 0;
    if (s_.size() - i_ >= 3) {
      auto three = s_.substr(i_, 3);
      auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
      if (upper(three[0]) == 'U' && upper(three[1]) == 'T' && upper(three[2]) == 'C') {
        i_ += 3;
        return std::nullopt;
      }
    }
    if (at_end()) return messages::kTimeTooShort;
    bool negative = false;
    char sign = s_[i_];
    if (sign == 'Z' || sign == 'z') {
      ++i_;
      return std::nullopt;
    }
    if (sign == '+') {
      negative = false;
    } else if (sign == '-') {
      negative = true;
    } else if (s_.substr(i_).starts_with("\u2212")) {
      // The Unicode minus sign, which some writers use in offsets.
      negative = true;
      i_ += 2;
    } else {
      return messages::kTimeInvalid;
    }
    ++i_;

    if (s_.size() - i_ < 2) return messages::kTimeTooShort;
    if (!is_digit(s_[i_]) || !is_digit(s_[i_ + 1])) return messages::kTimeInvalid;
    std::int64_t hours = (s_[i_] - '0') * 10 + (s_[i_ + 1] - '0');
    i_ += 2;
    while (!at_end() && (s_[i_] == ':' || is_space(s_[i_]))) ++i_;
    if (s_.size() - i_ < 2) return messages::kTimeTooShort;
    char m1 = s_[i_], m2 = s_[i_ + 1];
    if (!is_digit(m1) || !is_digit(m2)) return messages::kTimeInvalid;
    if (m1 >= '6') return messages::kTimeOutOfRange;
    std::int64_t minutes = (m1 - '0') * 10 + (m2 - '0');
    i_ += 2;
    secs = (hours * 3600 + minutes * 60) * (negative ? -1 : 1);
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<DateTime> DateTime::from_unix(std::int64_t secs, std::uint32_t nanos) {
  if (nanos >= kNanosPerSec || !in_range(secs)) return std::nullopt;
  return DateTime(secs, nanos);
}

DateTime DateTime::min() { return DateTime(kMinSecs, 0); }
DateTime DateTime::max() { return DateTime(kMaxSecs, kMaxNanos); }

std::optional<DateTime> DateTime::checked_add(Duration d) const {
  // Anything beyond the span of the whole range cannot land inside it.
  if (d.secs > static_cast<std::uint64_t>(kMaxSecs - kMinSecs) + 1) return std::nullopt;
  auto secs = secs_ + static_cast<std::int64_t>(d.secs);
  auto nanos = nanos_ + d.nanos;
  if (nanos >= kNanosPerSec) {
    nanos -= kNanosPerSec;
    ++secs;
  }
  return from_unix(secs, nanos);
}

std::optional<DateTime> DateTime::checked_sub(Duration d) const {
  if (d.secs > static_cast<std::uint64_t>(kMaxSecs - kMinSecs) + 1) return std::nullopt;
  auto secs = secs_ - static_cast<std::int64_t>(d.secs);
  std::int64_t nanos = static_cast<std::int64_t>(nanos_) - d.nanos;
  if (nanos < 0) {
    nanos += kNanosPerSec;
    --secs;
  }
  return from_unix(secs, static_cast<std::uint32_t>(nanos));
}

std::optional<DateTime> DateTime::checked_add_millis(std::int64_t ms) const {
  auto secs = floor_div(ms, 1000);
  auto rem_ms = ms % 1000;
  if (rem_ms < 0) rem_ms += 1000;  // 0..999, matching the floor of secs
  if (secs > kMaxSecs - kMinSecs + 1 || secs < -(kMaxSecs - kMinSecs + 1)) return std::nullopt;
  auto total_secs = secs_ + secs;
  auto nanos = nanos_ + static_cast<std::uint32_t>(rem_ms) * 1'000'000u;
  if (nanos >= kNanosPerSec) {
    nanos -= kNanosPerSec;
    ++total_secs;
  }
  return from_unix(total_secs, nanos);
}

DateTime DateTime::saturating_add(Duration d) const {
  if (auto t = checked_add(d)) return *t;
  return max();
}

DateTime DateTime::saturating_add_millis(std::int64_t ms) const {
  if (auto t = checked_add_millis(ms)) return *t;
  return ms < 0 ? min() : max();
}

std::string DateTime::to_rfc3339() const { return format(secs_, nanos_, 'T', "Z"); }

std::string DateTime::to_rfc3339_offset() const { return format(secs_, nanos_, 'T', "+00:00"); }

std::string DateTime::display_text() const { return format(secs_, nanos_, ' ', " UTC"); }

std::expected<DateTime, std::string> DateTime::parse_rfc3339(std::string_view text) {
  return Rfc3339Reader(text).read();
}

}  // namespace velmor::core
