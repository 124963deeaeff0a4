#pragma once
// The shortest decimal digits that read back as the same binary float, and
// their positional layout. The float texts (float_text.h) and the snapshot
// reader's display of a refused number both start from these; they differ
// only in where they switch to an exponent and how they write it.
//
// Thread-safe: all functions may be called concurrently.

#include <string>
#include <string_view>

namespace velmor::core {

// value = d.ddd × 10^exponent, with d.ddd the digits below.
struct ShortestDigits {
  std::string digits;  // no leading zeros, except the single "0" of zero
  int exponent = 0;    // decimal exponent of the first digit
};

// Requires: `magnitude` is finite and not negative.
ShortestDigits shortest_digits(float magnitude);
ShortestDigits shortest_digits(double magnitude);

// Appends the digits in positional notation: "1.5", "0.0001", "1200" +
// `integral_suffix` (".0" or nothing) when the value is integral.
void append_positional(std::string& out, const ShortestDigits& d, std::string_view integral_suffix);

}  // namespace velmor::core
