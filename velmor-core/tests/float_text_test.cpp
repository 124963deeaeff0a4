/*
 * Checks the two float32 text forms. float_positional_text writes the shortest digits that read
 * back as the same float, never an exponent, and words for NaN and infinities. float_json_text
 * adds ".0" to whole numbers. It switches to exponent form when the leading digit's exponent is
 * above 12 or below -6, and writes null for non-finite values.
 */
#include "velmor/core/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace velmor::core {
namespace {

// One value with its expected positional and JSON texts.
struct FloatCase {
  float value;
  const char* positional;
  const char* json;
};

// Expected digits were cross-checked against the shortest "%.*e" text that
// reads back as the same float32.
const FloatCase kCases[] = {
    {2.0f, "2", "2.0"},
    {1.0f, "1", "1.0"},
    {0.0f, "0", "0.0"},
    {-0.0f, "-0", "-0.0"},
    {1.5f, "1.5", "1.5"},
    {0.5f, "0.5", "0.5"},
    {-2.5f, "-2.5", "-2.5"},
    {0.1f, "0.1", "0.1"},
    {0.3f, "0.3", "0.3"},
    {1.0f / 3.0f, "0.33333334", "0.33333334"},
    {123456.789f, "123456.79", "123456.79"},
    {16777216.0f, "16777216", "16777216.0"},
    {1e10f, "10000000000", "10000000000.0"},
    // The JSON form keeps positional notation up to a leading-digit exponent
    // of 12 and down to -6.
    {1e12f, "1000000000000", "1000000000000.0"},
    {9.999999e12f, "9999999000000", "9999999000000.0"},
    {1e13f, "10000000000000", "1e+13"},
    {1.5e13f, "15000000000000", "1.5e+13"},
    {0.000001f, "0.000001", "0.000001"},
    {0.0000015f, "0.0000015", "0.0000015"},
    {1e-7f, "0.0000001", "1e-7"},
    {-1.25e-7f, "-0.000000125", "-1.25e-7"},
    {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000", "3.4028235e+38"},
    {std::numeric_limits<float>::min(), "0.000000000000000000000000000000000000011754944",
     "1.1754944e-38"},
    {std::numeric_limits<float>::denorm_min(),
     "0.000000000000000000000000000000000000000000001", "1e-45"},
};

// Both forms come from the same shortest digits: 1e13f is 10000000000000 positionally but 1e+13 in
// JSON, and 1e-7f gives 0.0000001 against 1e-7, with no exponent padding.
TEST(FloatTextTest, FiniteValuesInBothForms) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.positional);
    EXPECT_EQ(float_positional_text(c.value), c.positional);
    EXPECT_EQ(float_json_text(c.value), c.json);
  }
}

// strtof must give back the identical float, so the shortest digits still round-trip; 1/3 needs
// eight of them, 0.33333334.
TEST(FloatTextTest, PositionalTextReadsBackAsTheSameFloat) {
  for (const auto& c : kCases) {
    std::string text = float_positional_text(c.value);
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), c.value) << text;
  }
}

// A negated NaN still prints NaN with no sign, while infinities keep theirs; JSON has no such
// numbers, so all three become null.
TEST(FloatTextTest, NonFiniteValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(float_positional_text(nan), "NaN");
  EXPECT_EQ(float_positional_text(-nan), "NaN");
  EXPECT_EQ(float_positional_text(inf), "inf");
  EXPECT_EQ(float_positional_text(-inf), "-inf");
  EXPECT_EQ(float_json_text(nan), "null");
  EXPECT_EQ(float_json_text(inf), "null");
  EXPECT_EQ(float_json_text(-inf), "null");
}

}  // namespace
}  // namespace velmor::core
