#include "json_found_text.h"

#include <cmath>
#include <string>

#include "shortest_digits.h"
#include "velmor/core/debug_text.h"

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
  if (std::isnan(value)) {
    text = "NaN";
  } else {
    if (std::signbit(value)) text.push_back('-');
    if (std::isinf(value)) {
      text += "inf";
    } else {
      ShortestDigits d = shortest_digits(std::fabs(value));
      const int point = d.exponent + 1;  // digits before the decimal point
      if (point > -5 && point <= 16) {
        append_positional(text, d, ".0");
      } else {
        text.push_back(d.digits.front());
        if (d.digits.size() > 1) {
          text.push_back('.');
          text.append(d.digits, 1);
        }
        text.push_back('e');
        text += std::to_string(d.exponent);
      }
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
