#pragma once
// Texts of the snapshot document reader's refusals. They are the texts that
// other readers of the stored document give, so callers and stored error
// reports see one wording whichever side read the document. The reader
// appends " at line L column C" to each.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace velmor::core::json::messages {

// Malformed JSON.
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";

// Expected texts of values that are no records.
inline constexpr std::string_view kExpectedString = "a string";
inline constexpr std::string_view kExpectedMap = "a map";
inline constexpr std::string_view kExpectedByteArray = "byte array";
inline constexpr std::string_view kExpectedU8 = "u8";
inline constexpr std::string_view kExpectedU32 = "u32";
inline constexpr std::string_view kExpectedU64 = "u64";
inline constexpr std::string_view kExpectedF32 = "f32";
inline constexpr std::string_view kExpectedUnit = "unit";
inline constexpr std::string_view kExpectedDateTime = "an RFC 3339 formatted date and time string";
inline constexpr std::string_view kExpectedVariantIdentifier = "variant identifier";
inline constexpr std::string_view kExpectedStructVariant = "struct variant";
inline constexpr std::string_view kExpectedDuration = "struct Duration";

// What was found, for "invalid type" and "invalid value".
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";
inline constexpr std::string_view kFoundUnitVariant = "unit variant";

inline constexpr std::string_view kDurationOverflow = "overflow deserializing Duration";

// The parts joined into one text. (Chains of operator+ starting from a
// literal trip a false -Wrestrict in g++ 12's optimiser.)
inline std::string join(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (std::string_view part : parts) text.append(part);
  return text;
}

inline std::string quoted_name(std::string_view name) {
  return join({"`", name, "`"});
}

inline std::string missing_field(std::string_view name) {
  return join({"missing field ", quoted_name(name)});
}
inline std::string duplicate_field(std::string_view name) {
  return join({"duplicate field ", quoted_name(name)});
}
inline std::string invalid_type(std::string_view found, std::string_view expected) {
  return join({"invalid type: ", found, ", expected ", expected});
}
inline std::string invalid_value(std::string_view found, std::string_view expected) {
  return join({"invalid value: ", found, ", expected ", expected});
}
inline std::string invalid_length(std::size_t length, std::string_view expected) {
  return join({"invalid length ", std::to_string(length), ", expected ", expected});
}

// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
inline std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return quoted_name(names[0]);
  if (names.size() == 2) return join({quoted_name(names[0]), " or ", quoted_name(names[1])});
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_name(names[i]);
  }
  return out;
}
inline std::string unknown_variant(std::string_view name,
                                   std::span<const std::string_view> variants) {
  return join({"unknown variant ", quoted_name(name), ", expected ", one_of(variants)});
}
inline std::string unknown_field(std::string_view name, std::span<const std::string_view> fields) {
  return join({"unknown field ", quoted_name(name), ", expected ", one_of(fields)});
}

}  // namespace velmor::core::json::messages
