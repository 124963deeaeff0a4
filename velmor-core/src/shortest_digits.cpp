/*
 * Produces the shortest decimal digits that read back as the same float or double, and writes them
 * positionally. shortest_digits_of asks std::to_chars for its shortest scientific form, keeps the
 * mantissa without its decimal point, and parses the exponent after 'e'. append_positional then
 * places the decimal point from that exponent. A formatting or parsing failure panics.
 */
#include "shortest_digits.h"

#include <charconv>
#include <system_error>

#include "velmor/core/panic.h"

namespace velmor::core {
namespace {

// std::to_chars' shortest scientific form, taken apart.
template <class Float>
ShortestDigits shortest_digits_of(Float magnitude) {
  // 64 bytes are more than the longest scientific text of a double.
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  if (ec != std::errc()) panic("float text: formatting failed");
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  auto e = text.find('e');
  if (e == std::string_view::npos) panic("float text: no exponent in scientific form");

  ShortestDigits out;
  // "1.25e-03" gives digits "125" and exponent -3.
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  auto exponent_text = text.substr(e + 1);
  // std::from_chars accepts a leading '-' but not '+', so "e+05" loses its plus before parsing.
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  auto [ptr, parse_ec] = std::from_chars(exponent_text.data(),
                                         exponent_text.data() + exponent_text.size(), out.exponent);
  if (parse_ec != std::errc() || ptr != exponent_text.data() + exponent_text.size()) {
    panic("float text: unreadable exponent");
  }
  return out;
}

}  // namespace

ShortestDigits shortest_digits(float magnitude) {
  return shortest_digits_of(magnitude);
}
ShortestDigits shortest_digits(double magnitude) {
  return shortest_digits_of(magnitude);
}

void append_positional(std::string& out, const ShortestDigits& d,
                       std::string_view integral_suffix) {
  const int length = static_cast<int>(d.digits.size());
  const int point = d.exponent + 1;  // digits before the decimal point
  // Digits "12" with exponent 3 give point 4, at least the length 2, so the output is "1200" plus
  // the suffix.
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

}  // namespace velmor::core
