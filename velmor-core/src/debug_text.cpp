#include "velmor/core/debug_text.h"

#include <cstdint>
#include <cstdio>

namespace velmor::core {
namespace {

struct Range {
  std::uint32_t first, last;
};

// Characters shown as \u{...}: control, format, separator (other than the
// space), private-use and unassigned characters, and characters that extend
// the grapheme before them (shown alone they would merge into the quote).
// The common ranges are listed; rare scripts' combining marks pass as they
// are.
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

// Decodes the code point at s[i] and advances i past it. A truncated
// sequence (ruled out by the caller) counts as one replacement character.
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

std::string debug_quoted(std::string_view utf8) {
  std::string out = "\"";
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

std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + debug_quoted(*text) + ")";
}

}  // namespace velmor::core
