#include "velmor/core/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "velmor/core/panic.h"

namespace velmor::core {
namespace {

// The shortest round-trip digits of a finite, non-negative float and the
// decimal exponent of the first digit: value = d.ddd × 10^exponent.
struct ShortestDigits {
  std::string digits;  // no leading zeros, except the single "0" of zero
  int exponent = 0;
};

ShortestDigits shortest_digits(float magnitude) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude,
                                 std::chars_format::scientific);
  if (ec != std::errc()) panic("float text: formatting failed");
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  auto e = text.find('e');
  if (e == std::string_view::npos) panic("float text: no exponent in scientific form");

  ShortestDigits out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  auto exponent_text = text.substr(e + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  auto [ptr, parse_ec] = std::from_chars(exponent_text.data(),
                                         exponent_text.data() + exponent_text.size(), out.exponent);
  if (parse_ec != std::errc() || ptr != exponent_text.data() + exponent_text.size()) {
    panic("float text: unreadable exponent");
  }
  return out;
}

// Appends the digits in positional notation. An integral value gets no
// point; `integral_suffix` (".0" or nothing) is appended after it.
void append_positional(std::string& out, const ShortestDigits& d, std::string_view integral_suffix) {
  const int length = static_cast<int>(d.digits.size());
  const int point = d.exponent + 1;  // digits before the decimal point
  if (point >= length) {
    out += d.digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += integral_suffix;
  } else if (point > 0) {
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  }
}

}  // namespace

std::string float_positional_text(float value) {
  if (std::isnan(value)) return "NaN";
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  if (std::isinf(value)) return out + "inf";
  append_positional(out, shortest_digits(std::fabs(value)), "");
  return out;
}

std::string float_json_text(float value) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  ShortestDigits d = shortest_digits(std::fabs(value));
  if (d.exponent < -6 || d.exponent > 12) {
    out.push_back(d.digits.front());
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out.push_back(d.exponent < 0 ? '-' : '+');
    out += std::to_string(std::abs(d.exponent));
  } else {
    append_positional(out, d, ".0");
  }
  return out;
}

}  // namespace velmor::core
