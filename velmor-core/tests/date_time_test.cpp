/*
 * Tests DateTime's RFC 3339 writing and reading, its range limits and its arithmetic, along with
 * Duration's debug text, float conversion and checked operations. Writer cases are parsed back to
 * the same instant. The reader tables pair each input with either the UTC text it should produce
 * or the exact error text it should fail with.
 */
#include "velmor/core/date_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "velmor/core/duration.h"

namespace velmor::core {
namespace {

constexpr std::int64_t k2026 = 1'767'261'600;  // 2026-01-01T10:00:00Z

// A rejected instant fails the test but still yields a default DateTime, so the remaining checks
// keep running.
DateTime at(std::int64_t secs, std::uint32_t nanos = 0) {
  auto t = DateTime::from_unix(secs, nanos);
  EXPECT_TRUE(t.has_value()) << secs;
  return t.value_or(DateTime());
}

TEST(DateTimeWriter, FractionWidthFollowsTheSubSecondPart) {
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    const char* rfc3339;
  };
  // The fraction is written in groups of three digits, using the fewest groups that hold it: 250
  // ms gives .250, 1 µs gives .000001, and 1 ns gives all nine digits. Years past 9999 carry a +
  // sign and years before 0 a - sign. Year 0 exists, so one second before -62167219200 falls in
  // -0001-12-31.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {k2026, 0, "2026-01-01T10:00:00Z"},
      {k2026, 250'000'000, "2026-01-01T10:00:00.250Z"},
      {k2026, 1'000, "2026-01-01T10:00:00.000001Z"},
      {k2026, 512'345'000, "2026-01-01T10:00:00.512345Z"},
      {k2026, 1, "2026-01-01T10:00:00.000000001Z"},
      {k2026, 999'999'999, "2026-01-01T10:00:00.999999999Z"},
      {951'868'800, 0, "2000-03-01T00:00:00Z"},
      {951'782'400, 0, "2000-02-29T00:00:00Z"},
      {1'709'164'800, 0, "2024-02-29T00:00:00Z"},
      {253'402'300'799, 0, "9999-12-31T23:59:59Z"},
      {253'402'300'800, 0, "+10000-01-01T00:00:00Z"},
      {-62'167'219'200, 0, "0000-01-01T00:00:00Z"},
      {-62'167'219'201, 0, "-0001-12-31T23:59:59Z"},
      {-62'198'755'200, 0, "-0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(at(c.secs, c.nanos).to_rfc3339(), c.rfc3339);
    auto back = DateTime::parse_rfc3339(c.rfc3339);
    // back.error() is streamed only when the assertion fails, so it is never read after a
    // successful parse.
    ASSERT_TRUE(back.has_value()) << c.rfc3339 << ": " << back.error();
    EXPECT_EQ(*back, at(c.secs, c.nanos)) << c.rfc3339;
  }
}

TEST(DateTimeWriter, OffsetAndDisplayForms) {
  auto t = at(1'797'157'800, 250'000'000);  // 2026-12-13T10:30:00.250Z
  EXPECT_EQ(t.to_rfc3339(), "2026-12-13T10:30:00.250Z");
  // Shows the same instant with an explicit +00:00 offset, then the display form, which uses a
  // space, the same fraction width and a trailing " UTC".
  EXPECT_EQ(t.to_rfc3339_offset(), "2026-12-13T10:30:00.250+00:00");
  EXPECT_EQ(t.display_text(), "2026-12-13 10:30:00.250 UTC");
  EXPECT_EQ(at(1'797'157'800).display_text(), "2026-12-13 10:30:00 UTC");
  EXPECT_EQ(at(1'797'157'800, 1'000).display_text(), "2026-12-13 10:30:00.000001 UTC");
  EXPECT_EQ(at(1'797'157'800, 7).display_text(), "2026-12-13 10:30:00.000000007 UTC");
  EXPECT_EQ(DateTime::min().display_text(), "-262143-01-01 00:00:00 UTC");
}

TEST(DateTimeRange, LimitsAreTheFirstAndLastInstantOfTheRange) {
  EXPECT_EQ(DateTime::min().to_rfc3339(), "-262143-01-01T00:00:00Z");
  EXPECT_EQ(DateTime::max().to_rfc3339(), "+262142-12-31T23:59:59.999999999Z");
  auto min_secs = DateTime::min().unix_seconds();
  auto max_secs = DateTime::max().unix_seconds();
  // One second beyond either limit, or a nanosecond part equal to a full second, cannot be built.
  EXPECT_FALSE(DateTime::from_unix(min_secs - 1).has_value());
  EXPECT_FALSE(DateTime::from_unix(max_secs + 1).has_value());
  EXPECT_FALSE(DateTime::from_unix(0, 1'000'000'000).has_value());
  EXPECT_TRUE(DateTime::from_unix(max_secs, 999'999'999).has_value());

  EXPECT_FALSE(DateTime::max().checked_add(Duration::from_nanos(1)).has_value());
  EXPECT_FALSE(DateTime::min().checked_sub(Duration::from_nanos(1)).has_value());
  // Adding u64-max seconds to the epoch overflows; the saturating form clamps to max instead.
  EXPECT_FALSE(DateTime().checked_add({std::numeric_limits<std::uint64_t>::max(), 0}).has_value());
  EXPECT_EQ(DateTime().saturating_add({std::numeric_limits<std::uint64_t>::max(), 0}),
            DateTime::max());
  EXPECT_FALSE(DateTime::max().checked_add_millis(1).has_value());
  EXPECT_FALSE(DateTime::min().checked_add_millis(-1).has_value());
  EXPECT_EQ(DateTime().saturating_add_millis(std::numeric_limits<std::int64_t>::max()),
            DateTime::max());
  EXPECT_EQ(DateTime().saturating_add_millis(std::numeric_limits<std::int64_t>::min()),
            DateTime::min());
}

TEST(DateTimeArithmetic, CarriesAndBorrowsAcrossSeconds) {
  auto t = at(10, 900'000'000);
  EXPECT_EQ(*t.checked_add({0, 200'000'000}), at(11, 100'000'000));
  EXPECT_EQ(*t.checked_sub({0, 950'000'000}), at(9, 950'000'000));
  // Negative instants keep a nonnegative nanosecond part: 10.9 s minus 11 s is -0.1 s, held as
  // second -1 plus 900 000 000 ns.
  EXPECT_EQ(*t.checked_add_millis(-11'000), at(-1, 900'000'000));
  EXPECT_EQ(*t.checked_add_millis(-1), at(10, 899'000'000));
  EXPECT_EQ(*t.checked_add_millis(150), at(11, 50'000'000));
  EXPECT_EQ(*DateTime().checked_add_millis(-1), at(-1, 999'000'000));
}

TEST(DateTimeCalendar, RoundTripsAcrossTheWholeRange) {
  // A fixed seed makes the 20 000 draws repeat on every run. Every fourth instant has no fraction,
  // so the form without one is covered too.
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::int64_t> secs(DateTime::min().unix_seconds(),
                                                   DateTime::max().unix_seconds());
  std::uniform_int_distribution<std::uint32_t> nanos(0, 999'999'999);
  for (int i = 0; i < 20'000; ++i) {
    auto t = at(secs(rng), i % 4 == 0 ? 0 : nanos(rng));
    auto text = t.to_rfc3339();
    auto back = DateTime::parse_rfc3339(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    ASSERT_EQ(*back, t) << text;
  }
}

// One reader case: `utc` is set for inputs that must parse and `error` for those that must fail.
struct ParseCase {
  const char* text;
  const char* utc;  // expected instant written back, or nullptr
  const char* error;
};

TEST(DateTimeReader, AcceptsTheLenientForms) {
  // Lowercase t and z, a space separator and a UTC suffix in any case are accepted. Offsets with
  // or without a colon are subtracted, so 00:30+01:00 falls on the previous day. Fractions beyond
  // nine digits are cut rather than rounded, and whitespace before the zone and at the end is
  // allowed.
  const ParseCase cases[] = {
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:00Z", nullptr},
      {"2026-01-01t10:00:00z", "2026-01-01T10:00:00Z", nullptr},
      {"2026-01-01 10:00:00Z", "2026-01-01T10:00:00Z", nullptr},
      {"2026-01-01T10:00:00 UTC", "2026-01-01T10:00:00Z", nullptr},
      {"2026-01-01T10:00:00uTc", "2026-01-01T10:00:00Z", nullptr},
      {"2026-01-01T12:00:00+02:00", "2026-01-01T10:00:00Z", nullptr},
      {"2026-01-01T12:00:00+0200", "2026-01-01T10:00:00Z", nullptr},
      {"2026-01-01T04:30:00-05:30", "2026-01-01T10:00:00Z", nullptr},
      {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00Z", nullptr},
      {"2026-01-01T10:00:00+00:00", "2026-01-01T10:00:00Z", nullptr},
      {"2026-01-01T10:00:00.25Z", "2026-01-01T10:00:00.250Z", nullptr},
      {"2026-01-01T10:00:00.1Z", "2026-01-01T10:00:00.100Z", nullptr},
      {"2026-01-01T10:00:00.123456789999Z", "2026-01-01T10:00:00.123456789Z", nullptr},
      {"2026-01-01T10:00:00.000001Z", "2026-01-01T10:00:00.000001Z", nullptr},
      {"2026-01-01T10:00:00.5 Z", "2026-01-01T10:00:00.500Z", nullptr},
      {"2026-01-01T10:00:00Z \n", "2026-01-01T10:00:00Z", nullptr},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", nullptr},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z", nullptr},
      {"-0001-12-31T23:59:59Z", "-0001-12-31T23:59:59Z", nullptr},
      {"+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00Z", nullptr},
      {"-262143-01-01T00:00:00Z", "-262143-01-01T00:00:00Z", nullptr},
      {"+262142-12-31T23:59:59.999999999Z", "+262142-12-31T23:59:59.999999999Z", nullptr},
      // A leap second is the first instant of the next second.
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z", nullptr},
  };
  for (const auto& c : cases) {
    auto t = DateTime::parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
    EXPECT_EQ(t->to_rfc3339(), c.utc) << c.text;
  }
}

TEST(DateTimeReader, RefusesWithTheReaderTexts) {
  // A missing zone or missing offset minutes reports premature end, and extra text after a
  // complete instant reports trailing input. Values that parse but fail a check report out of
  // range: month 13, 29 February of 1900 (a century year not divisible by 400), second 61, offset
  // minutes of 60 or an offset hour of 24, and instants pushed past the range by their offset,
  // such as 23:30-01:00 on the last day.
  const ParseCase cases[] = {
      {"", nullptr, "premature end of input"},
      {"2026-01-01", nullptr, "premature end of input"},
      {"2026-01-01T10:00:00", nullptr, "premature end of input"},
      {"2026-01-01T10:00:00.", nullptr, "premature end of input"},
      {"2026-01-01T10:00:00+02", nullptr, "premature end of input"},
      {"2026-01-01T10:00:00+2", nullptr, "premature end of input"},
      {"2026-01-01T10:00:00Zx", nullptr, "trailing input"},
      {"2026-01-01T10:00:00Z 1", nullptr, "trailing input"},
      {"2026-01-01T10:00:00+02:00:00", nullptr, "trailing input"},
      {"2026-01-01X10:00:00Z", nullptr, "input contains invalid characters"},
      {"2026/01/01T10:00:00Z", nullptr, "input contains invalid characters"},
      {"2026-01-01T10:00:00.xZ", nullptr, "input contains invalid characters"},
      {"2026-01-01T10:00:00 GMT", nullptr, "input contains invalid characters"},
      {"not a date", nullptr, "input contains invalid characters"},
      {"2026-13-01T10:00:00Z", nullptr, "input is out of range"},
      {"2026-00-01T10:00:00Z", nullptr, "input is out of range"},
      {"2023-02-29T10:00:00Z", nullptr, "input is out of range"},
      {"1900-02-29T10:00:00Z", nullptr, "input is out of range"},
      {"2026-04-31T10:00:00Z", nullptr, "input is out of range"},
      {"2026-01-01T24:00:00Z", nullptr, "input is out of range"},
      {"2026-01-01T10:60:00Z", nullptr, "input is out of range"},
      {"2026-01-01T10:00:61Z", nullptr, "input is out of range"},
      {"2026-01-01T10:00:00+02:60", nullptr, "input is out of range"},
      {"2026-01-01T10:00:00+24:00", nullptr, "input is out of range"},
      {"+262143-01-01T00:00:00Z", nullptr, "input is out of range"},
      {"-262144-12-31T23:59:59Z", nullptr, "input is out of range"},
      {"+262142-12-31T23:30:00-01:00", nullptr, "input is out of range"},
      {"-262143-01-01T00:30:00+01:00", nullptr, "input is out of range"},
      {"+99999999999999999999999-01-01T00:00:00Z", nullptr, "input is out of range"},
  };
  for (const auto& c : cases) {
    auto t = DateTime::parse_rfc3339(c.text);
    // The instant is written only when the assertion fails, which means only when parsing wrongly
    // succeeded.
    ASSERT_FALSE(t.has_value()) << c.text << " read as " << t->to_rfc3339();
    EXPECT_EQ(t.error(), c.error) << c.text;
  }
}

TEST(DurationDebugText, PicksTheLargestWholeUnitAndTrimsTheFraction) {
  struct Case {
    Duration d;
    const char* text;
  };
  // The unit is the largest one the value reaches, and trailing zeros in the fraction are dropped:
  // 1 500 ms is 1.5s and 1 250 000 ns is 1.25ms. Seconds use the full 64-bit range.
  const Case cases[] = {
      {Duration::from_secs(30), "30s"},
      {Duration::from_millis(1500), "1.5s"},
      {Duration::from_millis(250), "250ms"},
      {Duration::from_nanos(1'250'000), "1.25ms"},
      {Duration::from_nanos(1'000), "1\u00b5s"},
      {Duration::from_nanos(1'500), "1.5\u00b5s"},
      {Duration::from_nanos(7), "7ns"},
      {Duration{}, "0ns"},
      {Duration{1, 1}, "1.000000001s"},
      {Duration{0, 1'000'001}, "1.000001ms"},
      {Duration{0, 999'999'999}, "999.999999ms"},
      {Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999},
       "18446744073709551615.999999999s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.debug_text(), c.text);
}

TEST(DurationFromSecsF64, RoundsToTheNearestNanosecond) {
  struct Case {
    double secs;
    std::optional<Duration> d;
  };
  // 0.9999999999 s rounds up into a whole second, and 1e-300 rounds down to zero. Negative values,
  // NaN, infinity and 2^64 are refused, while -0.0 counts as zero. 18446744073709549568 is the
  // largest double below 2^64 and converts exactly.
  const Case cases[] = {
      {0.0, Duration{}},
      {-0.0, Duration{}},
      {1.5, Duration{1, 500'000'000}},
      {1.0005, Duration{1, 500'000}},
      {0.1, Duration{0, 100'000'000}},
      {0.0004, Duration{0, 400'000}},
      {1e-9, Duration{0, 1}},
      {300.0, Duration{300, 0}},
      {0.9999999999, Duration{1, 0}},
      {1e-300, Duration{}},
      {-1.0, std::nullopt},
      {std::nan(""), std::nullopt},
      {INFINITY, std::nullopt},
      {18446744073709551616.0, std::nullopt},  // 2^64
      {18446744073709549568.0, Duration{18446744073709549568ull, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(Duration::from_secs_f64(c.secs), c.d) << c.secs;
}

TEST(DurationArithmetic, CheckedOpsRefuseOverflowAndNegativeResults) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // 1.6 s plus 0.5 s carries into the seconds; the same carry from u64-max seconds overflows.
  EXPECT_EQ(Duration({1, 600'000'000}).checked_add({0, 500'000'000}), Duration({2, 100'000'000}));
  EXPECT_FALSE(Duration({kMax, 600'000'000}).checked_add({0, 500'000'000}).has_value());
  EXPECT_FALSE(Duration({kMax, 0}).checked_add({1, 0}).has_value());
  EXPECT_EQ(Duration({2, 100'000'000}).checked_sub({0, 500'000'000}), Duration({1, 600'000'000}));
  // A result below zero is refused, while an exact zero is allowed.
  EXPECT_FALSE(Duration({1, 0}).checked_sub({1, 1}).has_value());
  EXPECT_EQ(Duration({1, 0}).checked_sub({1, 0}), Duration{});
}

}  // namespace
}  // namespace velmor::core
