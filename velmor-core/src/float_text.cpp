/*
 * Formats a float from its shortest round-trip digits, either positionally for display with NaN
 * and inf spelled out, or as JSON, where non-finite values become null and far exponents switch to
 * scientific form.
 */
#include "velmor/core/float_text.h"

#include <cmath>
#include <cstdlib>

#include "shortest_digits.h"

namespace velmor::core {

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
  // The exponent is that of the first digit, so digits "15" with exponent -7 give "1.5e-7", and
  // 1e13 gives "1e+13".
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
