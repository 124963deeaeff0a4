#pragma once
// JsonReader: a one-pass cursor over a JSON document, with the reading steps
// that the snapshot document reader is assembled from (records, maps,
// externally tagged enumerations, strings, numbers, byte buffers, skipped
// values).
//
// The stored document is also read by other implementations, so every
// refusal follows that reader's conventions to the letter: the same message
// texts, and the same rule for the line and column appended to them. Two kinds
// of failure exist:
//  - syntax failures (malformed JSON, the nesting limit) carry the position at
//    which they were detected;
//  - value failures (a wrong type, a missing field, an unknown variant) are
//    made without a position and are stamped, on their way out, with the
//    position at which the innermost enclosing string, number, record, map or
//    byte buffer stopped reading. A record that fails first steps over
//    whitespace and its own closing brace (an array over its closing bracket,
//    or over a comma and the whitespace after it), so that is where such a
//    failure points.
//
// Not thread-safe: one thread at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json_messages.h"
#include "velmor/core/bytes.h"
#include "velmor/core/date_time.h"
#include "velmor/core/duration.h"

namespace velmor::core::json {

// One refusal of the reader.
struct ReadError {
  std::string message;
  bool positioned = false;
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // bytes of the line before the position

  // The message, then " at line L column C" once positioned.
  std::string display() const;
};

template <class T>
using Read = std::expected<T, ReadError>;

// A value failure, positioned later by the enclosing value.
inline std::unexpected<ReadError> value_error(std::string message) {
  return std::unexpected(ReadError{std::move(message)});
}

// How a record (a struct with named fields) is laid out, for both of its
// forms: an object with one member per field, or an array of the field values
// in declaration order.
struct RecordForm {
  std::string_view expected;    // "struct TaskResult": the wrong-type text
  std::string_view array_text;  // "struct TaskResult with 2 elements"
  std::span<const std::string_view> fields;
  // Bit i set: field i must be present in the object form.
  std::uint32_t required = 0;
  // Elements the array form needs; the later fields may be left off its end.
  std::size_t array_min = 0;
  // A second member name that reads field alias_of.
  std::string_view alias = {};
  std::size_t alias_of = 0;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view input) : input_(input) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Nothing but whitespace may follow the document.
  Read<void> end();

  // --- Records, maps and enumerations ------------------------------------

  // Reads a record; read_field(i) reads the value of field i at the cursor.
  // The object form matches member names exactly, skips unknown members,
  // refuses a field given twice and, after the closing brace, the first
  // missing required field in declaration order.
  template <class ReadField>
  Read<void> read_record(const RecordForm& form, ReadField&& read_field);

  // Reads an object whose members are map entries; read_entry(key) reads the
  // value at the cursor.
  template <class ReadEntry>
  Read<void> read_map(ReadEntry&& read_entry);

  // Reads an externally tagged enumeration: an object with one member named
  // after the variant, or a bare variant-name string. read_variant(index,
  // bare) reads the variant's value at the cursor (bare: there is none).
  template <class ReadVariant>
  Read<void> read_enum(std::span<const std::string_view> variants, ReadVariant&& read_variant);

  // --- Single values -----------------------------------------------------

  // Consumes a null and answers true, or answers false with the cursor
  // before the value (which the caller then reads).
  Read<bool> read_null();
  // A null, refusing anything else as a wrong type against "unit".
  Read<void> read_unit();
  Read<std::string> read_string();
  // A non-negative integer no larger than max; expected is "u8", "u32" or "u64".
  Read<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  // Any JSON number, narrowed to single precision.
  Read<float> read_f32();
  // An array of byte values, or a string whose unescaped bytes are the buffer.
  Read<Bytes> read_bytes();
  // A lenient RFC 3339 string, converted to UTC.
  Read<DateTime> read_date_time();
  // {"secs":S,"nanos":N} or [S,N]; nanoseconds of a second or more carry.
  Read<Duration> read_duration();
  // Steps over any well-formed value.
  Read<void> skip_value();

  // The value failure for a variant with fields named by a bare string.
  static std::unexpected<ReadError> unit_variant_error();

 private:
  // Member and element access inside an object or array being read.
  class ObjectAccess {
   public:
    explicit ObjectAccess(JsonReader& r) : r_(r) {}
    // The next member's name, or nothing at the closing brace (not consumed).
    Read<std::optional<std::string>> next_key();
    // The colon between a member's name and its value.
    Read<void> colon() { return r_.parse_colon(); }

