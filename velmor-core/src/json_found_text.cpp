#include "json_found_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "velmor/core/debug_text.h"
#include "velmor/core/panic.h"

namespace velmor::core::json {
namespace {

// "<kind> `<text>`". Appended piece by piece: a chain of operator+ starting
// from a literal trips a false -Wrestrict in g++ 12's optimiser.
std::string found(std::string_view kind, std::string_view text) {
  std::string out(kind);
  out += " `";
  out += text;
  out.push_back('`');
  return out;
}

}  // namespace

std::string found_integer(std::uint64_t value) {
  return found("integer", std::to_string(value));
}
std::string found_integer(std::int64_t value) {
  return found("integer", std::to_string(value));
}

std::string found_float(double value) {
  std::string text;
  if (std::signbit(value)) text.push_back('-');
  double magnitude = std::fabs(value);
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text += "inf";
  } else if (magnitude == 0.0) {
    text += "0.0";
  } else {
    char buffer[64];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    if (ec != std::errc()) panic("float display: formatting failed");
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
      if (c != '.') digits.push_back(c);
    }
    int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    if (point >= length && point <= 16) {
      text += digits;
      text.append(static_cast<std::size_t>(point - length), '0');
      text += ".0";
    } else if (point > 0 && point <= 16) {
      text.append(digits, 0, static_cast<std::size_t>(point));
      text.push_back('.');
      text.append(digits, static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
      text += "0.";
      text.append(static_cast<std::size_t>(-point), '0');
      text += digits;
    } else {
      text.push_back(digits[0]);
      if (length > 1) {
        text.push_back('.');
        text.append(digits, 1);
      }
      text.push_back('e');
      text += std::to_string(exponent);
    }
  }
  return found("floating point", text);
}

std::string found_string(std::string_view utf8) {
  std::string out = "string ";
  out += debug_quoted(utf8);
  return out;
}

}  // namespace velmor::core::json
