/*
 * Reads typed values from JSON text held in input_, moving the cursor index_ forward and reporting
 * each refusal as a ReadError with the shared wording. The read_* methods skip whitespace, inspect
 * the next byte and hand off to the syntax pieces: string bodies and escapes, numbers that stay
 * exact as 64-bit integers or else become doubles, identifiers, and object and array punctuation.
 * ObjectAccess and ArrayAccess step through the members of one container and leave its closing
 * bracket for end_object or end_array. remaining_depth_ is the nesting budget: enter_nested spends
 * it, and skip_value checks it against its own stack of open brackets.
 */
#include "json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "json_found_text.h"

namespace velmor::core::json {
namespace {

// Widened to 64 bits so they can be passed as the max of read_unsigned.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// Whether acc * 10 + digit would exceed max.
template <class T>
bool would_overflow(T acc, T digit, T max) {
  // Compares against max / 10 and max % 10 so the test itself never overflows. For the u64 limit
  // these are 1844674407370955161 and 5, so an acc of 1844674407370955161 followed by the digit 6
  // overflows.
  return acc >= max / 10 && (acc > max / 10 || digit > max % 10);
}

// Powers of ten 1e0 to 1e308, each the double nearest to the exact power.
const std::array<double, 309>& powers_of_ten() {
  // Built once, on first use, by letting from_chars round each "1eK" text to the nearest double.
  // 1e308 is the largest power of ten that is finite as a double, which is why the table has 309
  // entries.
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (std::size_t k = 0; k < t.size(); ++k) {
      std::string text = "1e" + std::to_string(k);
      std::from_chars(text.data(), text.data() + text.size(), t[k]);
    }
    return t;
  }();
  return table;
}

// Returns -1 for any byte that is not a hex digit, so the caller can tell failure apart from a
// digit value.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// UTF-8 encoding generalised to surrogate code points, which a byte buffer
// given as a string may hold.
void push_code_point(std::uint32_t n, std::string& out) {
  // The branches pick a length of 1 to 4 bytes. For U+1F600 the bytes are F0 9F 98 80.
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else if (n < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (n >> 6)));
    out.push_back(static_cast<char>(0x80 | (n & 0x3F)));
  } else if (n < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (n >> 12)));
    out.push_back(static_cast<char>(0x80 | ((n >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (n & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (n >> 18)));
    out.push_back(static_cast<char>(0x80 | ((n >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((n >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (n & 0x3F)));
  }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  // Checks that the byte at at exists and falls in [lo, hi]. The default range 80..BF accepts any
  // continuation byte.
  auto cont = [&](std::size_t at, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (at >= s.size()) return false;
    auto c = static_cast<unsigned char>(s[at]);
    return c >= lo && c <= hi;
  };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // After E0 a second byte of at least A0 rules out overlong forms. After ED a second byte of
      // at most 9F rules out the surrogates D800..DFFF.
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
      unsigned char hi = c == 0xED ? 0x9F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      // After F0 a second byte of at least 90 rules out overlong forms. After F4 a second byte of
      // at most 8F caps the value at U+10FFFF, and leads F5 and above fall to the final else.
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
      unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
      if (!cont(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// An unpositioned error shows its bare message, with no location added.
std::string ReadError::display() const {
  if (!positioned) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// --- Cursor and failures ----------------------------------------------------

std::optional<unsigned char> JsonReader::skip_whitespace() {
  // Returns the first non-whitespace byte without consuming it, or nullopt at the end of input.
  // Only space, LF, tab and CR count as whitespace, as in JSON.
  while (auto c = peek()) {
    if (*c != ' ' && *c != '\n' && *c != '\t' && *c != '\r') return c;
    eat();
  }
  return std::nullopt;
}

ReadError JsonReader::error_at(std::size_t index, std::string_view message) const {
  auto before = input_.substr(0, index);
  auto newline = before.rfind('\n');
  std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  auto lines =
      static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return ReadError{std::string(message), true, 1 + lines, index - line_start};
}

// Keeps a position already set. Otherwise it places the error at the current cursor.
ReadError JsonReader::fix_position(ReadError e) const {
  if (e.positioned) return e;
  return error_at(index_, e.message);
}

// Describes the value that stands where a different type was expected. Scalars are consumed so
// they can be quoted in the message: a string, number or literal is parsed in full, and a syntax
// error found while doing so wins over the type error. Brackets are not consumed, and a byte that
// starts no value yields "expected value".
std::unexpected<ReadError> JsonReader::invalid_type_here(std::string_view expected) {
  std::string found;
  switch (peek_or_null()) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return std::unexpected(std::move(r.error()));
      found = messages::kFoundNull;
      break;
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return std::unexpected(std::move(r.error()));
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return std::unexpected(std::move(r.error()));
      found = "boolean `false`";
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      auto n = parse_any_number();
      if (!n) return std::unexpected(std::move(n.error()));
      switch (n->kind) {
        case Number::Kind::Unsigned:
          found = found_integer(n->u);
          break;
        case Number::Kind::Negative:
          found = found_integer(n->i);
          break;
        case Number::Kind::Float:
          found = found_float(n->f);
          break;
      }
      break;
    }
    case '"': {
      eat();
      auto s = parse_string_body(true);
      if (!s) return std::unexpected(std::move(s.error()));
      found = found_string(*s);
      break;
    }
    case '[':
      found = messages::kFoundSequence;
      break;
    case '{':
      found = messages::kFoundMap;
      break;
    default:
      return peek_error(messages::kExpectedValue);
  }
  return fixed(ReadError{messages::invalid_type(found, expected)});
}

// Used when a variant name stands alone where the variant's fields were required.
std::unexpected<ReadError> JsonReader::unit_variant_error() {
  return value_error(
      messages::invalid_type(messages::kFoundUnitVariant, messages::kExpectedStructVariant));
}

// The counter is decremented before the test, so a budget of R allows R - 1 nested containers.
Read<void> JsonReader::enter_nested() {
  if (--remaining_depth_ == 0) return peek_error(messages::kRecursionLimitExceeded);
  return {};
}

// --- Syntax pieces ------------------------------------------------------------

Read<void> JsonReader::parse_ident(std::string_view rest) {
  // Runs after the first letter has been consumed. "nul" at the end of input gives "EOF while
  // parsing a value", while "nulx" gives "expected ident".
  for (char expected : rest) {
    auto c = next_char();
    if (!c) return error(messages::kEofValue);
    if (*c != static_cast<unsigned char>(expected)) return error(messages::kExpectedIdent);
  }
  return {};
}

Read<void> JsonReader::parse_colon() {
  auto c = skip_whitespace();
  if (!c) return peek_error(messages::kEofObject);
  if (*c != ':') return peek_error(messages::kExpectedColon);
  eat();
  return {};
}

// Meant for use after next_key has reported no more keys. A comma here is refused as a trailing
// comma, and any other byte as trailing characters.
Read<void> JsonReader::end_object() {
  auto c = skip_whitespace();
  if (!c) return peek_error(messages::kEofObject);
  if (*c == '}') {
    eat();
    return {};
  }
  if (*c == ',') return peek_error(messages::kTrailingComma);
  return peek_error(messages::kTrailingCharacters);
}

// A comma is consumed so that a following ']' can be refused as a trailing comma at its own
// position. After anything else, the error is trailing characters.
Read<void> JsonReader::end_array() {
  auto c = skip_whitespace();
  if (!c) return peek_error(messages::kEofList);
  if (*c == ']') {
    eat();
    return {};
  }
  if (*c == ',') {
    eat();
    if (skip_whitespace() == ']') return peek_error(messages::kTrailingComma);
  }
  return peek_error(messages::kTrailingCharacters);
}

// Succeeds only if nothing but whitespace remains after the document.
Read<void> JsonReader::end() {
  if (skip_whitespace()) return peek_error(messages::kTrailingCharacters);
  return {};
}

// Returns an empty optional at '}' without consuming it. Each key after the first must be preceded
// by a comma. A leading comma on the first key falls to the first_ branch and is refused as "key
// must be a string", while a comma directly before '}' is refused as a trailing comma. The colon
// and value are left for the caller.
Read<std::optional<std::string>> JsonReader::ObjectAccess::next_key() {
  auto c = r_.skip_whitespace();
  if (!c) return r_.peek_error(messages::kEofObject);
  if (*c == '}') return std::optional<std::string>();
  if (*c == ',' && !first_) {
    r_.eat();
    c = r_.skip_whitespace();
  } else if (first_) {
    first_ = false;
  } else {
    return r_.peek_error(messages::kExpectedObjectCommaOrEnd);
  }
  if (!c) return r_.peek_error(messages::kEofValue);
  if (*c == '}') return r_.peek_error(messages::kTrailingComma);
  if (*c != '"') return r_.peek_error(messages::kKeyMustBeAString);
  r_.eat();
  auto key = r_.parse_string_body(true);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::optional<std::string>(std::move(*key));
}

// Returns false at ']' without consuming it, and true when positioned at the next element. The
// comma rules match next_key.
Read<bool> JsonReader::ArrayAccess::next_element() {
  auto c = r_.skip_whitespace();
  if (!c) return r_.peek_error(messages::kEofList);
  if (*c == ']') return false;
  if (*c == ',' && !first_) {
    r_.eat();
    c = r_.skip_whitespace();
  } else if (first_) {
    first_ = false;
  } else {
    return r_.peek_error(messages::kExpectedListCommaOrEnd);
  }
  if (!c) return r_.peek_error(messages::kEofValue);
  if (*c == ']') return r_.peek_error(messages::kTrailingComma);
  return true;
}

// --- Strings ------------------------------------------------------------------

Read<std::string> JsonReader::parse_string_body(bool validate) {
  // Plain runs are copied in one append each time the scan stops. Escapes are decoded into out,
  // and start then moves past them. With validate false, control bytes and invalid UTF-8 pass
  // through unchanged; read_bytes relies on this.
  std::string out;
  std::size_t start = index_;
  while (true) {
    while (index_ < input_.size()) {
      auto c = static_cast<unsigned char>(input_[index_]);
      if (c == '"' || c == '\\' || (validate && c < 0x20)) break;
      ++index_;
    }
    // An unterminated string, including one that ends right after a backslash run, is refused as
    // EOF.
    if (index_ == input_.size()) return error(messages::kEofString);
    auto c = static_cast<unsigned char>(input_[index_]);
    if (c == '"') {
      out.append(input_.substr(start, index_ - start));
      ++index_;
      // Validation runs on the decoded text, so escaped code points are checked along with the
      // literal bytes.
      if (validate && !valid_utf8(out)) return error(messages::kInvalidUnicodeCodePoint);
      return out;
    }
    if (c == '\\') {
      out.append(input_.substr(start, index_ - start));
      ++index_;
      if (auto e = parse_escape(validate, out); !e) return std::unexpected(std::move(e.error()));
      start = index_;
      continue;
    }
    // The cursor steps past the control byte before the error is raised.
    ++index_;
    return error(messages::kControlCharacter);
  }
}

Read<void> JsonReader::parse_escape(bool validate, std::string& out) {
  auto c = next_char();
  if (!c) return error(messages::kEofString);
  switch (*c) {
    case '"':
      out.push_back('"');
      break;
    case '\\':
      out.push_back('\\');
      break;
    case '/':
      out.push_back('/');
      break;
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'u':
      return parse_unicode_escape(validate, out);
    default:
      return error(messages::kInvalidEscape);
  }
  return {};
}

// A \u escape after its "u". Text needs surrogates in pairs; a byte buffer
// keeps a lone one as its three-byte form.
Read<void> JsonReader::parse_unicode_escape(bool validate, std::string& out) {
  auto first = decode_hex_escape();
  if (!first) return std::unexpected(std::move(first.error()));
  std::uint32_t n = *first;
  // A trailing surrogate that arrives first is refused when validating. Otherwise it is kept as
  // its three-byte form.
  if (validate && n >= 0xDC00 && n <= 0xDFFF) return error(messages::kLoneLeadingSurrogate);
  while (true) {
    if (n < 0xD800 || n > 0xDBFF) {
      push_code_point(n, out);
      return {};
    }
    std::uint32_t leading = n;
    auto c = peek();
    if (!c) return error(messages::kEofString);
    if (*c != '\\') {
      if (validate) {
        eat();
        return error(messages::kUnexpectedEndOfHexEscape);
      }
      push_code_point(leading, out);
      return {};
    }
    eat();
    c = peek();
    if (!c) return error(messages::kEofString);
    if (*c != 'u') {
      if (validate) {
        eat();
        return error(messages::kUnexpectedEndOfHexEscape);
      }
      push_code_point(leading, out);
      // The backslash began another escape; it is not a \u one, so this
      // does not recurse further.
      return parse_escape(validate, out);
    }
    eat();
    auto second = decode_hex_escape();
    if (!second) return std::unexpected(std::move(second.error()));
    std::uint32_t trailing = *second;
    // Without validation, an unpaired leading surrogate is written out and the second unit is
    // handled on its own in the next pass. That unit may itself be a leading surrogate that looks
    // for a partner.
    if (trailing < 0xDC00 || trailing > 0xDFFF) {
      if (validate) return error(messages::kLoneLeadingSurrogate);
      push_code_point(leading, out);
      n = trailing;
      continue;
    }
    push_code_point((((leading - 0xD800) << 10) | (trailing - 0xDC00)) + 0x10000, out);
    return {};
  }
}

Read<std::uint16_t> JsonReader::decode_hex_escape() {
  // When fewer than four bytes remain, the cursor jumps to the end so the EOF error is placed
  // there.
  if (input_.size() - index_ < 4) {
    index_ = input_.size();
    return error(messages::kEofString);
  }
  int value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(static_cast<unsigned char>(input_[index_ + k]));
    if (v < 0) ok = false;
    // Keeps accumulating after a bad digit so that all four bytes are consumed. The error is then
    // raised after them.
    value = value * 16 + std::max(v, 0);
  }
  index_ += 4;
  if (!ok) return error(messages::kInvalidEscape);
  return static_cast<std::uint16_t>(value);
}

// Checks the same syntax as parse_string_body with validation but builds no text. UTF-8 and
// surrogate pairing are not checked here.
Read<void> JsonReader::ignore_string_body() {
  while (true) {
    while (index_ < input_.size()) {
      auto c = static_cast<unsigned char>(input_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == input_.size()) return error(messages::kEofString);
    auto c = static_cast<unsigned char>(input_[index_]);
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c == '\\') {
      ++index_;
      if (auto e = ignore_escape(); !e) return e;
      continue;
    }
    return error(messages::kControlCharacter);
  }
}

Read<void> JsonReader::ignore_escape() {
  auto c = next_char();
  if (!c) return error(messages::kEofString);
  switch (*c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return {};
    case 'u':
      // Only requires four hex digits. The code unit itself is ignored.
      if (auto h = decode_hex_escape(); !h) return std::unexpected(std::move(h.error()));
      return {};
    default:
      return error(messages::kInvalidEscape);
  }
}

// --- Numbers --------------------------------------------------------------
//
// Integers stay exact while they fit 64 bits; anything else becomes a double
// computed from the decimal significand and exponent as the other readers of
// the document compute it, digit for digit, so the same text yields the same
// value (and the same out-of-range refusal) on either side.

Read<JsonReader::Number> JsonReader::parse_any_number() {
  // A minus sign only chooses the sign. The magnitude is parsed as a non-negative number.
  if (peek_or_null() == '-') {
    eat();
    return parse_integer(false);
  }
  return parse_integer(true);
}

Read<JsonReader::Number> JsonReader::parse_integer(bool positive) {
  auto c = next_char();
  if (!c) return error(messages::kEofValue);
  if (*c == '0') {
    // A leading zero may not be followed by another digit, so "01" is refused.
    if (is_digit(peek_or_null())) return peek_error(messages::kInvalidNumber);
    return parse_number(positive, 0);
  }
  if (!is_digit(*c)) return error(messages::kInvalidNumber);
  std::uint64_t significand = *c - '0';
  while (is_digit(peek_or_null())) {
    std::uint64_t digit = peek_or_null() - '0';
    // From here the text is longer than 64 bits can hold. For 18446744073709551616 the first 19
    // digits give 1844674407370955161, the next digit 6 overflows, and parse_long_integer counts
    // it as exponent 1.
    if (would_overflow(significand, digit, kU64Max)) {
      auto f = parse_long_integer(positive, significand);
      if (!f) return std::unexpected(std::move(f.error()));
      return Number{Number::Kind::Float, 0, 0, *f};
    }
    eat();
    significand = significand * 10 + digit;
  }
  return parse_number(positive, significand);
}

Read<JsonReader::Number> JsonReader::parse_number(bool positive, std::uint64_t significand) {
  Read<double> f;
  switch (peek_or_null()) {
    case '.':
      f = parse_decimal(positive, significand, 0);
      break;
    case 'e':
    case 'E':
      f = parse_exponent(positive, significand, 0);
      break;
    default:
      // Non-negative integers that fit 64 bits stay exact as Unsigned.
      if (positive) return Number{Number::Kind::Unsigned, significand, 0, 0.0};
      {
        // -0 and values below the signed range become doubles.
        auto negated = static_cast<std::int64_t>(0 - significand);
        // 0 - significand wraps modulo 2^64. For 2^63 the cast gives INT64_MIN, which is kept as
        // Negative. For 2^63 + 1 it gives 2^63 - 1, which is not negative, so the value becomes a
        // double. For "-0" it gives 0, so the value becomes -0.0.
        if (negated >= 0)
          return Number{Number::Kind::Float, 0, 0, -static_cast<double>(significand)};
        return Number{Number::Kind::Negative, 0, negated, 0.0};
      }
  }
  if (!f) return std::unexpected(std::move(f.error()));
  return Number{Number::Kind::Float, 0, 0, *f};
}

Read<double> JsonReader::parse_long_integer(bool positive, std::uint64_t significand) {
  // Digits beyond 64 bits only scale the value.
  std::int32_t exponent = 0;
  while (true) {
    switch (peek_or_null()) {
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        eat();
        // Each dropped integer digit multiplies the value by ten. The count saturates rather than
        // overflowing.
        if (exponent < std::numeric_limits<std::int32_t>::max()) ++exponent;
        break;
      case '.':
        return parse_decimal(positive, significand, exponent);
      case 'e':
      case 'E':
        return parse_exponent(positive, significand, exponent);
      default:
        return f64_from_parts(positive, significand, exponent);
    }
  }
}

Read<double> JsonReader::parse_decimal(bool positive, std::uint64_t significand,
                                       std::int32_t exponent_before_point) {
  eat();  // '.'
  std::int32_t exponent_after_point = 0;
  while (is_digit(peek_or_null())) {
    std::uint64_t digit = peek_or_null() - '0';
    if (would_overflow(significand, digit, kU64Max)) {
      return parse_decimal_overflow(positive, significand,
                                    exponent_before_point + exponent_after_point);
    }
    eat();
    significand = significand * 10 + digit;
    // The floor keeps exponent_after_point from reaching INT32_MIN.
    if (exponent_after_point > std::numeric_limits<std::int32_t>::min() + 1) --exponent_after_point;
  }
  // An unchanged exponent means no digit followed the point. "1." is refused as an invalid number,
  // or as EOF at the end of input.
  if (exponent_after_point == 0) {
    if (peek()) return peek_error(messages::kInvalidNumber);
    return peek_error(messages::kEofValue);
  }
  auto exponent = exponent_before_point + exponent_after_point;
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    return parse_exponent(positive, significand, exponent);
  }
  return f64_from_parts(positive, significand, exponent);
}

Read<double> JsonReader::parse_decimal_overflow(bool positive, std::uint64_t significand,
                                                std::int32_t exponent) {
  while (is_digit(peek_or_null())) eat();
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    return parse_exponent(positive, significand, exponent);
  }
  return f64_from_parts(positive, significand, exponent);
}

Read<double> JsonReader::parse_exponent(bool positive, std::uint64_t significand,
                                        std::int32_t starting_exponent) {
  eat();  // 'e' or 'E'
  bool positive_exponent = true;
  if (peek_or_null() == '+') {
    eat();
  } else if (peek_or_null() == '-') {
    eat();
    positive_exponent = false;
  }
  auto c = next_char();
  if (!c) return error(messages::kEofValue);
  if (!is_digit(*c)) return error(messages::kInvalidNumber);
  std::int32_t exponent = *c - '0';
  while (is_digit(peek_or_null())) {
    eat();
    std::int32_t digit = input_[index_ - 1] - '0';
    // An exponent beyond INT32_MAX is not accumulated. A positive one with a non-zero significand
    // is out of range; every other case reads as zero with the number's sign.
    if (would_overflow<std::int32_t>(exponent, digit, std::numeric_limits<std::int32_t>::max())) {
      // An exponent this large makes the value infinite or zero.
      if (significand != 0 && positive_exponent) return error(messages::kNumberOutOfRange);
      while (is_digit(peek_or_null())) eat();
      return positive ? 0.0 : -0.0;
    }
    exponent = exponent * 10 + digit;
  }
  // Summed in 64 bits and then clamped, so starting_exponent plus the parsed exponent cannot
  // overflow.
  std::int64_t total = positive_exponent ? std::int64_t{starting_exponent} + exponent
                                         : std::int64_t{starting_exponent} - exponent;
  total = std::clamp<std::int64_t>(total, std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max());
  return f64_from_parts(positive, significand, static_cast<std::int32_t>(total));
}

Read<double> JsonReader::f64_from_parts(bool positive, std::uint64_t significand,
                                        std::int32_t exponent) {
  const auto& pow10 = powers_of_ten();
  auto f = static_cast<double>(significand);
  std::int64_t e = exponent;
  while (true) {
    // Uses one table step when |e| is at most 308. For e = -320 and significand 5, the loop
    // divides by 1e308 once to reach e = -12, then divides by 1e12, giving 5e-320.
    auto magnitude = static_cast<std::uint64_t>(e < 0 ? -e : e);
    if (magnitude < pow10.size()) {
      if (e >= 0) {
        f *= pow10[magnitude];
        // Only growth to infinity is refused. Underflow quietly becomes zero or a subnormal.
        if (std::isinf(f)) return error(messages::kNumberOutOfRange);
      } else {
        f /= pow10[magnitude];
      }
      break;
    }
    // A zero significand stays zero whatever the exponent, so 0e400 is accepted.
    if (f == 0.0) break;
    if (e >= 0) return error(messages::kNumberOutOfRange);
    f /= 1e308;
    e += 308;
  }
  return positive ? f : -f;
}

// Checks number syntax without computing a value, so skipped numbers never raise "number out of
// range". A leading '-' is consumed by the caller first.
Read<void> JsonReader::ignore_integer() {
  auto c = peek();
  if (c) eat();
  if (c == '0') {
    if (is_digit(peek_or_null())) return peek_error(messages::kInvalidNumber);
  } else if (c && is_digit(*c)) {
    while (is_digit(peek_or_null())) eat();
  } else {
    return error(messages::kInvalidNumber);
  }
  if (peek_or_null() == '.') return ignore_decimal();
  if (peek_or_null() == 'e' || peek_or_null() == 'E') return ignore_exponent();
  return {};
}

Read<void> JsonReader::ignore_decimal() {
  eat();  // '.'
  bool any_digit = false;
  while (is_digit(peek_or_null())) {
    eat();
    any_digit = true;
  }
  // As in parse_decimal, a point needs at least one digit after it.
  if (!any_digit) return peek_error(messages::kInvalidNumber);
  if (peek_or_null() == 'e' || peek_or_null() == 'E') return ignore_exponent();
  return {};
}

Read<void> JsonReader::ignore_exponent() {
  eat();  // 'e' or 'E'
  if (peek_or_null() == '+' || peek_or_null() == '-') eat();
  auto c = peek();
  if (c) eat();
  if (!c || !is_digit(*c)) return error(messages::kInvalidNumber);
  while (is_digit(peek_or_null())) eat();
  return {};
}

// --- Single values ----------------------------------------------------------

Read<bool> JsonReader::read_null() {
  // Returns false without consuming the byte when it is not 'n'. Leading whitespace is consumed
  // either way.
  if (skip_whitespace() != 'n') return false;
  eat();
  if (auto r = parse_ident("ull"); !r) return std::unexpected(std::move(r.error()));
  return true;
}

Read<void> JsonReader::read_unit() {
  auto c = skip_whitespace();
  if (!c) return peek_error(messages::kEofValue);
  // Any other value is consumed and reported as an invalid type with "unit" expected.
  if (*c != 'n') return invalid_type_here(messages::kExpectedUnit);
  eat();
  return parse_ident("ull");
}

Read<std::string> JsonReader::read_string() {
  return read_text(messages::kExpectedString);
}

Read<std::string> JsonReader::read_text(std::string_view expected) {
  auto c = skip_whitespace();
  if (!c) return peek_error(messages::kEofValue);
  // A non-string value is described by invalid_type_here, so the message names what was found.
  if (*c != '"') return invalid_type_here(expected);
  eat();
  return parse_string_body(true);
}

Read<JsonReader::Number> JsonReader::read_number(std::string_view expected) {
  auto c = skip_whitespace();
  if (!c) return peek_error(messages::kEofValue);
  // Only '-' or a digit can start a number. Anything else is described as the wrong type.
  if (*c != '-' && !is_digit(*c)) return invalid_type_here(expected);
  return parse_any_number();
}

Read<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  auto n = read_number(expected);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned:
      // An integer out of range, or a negative one, is an invalid value. A number with a fraction
      // or exponent is an invalid type: for a u8, 300 and -1 are invalid values, while 1.5 is an
      // invalid type.
      if (n->u <= max) return n->u;
      return fixed(ReadError{messages::invalid_value(found_integer(n->u), expected)});
    case Number::Kind::Negative:
      return fixed(ReadError{messages::invalid_value(found_integer(n->i), expected)});
    case Number::Kind::Float:
      break;
  }
  return fixed(ReadError{messages::invalid_type(found_float(n->f), expected)});
}

Read<float> JsonReader::read_f32() {
  auto n = read_number(messages::kExpectedF32);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned:
      // Integers are converted directly and rounded to the nearest float.
      return static_cast<float>(n->u);
    case Number::Kind::Negative:
      return static_cast<float>(n->i);
    case Number::Kind::Float:
      break;
  }
  // Beyond the single-precision range the nearest value is the largest
  // float or, from half a unit past it, an infinity; the conversion itself is
  // not defined there.
  const double largest = std::numeric_limits<float>::max();
  // The largest float is (2 - 2^-23) * 2^127, and the step between floats there is 2^104. Half of
  // that step, 2^103, past the largest float is where rounding to nearest reaches infinity.
  const double halfway = largest + std::ldexp(1.0, 103);
  const float sign = n->f < 0 ? -1.0f : 1.0f;
  if (std::fabs(n->f) >= halfway) return sign * std::numeric_limits<float>::infinity();
  if (std::fabs(n->f) > largest) return sign * std::numeric_limits<float>::max();
  return static_cast<float>(n->f);
}

Read<Bytes> JsonReader::read_bytes() {
  auto c = skip_whitespace();
  if (!c) return peek_error(messages::kEofValue);
  // The string form keeps the unescaped bytes as they are, without text checks.
  if (*c == '"') {
    eat();
    auto raw = parse_string_body(false);
    if (!raw) return std::unexpected(std::move(raw.error()));
    return Bytes(std::move(*raw));
  }
  if (*c != '[') return invalid_type_here(messages::kExpectedByteArray);
  // The nesting budget is spent before the '[' is consumed, so the limit error points at the
  // bracket.
  if (auto nested = enter_nested(); !nested) return std::unexpected(std::move(nested.error()));
  eat();
  std::string bytes;
  auto inner = [&]() -> Read<void> {
    ArrayAccess access(*this);
    while (true) {
      auto more = access.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      // Each element must be an integer from 0 to 255.
      auto b = read_unsigned(0xFF, messages::kExpectedU8);
      if (!b) return std::unexpected(std::move(b.error()));
      bytes.push_back(static_cast<char>(*b));
    }
  }();
  // The budget is returned whether or not the elements parsed. An element error is reported in
  // place of any error from the closing bracket.
  leave_nested();
  auto closing = end_array();
  auto result = !inner ? inner : closing;
  if (!result) return fixed(std::move(result.error()));
  return Bytes(std::move(bytes));
}

Read<DateTime> JsonReader::read_date_time() {
  auto text = read_text(messages::kExpectedDateTime);
  if (!text) return std::unexpected(std::move(text.error()));
  auto t = DateTime::parse_rfc3339(*text);
  if (!t) return fixed(ReadError{std::move(t.error())});
  return *t;
}

Read<Duration> JsonReader::read_duration() {
  // The order matters: members checks names against both entries, and the missing-field checks
  // name secs first.
  static constexpr std::string_view kFields[] = {"secs", "nanos"};
  std::optional<std::uint64_t> secs;
  std::optional<std::uint64_t> nanos;
  auto finish = [&]() -> Read<void> {
    // Whole seconds held in the nanoseconds carry into the seconds.
    if (*secs > kU64Max - *nanos / 1'000'000'000u) {
      return value_error(std::string(messages::kDurationOverflow));
    }
    return {};
  };
  auto members = [&]() -> Read<void> {
    ObjectAccess access(*this);
    while (true) {
      auto key = access.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      // Unlike records, a duration refuses a member it does not know.
      const bool is_secs = **key == kFields[0];
      if (!is_secs && **key != kFields[1]) {
        return value_error(messages::unknown_field(**key, kFields));
      }
      auto& slot = is_secs ? secs : nanos;
      // A repeated name is refused before its colon or value is read.
      if (slot) return value_error(messages::duplicate_field(**key));
      if (auto colon = access.colon(); !colon) return colon;
      auto v = is_secs ? read_unsigned(kU64Max, messages::kExpectedU64)
                       : read_unsigned(kU32Max, messages::kExpectedU32);
      if (!v) return std::unexpected(std::move(v.error()));
      slot = *v;
    }
    if (!secs) return value_error(messages::missing_field(kFields[0]));
    if (!nanos) return value_error(messages::missing_field(kFields[1]));
    return finish();
  };
  auto elements = [&]() -> Read<void> {
    ArrayAccess access(*this);
    auto more = access.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    // An array needs exactly secs then nanos. An empty array is refused with length 0, and a
    // one-element array with length 1.
    if (!*more) return value_error(messages::invalid_length(0, messages::kExpectedDuration));
    auto s = read_unsigned(kU64Max, messages::kExpectedU64);
    if (!s) return std::unexpected(std::move(s.error()));
    secs = *s;
    more = access.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return value_error(messages::invalid_length(1, messages::kExpectedDuration));
    auto n = read_unsigned(kU32Max, messages::kExpectedU32);
    if (!n) return std::unexpected(std::move(n.error()));
    nanos = *n;
    return finish();
  };
  if (auto r = read_struct(messages::kExpectedDuration, members, elements); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Normalises so the nanoseconds stay below one second. Secs 1 with nanos 2500000000 becomes 3 s
  // and 500000000 ns.
  return Duration{*secs + *nanos / 1'000'000'000u,
                  static_cast<std::uint32_t>(*nanos % 1'000'000'000u)};
}

Read<std::size_t> JsonReader::read_variant_name(std::span<const std::string_view> variants) {
  auto name = read_text(messages::kExpectedVariantIdentifier);
  if (!name) return std::unexpected(std::move(name.error()));
  for (std::size_t i = 0; i < variants.size(); ++i) {
    // Returns the position of the first matching name in variants. An unknown name gets a message
    // listing every variant through one_of.
    if (variants[i] == *name) return i;
  }
  return fixed(ReadError{messages::unknown_variant(*name, variants)});
}

Read<void> JsonReader::skip_value() {
  // Iterative, so that the nesting limit, not the stack, bounds a deep value.
  std::string frames;
  while (true) {
    auto c = skip_whitespace();
    if (!c) return peek_error(messages::kEofValue);
    std::optional<char> opened;
    switch (*c) {
      case 'n':
        eat();
        if (auto r = parse_ident("ull"); !r) return r;
        break;
      case 't':
        eat();
        if (auto r = parse_ident("rue"); !r) return r;
        break;
      case 'f':
        eat();
        if (auto r = parse_ident("alse"); !r) return r;
        break;
      case '-':
        eat();
        if (auto r = ignore_integer(); !r) return r;
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (auto r = ignore_integer(); !r) return r;
        break;
      case '"':
        eat();
        if (auto r = ignore_string_body(); !r) return r;
        break;
      case '[':
      case '{':
        // Refuses once the open containers plus this one would reach remaining_depth_. This is the
        // same R - 1 container budget that enter_nested allows.
        if (static_cast<int>(frames.size()) + 1 >= remaining_depth_) {
          return peek_error(messages::kRecursionLimitExceeded);
        }
        eat();
        opened = static_cast<char>(*c);
        break;
      default:
        return peek_error(messages::kExpectedValue);
    }

    bool accept_comma;
    if (opened) {
      frames.push_back(*opened);
      accept_comma = false;
    } else {
      // A scalar at the top level is the whole value.
      if (frames.empty()) return {};
      accept_comma = true;
    }
    // Close as many containers as end here, then stand before the next value.
    while (true) {
      char frame = frames.back();
      auto next = skip_whitespace();
      if (!next) {
        return peek_error(frame == '[' ? messages::kEofList : messages::kEofObject);
      }
      // accept_comma is false just after an opening bracket, so "[," is refused when the value is
      // read and an immediate close gives an empty container.
      if (*next == ',' && accept_comma) {
        eat();
        break;
      }
      if ((*next == ']' && frame == '[') || (*next == '}' && frame == '{')) {
        eat();
        frames.pop_back();
        if (frames.empty()) return {};
        accept_comma = true;
        continue;
      }
      // A finished element must be followed by a comma or its own closing bracket.
      if (accept_comma) {
        return peek_error(frame == '[' ? messages::kExpectedListCommaOrEnd
                                       : messages::kExpectedObjectCommaOrEnd);
      }
      break;
    }
    // Inside an object, the next thing read is a key and colon, so the loop then reads the
    // member's value.
    if (frames.back() == '{') {
      auto quote = skip_whitespace();
      if (!quote) return peek_error(messages::kEofObject);
      if (*quote != '"') return peek_error(messages::kKeyMustBeAString);
      eat();
      if (auto r = ignore_string_body(); !r) return r;
      if (auto r = parse_colon(); !r) return r;
    }
  }
}

}  // namespace velmor::core::json