   private:
    JsonReader& r_;
    bool first_ = true;
  };
  class ArrayAccess {
   public:
    explicit ArrayAccess(JsonReader& r) : r_(r) {}
    // True with the cursor at the next element, false at the closing bracket
    // (not consumed).
    Read<bool> next_element();

   private:
    JsonReader& r_;
    bool first_ = true;
  };

  // A number as the reader first classifies it.
  struct Number {
    enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
  };

  // --- Cursor ---
  std::optional<unsigned char> peek() const {
    if (index_ < input_.size()) return static_cast<unsigned char>(input_[index_]);
    return std::nullopt;
  }
  unsigned char peek_or_null() const { return peek().value_or(0); }
  void eat() { ++index_; }
  std::optional<unsigned char> next_char() {
    auto c = peek();
    if (c) ++index_;
    return c;
  }
  std::optional<unsigned char> skip_whitespace();

  // --- Failures ---
  ReadError error_at(std::size_t index, std::string_view message) const;
  // At the cursor.
  std::unexpected<ReadError> error(std::string_view message) const {
    return std::unexpected(error_at(index_, message));
  }
  // Just after the byte under the cursor.
  std::unexpected<ReadError> peek_error(std::string_view message) const {
    return std::unexpected(error_at(std::min(input_.size(), index_ + 1), message));
  }
  // Stamps a value failure with the cursor's position.
  ReadError fix_position(ReadError e) const;
  std::unexpected<ReadError> fixed(ReadError e) const {
    return std::unexpected(fix_position(std::move(e)));
  }
  // The wrong-type failure for the value under the cursor, which it reads to
  // describe it (its own syntax failure wins).
  std::unexpected<ReadError> invalid_type_here(std::string_view expected);

  // --- Nesting ---
  Read<void> enter_nested();
  void leave_nested() { ++remaining_depth_; }

  // --- Syntax pieces ---
  Read<void> parse_ident(std::string_view rest);
  Read<void> parse_colon();
  Read<void> end_object();
  Read<void> end_array();
  // A string after its opening quote. validate: UTF-8 text without raw control
  // characters or lone surrogates; otherwise the raw bytes of a byte buffer.
  Read<std::string> parse_string_body(bool validate);
  Read<void> parse_escape(bool validate, std::string& out);
  Read<void> parse_unicode_escape(bool validate, std::string& out);
  Read<std::uint16_t> decode_hex_escape();
  Read<void> ignore_string_body();
  Read<void> ignore_escape();

  // --- Numbers ---
  Read<Number> parse_integer(bool positive);
  Read<Number> parse_number(bool positive, std::uint64_t significand);
  Read<double> parse_long_integer(bool positive, std::uint64_t significand);
  Read<double> parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent);
  Read<double> parse_decimal_overflow(bool positive, std::uint64_t significand,
                                      std::int32_t exponent);
  Read<double> parse_exponent(bool positive, std::uint64_t significand, std::int32_t exponent);
  Read<double> f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent);
  // A number at the cursor: '-' or a digit under it.
  Read<Number> parse_any_number();
  Read<void> ignore_integer();
  Read<void> ignore_decimal();
  Read<void> ignore_exponent();

  // A string, refusing anything else as a wrong type against expected.
  Read<std::string> read_text(std::string_view expected);
  // A number, refusing anything else as a wrong type against expected.
  Read<Number> read_number(std::string_view expected);
  // A variant name (a string) and its index among variants.
  Read<std::size_t> read_variant_name(std::span<const std::string_view> variants);
  // The record's object form after its opening brace.
  template <class ReadField>
  Read<void> record_members(const RecordForm& form, ReadField& read_field);
  // The record's array form after its opening bracket.
  template <class ReadField>
  Read<void> record_elements(const RecordForm& form, ReadField& read_field);
  // Opening '{' or '[' and closing of a record, with the nesting count and the
  // stamping of a failure from inside.
  template <class Members, class Elements>
  Read<void> read_struct(std::string_view expected, Members&& members, Elements&& elements);

  std::string_view input_;
  std::size_t index_ = 0;
  // Counts down with each array or object entered; reaching 0 refuses.
  int remaining_depth_ = 128;
};

// --- Template bodies -------------------------------------------------------

