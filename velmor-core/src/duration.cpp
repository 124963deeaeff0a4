#include "velmor/core/duration.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace velmor::core {
namespace {

constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

// whole, then "." and rest (zero-filled to width digits) with trailing zeros
// dropped when rest is not zero, then the unit.
std::string with_fraction(std::uint64_t whole, std::uint32_t rest, int width,
                          std::string_view unit) {
  std::string out = std::to_string(whole);
  if (rest != 0) {
    std::string digits = std::to_string(rest);
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += unit;
  return out;
}

}  // namespace

std::optional<Duration> Duration::from_secs_f64(double seconds) {
  if (std::isnan(seconds) || seconds < 0 || std::isinf(seconds)) return std::nullopt;
  if (seconds == 0) return Duration{};

  // The value is mantissa * 2^exponent exactly; the nanosecond count is
  // computed exactly in 128 bits and rounded to nearest, ties to even.
  auto bits = std::bit_cast<std::uint64_t>(seconds);
  int biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int exponent;
  if (biased == 0) {
    exponent = -1074;  // subnormal
  } else {
    mantissa |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }

  using u128 = unsigned __int128;
  u128 scaled = static_cast<u128>(mantissa) * kNanosPerSec;  // < 2^83
  u128 nanos;
  if (exponent >= 0) {
    // 2^64 seconds is 2^64 * 1e9 nanoseconds < 2^94; anything at or past
    // 2^64 seconds is refused below, so cap the shift well before overflow.
    if (exponent > 40) return std::nullopt;
    nanos = scaled << exponent;
  } else {
    int shift = -exponent;
    if (shift >= 100) {
      nanos = 0;  // below half a nanosecond
    } else {
      u128 q = scaled >> shift;
      u128 rem = scaled - (q << shift);
      u128 half = u128{1} << (shift - 1);
      if (rem > half || (rem == half && (q & 1) != 0)) ++q;
      nanos = q;
    }
  }
  u128 secs = nanos / kNanosPerSec;
  if (secs > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return Duration{static_cast<std::uint64_t>(secs),
                  static_cast<std::uint32_t>(nanos % kNanosPerSec)};
}

std::optional<Duration> Duration::checked_add(Duration other) const {
  std::uint64_t s;
  if (__builtin_add_overflow(secs, other.secs, &s)) return std::nullopt;
  std::uint32_t n = nanos + other.nanos;
  if (n >= kNanosPerSec) {
    n -= kNanosPerSec;
    if (__builtin_add_overflow(s, std::uint64_t{1}, &s)) return std::nullopt;
  }
  return Duration{s, n};
}

std::optional<Duration> Duration::checked_sub(Duration other) const {
  if (*this < other) return std::nullopt;
  std::uint64_t s = secs - other.secs;
  std::uint32_t n;
  if (nanos >= other.nanos) {
    n = nanos - other.nanos;
  } else {
    n = nanos + kNanosPerSec - other.nanos;
    --s;
  }
  return Duration{s, n};
}

std::string Duration::debug_text() const {
  if (secs > 0) return with_fraction(secs, nanos, 9, "s");
  if (nanos >= 1'000'000) return with_fraction(nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
  if (nanos >= 1'000) return with_fraction(nanos / 1'000, nanos % 1'000, 3, "\u00b5s");
  return with_fraction(nanos, 0, 0, "ns");
}

}  // namespace velmor::core
