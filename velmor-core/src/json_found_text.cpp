#include "json_found_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "velmor/core/panic.h"

namespace velmor::core::json {
namespace {

struct Range {
  std::uint32_t first, last;
};

// Characters written as \u{...} in the display of a string: control, format,
// separator (other than the space), private-use and unassigned characters,
// and characters that extend the grapheme before them. The common ranges are
// listed; rare scripts' combining marks are shown as they are.
constexpr Range kEscaped[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},    {0x00AD, 0x00AD},   {0x0300, 0x036F},
    {0x0483, 0x0489},   {0x0591, 0x05BD},    {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5},   {0x05C7, 0x05C7},    {0x0600, 0x0605},   {0x0610, 0x061A},
    {0x061C, 0x061C},   {0x064B, 0x065F},    {0x0670, 0x0670},   {0x06D6, 0x06DD},
    {0x06DF, 0x06E4},   {0x06E7, 0x06E8},    {0x06EA, 0x06ED},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},    {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},    {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},    {0x20D0, 0x20F0},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF},   {0xFF9E, 0xFF9F},    {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x40000, 0xDFFFF}, {0xE0000, 0x10FFFF},
};

bool shown_escaped(std::uint32_t c) {
  if ((c & 0xFFFE) == 0xFFFE) return true;  // the noncharacters of every plane
  for (const auto& r : kEscaped) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

// Decodes one code point of valid UTF-8 at s[i], advancing i.
std::uint32_t decode(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k]));
  };
  std::uint32_t c = b(i);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  switch (len) {
    case 1:
      break;
    case 2:
      c = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
      break;
    case 3:
      c = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
      break;
    default:
      c = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
          (b(i + 3) & 0x3F);
  }
  i += len;
  return c;
}

}  // namespace

std::string found_integer(std::uint64_t value) {
  return "integer `" + std::to_string(value) + "`";
}
std::string found_integer(std::int64_t value) {
  return "integer `" + std::to_string(value) + "`";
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
      text += "e" + std::to_string(exponent);
    }
  }
  return "floating point `" + text + "`";
}

std::string found_string(std::string_view utf8) {
  std::string out = "string \"";
  std::size_t i = 0;
  while (i < utf8.size()) {
    std::size_t start = i;
    std::uint32_t c = decode(utf8, i);
    switch (c) {
      case 0:
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (shown_escaped(c)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out.append(utf8.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace velmor::core::json
