#pragma once
// The two decimal texts of a single-precision float (the back-off
// multiplier). Both start from the shortest digits that read back as the same
// float; they differ in layout:
//  - the positional text, which the definition hash uses, never has an
//    exponent or a point on an integral value: "2", "1.5", "0.0000001", "-0",
//    "NaN", "inf", "-inf";
//  - the JSON text of a stored snapshot keeps ".0" on integral values and
//    switches to an exponent when the leading digit's decimal exponent is
//    below -6 or above 12: "2.0", "1e-7", "1.5e+13"; a non-finite value has no
//    JSON number and is written "null".
//
// Thread-safe: all functions may be called concurrently.

#include <string>

namespace velmor::core {

std::string float_positional_text(float value);
std::string float_json_text(float value);

}  // namespace velmor::core