template <class Members, class Elements>
Read<void> JsonReader::read_struct(std::string_view expected, Members&& members,
                                   Elements&& elements) {
  auto peek = skip_whitespace();
  if (!peek) return peek_error(messages::kEofValue);
  Read<void> result;
  if (*peek == '[') {
    if (auto nested = enter_nested(); !nested) return nested;
    eat();
    auto inner = elements();
    leave_nested();
    // The closing bracket is looked for even after a failure inside, which
    // moves the position the failure is stamped with.
    auto closing = end_array();
    result = !inner ? inner : closing;
  } else if (*peek == '{') {
    if (auto nested = enter_nested(); !nested) return nested;
    eat();
    auto inner = members();
    leave_nested();
    auto closing = end_object();
    result = !inner ? inner : closing;
  } else {
    return invalid_type_here(expected);
  }
  if (!result) return fixed(std::move(result.error()));
  return {};
}

template <class ReadField>
Read<void> JsonReader::record_members(const RecordForm& form, ReadField& read_field) {
  ObjectAccess access(*this);
  std::uint32_t seen = 0;
  while (true) {
    auto key = access.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::optional<std::size_t> field;
    for (std::size_t i = 0; i < form.fields.size(); ++i) {
      if (form.fields[i] == **key) field = i;
    }
    if (!field && !form.alias.empty() && form.alias == **key) field = form.alias_of;
    if (!field) {
      if (auto c = access.colon(); !c) return c;
      if (auto s = skip_value(); !s) return s;
      continue;
    }
    auto bit = std::uint32_t{1} << *field;
    if (seen & bit) return value_error(messages::duplicate_field(form.fields[*field]));
    seen |= bit;
    if (auto c = access.colon(); !c) return c;
    if (auto v = read_field(*field); !v) return v;
  }
  for (std::size_t i = 0; i < form.fields.size(); ++i) {
    auto bit = std::uint32_t{1} << i;
    if ((form.required & bit) && !(seen & bit)) {
      return value_error(messages::missing_field(form.fields[i]));
    }
  }
  return {};
}

template <class ReadField>
Read<void> JsonReader::record_elements(const RecordForm& form, ReadField& read_field) {
  ArrayAccess access(*this);
  for (std::size_t i = 0; i < form.fields.size(); ++i) {
    auto more = access.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      if (i >= form.array_min) return {};
      return value_error(messages::invalid_length(i, form.array_text));
    }
    if (auto v = read_field(i); !v) return v;
  }
  return {};
}

template <class ReadField>
Read<void> JsonReader::read_record(const RecordForm& form, ReadField&& read_field) {
  return read_struct(
      form.expected, [&] { return record_members(form, read_field); },
      [&] { return record_elements(form, read_field); });
}

template <class ReadEntry>
Read<void> JsonReader::read_map(ReadEntry&& read_entry) {
  auto peek = skip_whitespace();
  if (!peek) return peek_error(messages::kEofValue);
  if (*peek != '{') return invalid_type_here(messages::kExpectedMap);
  if (auto nested = enter_nested(); !nested) return nested;
  eat();
  auto inner = [&]() -> Read<void> {
    ObjectAccess access(*this);
    while (true) {
      auto key = access.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return {};
      if (auto c = access.colon(); !c) return c;
      if (auto v = read_entry(std::move(**key)); !v) return v;
    }
  }();
  leave_nested();
  auto closing = end_object();
  auto result = !inner ? inner : closing;
  if (!result) return fixed(std::move(result.error()));
  return {};
}

template <class ReadVariant>
Read<void> JsonReader::read_enum(std::span<const std::string_view> variants,
                                 ReadVariant&& read_variant) {
  auto peek = skip_whitespace();
  if (!peek) return peek_error(messages::kEofValue);
  if (*peek == '"') {
    auto index = read_variant_name(variants);
    if (!index) return std::unexpected(std::move(index.error()));
    return read_variant(*index, true);
  }
  if (*peek != '{') return peek_error(messages::kExpectedValue);
  if (auto nested = enter_nested(); !nested) return nested;
  eat();
  auto index = read_variant_name(variants);
  if (!index) return std::unexpected(std::move(index.error()));
  if (auto c = parse_colon(); !c) return c;
  auto value = read_variant(*index, false);
  leave_nested();
  if (!value) return value;
  // The object holds exactly one member.
  auto closing = skip_whitespace();
  if (!closing) return error(messages::kEofObject);
  if (*closing != '}') return error(messages::kExpectedValue);
  eat();
  return {};
}

}  // namespace velmor::core::json
