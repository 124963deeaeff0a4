/*
 * Implements the value codec in two layers. The first needs no Python: a UTF-8 validator that
 * reports where bytes go wrong and how far, and a small JSON reader that accepts only the
 * join-input shape of [name, value] pairs. The second calls the `json` module. Encoding goes
 * through `json.dumps`. Decoding checks UTF-8 first, so the error can name a byte index, then
 * hands the text to `json.loads`; a join input the reader accepts with pairs is decoded pair by
 * pair into a dict.
 */
#include "codec.h"

#include <cstdint>

#include "interned.h"
#include "messages.h"

namespace velmor::py::codec {
namespace detail {
namespace {

// The default range is that of any continuation byte; find_utf8_fault narrows it only for the
// second byte of a sequence.
bool is_continuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

}  // namespace

// The lead byte decides the sequence length. Stray continuations, C0, C1 and F5 upward can never
// start a sequence, so each faults alone with length 1. For E0 80 the second byte misses A0 to BF,
// giving length 1. For E1 80 41 the third byte fails, giving length 2: the lead and its one good
// continuation.
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The sequence length and the range its second byte must fall in; the
    // narrow ranges exclude overlong forms, surrogates and code points above
    // U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3, low = 0xA0;
    } else if (lead == 0xED) {
      length = 3, high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      length = 3;
    } else if (lead == 0xF0) {
      length = 4, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4, high = 0x8F;
    } else {
      return Utf8Fault{i, 1};
    }
    for (std::size_t k = 1; k < length; ++k) {
      // Running out of bytes while every byte so far fits makes the sequence incomplete rather
      // than wrong, so the length stays empty and the caller picks the other message.
      if (i + k >= n) return Utf8Fault{i, std::nullopt};
      const auto byte = static_cast<unsigned char>(bytes[i + k]);
      const bool ok = k == 1 ? is_continuation(byte, low, high) : is_continuation(byte);
      if (!ok) return Utf8Fault{i, k};
    }
    i += length;
  }
  return std::nullopt;
}

namespace {

// Writes one code point as 1 to 4 bytes; for example 0xE9 becomes C3 A9. A surrogate value gets
// the same three-byte pattern, which is how a value string keeps a lone surrogate escape.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A reader of exactly the join-input shape over RFC 8259 JSON. Every method
// returns false (or none) at the first character that does not fit; the
// caller then treats the text as a plain value.
class JoinInputReader {
 public:
  explicit JoinInputReader(std::string_view text) : text_(text) {}

  // Only an outer array of pairs is accepted. Anything but whitespace after its closing bracket
  // refuses the whole text, so a matching prefix is never taken.
  std::optional<BranchPairs> read() {
    BranchPairs pairs;
    skip_whitespace();
    if (!consume('[')) return std::nullopt;
    skip_whitespace();
    if (!consume(']')) {
      do {
        skip_whitespace();
        auto pair = read_pair();
        if (!pair) return std::nullopt;
        pairs.push_back(std::move(*pair));
        skip_whitespace();
      } while (consume(','));
      if (!consume(']')) return std::nullopt;
    }
    skip_whitespace();
    if (pos_ != text_.size()) return std::nullopt;
    return pairs;
  }

 private:
  enum class Strictness { Name, Value };

  std::optional<std::pair<std::string, std::string>> read_pair() {
    if (!consume('[')) return std::nullopt;
    skip_whitespace();
    auto name = read_string(Strictness::Name);
    if (!name) return std::nullopt;
    skip_whitespace();
    if (!consume(',')) return std::nullopt;
    skip_whitespace();
    std::optional<std::string> value;
    // The value form is chosen by its first character: a bracket means a byte array, and anything
    // else must be a string.
    if (peek() == '[') {
      value = read_byte_array();
    } else {
      value = read_string(Strictness::Value);
    }
    if (!value) return std::nullopt;
    skip_whitespace();
    if (!consume(']')) return std::nullopt;
    return std::pair{std::move(*name), std::move(*value)};
  }

  std::optional<std::string> read_byte_array() {
    if (!consume('[')) return std::nullopt;
    std::string bytes;
    skip_whitespace();
    if (consume(']')) return bytes;
    do {
      skip_whitespace();
      auto byte = read_byte_value();
      if (!byte) return std::nullopt;
      bytes += static_cast<char>(*byte);
      skip_whitespace();
    } while (consume(','));
    if (!consume(']')) return std::nullopt;
    return bytes;
  }

  // An integer 0 to 255 with no sign, fraction, exponent or leading zero.
  std::optional<unsigned> read_byte_value() {
    if (!is_digit(peek())) return std::nullopt;
    unsigned value = 0;
    const std::size_t start = pos_;
    while (is_digit(peek())) {
      value = value * 10 + static_cast<unsigned>(text_[pos_] - '0');
      ++pos_;
      // The check runs after every digit, so a long digit run stops at the first value over 255
      // instead of wrapping; "256" fails on its third digit.
      if (value > 255) return std::nullopt;
    }
    // A multi-digit number starting with 0, such as 07, is not JSON; a lone 0 passes.
    if (text_[start] == '0' && pos_ - start > 1) return std::nullopt;
    const char next = peek();
    if (next == '.' || next == 'e' || next == 'E') return std::nullopt;
    return value;
  }

  // A name must be a well-formed string of text; a value string is read
  // leniently (raw control characters allowed, a lone surrogate escape kept as
  // its three-byte form) and its bytes are checked later, when decoded.
  std::optional<std::string> read_string(Strictness strictness) {
    if (!consume('"')) return std::nullopt;
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) return std::nullopt;
      const auto c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') break;
      if (c == '\\') {
        if (!read_escape(out, strictness)) return std::nullopt;
      } else if (c < 0x20 && strictness == Strictness::Name) {
        return std::nullopt;
      } else {
        out += static_cast<char>(c);
      }
    }
    // The raw text may hold any bytes, so a name's collected bytes are validated here; a value's
    // bytes are checked only when loads decodes them.
    if (strictness == Strictness::Name && find_utf8_fault(out)) return std::nullopt;
    return out;
  }

  bool read_escape(std::string& out, Strictness strictness) {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_++]) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    auto unit = read_hex4();
    if (!unit) return false;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      // A high surrogate pairs with an immediately following low one.
      const std::size_t save = pos_;
      if (consume('\\') && consume('u')) {
        auto low = read_hex4();
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          append_utf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
          return true;
        }
      }
      // No low surrogate follows, so the position goes back and the next escape is read on its
      // own; this unit then counts as a lone surrogate.
      pos_ = save;
    }
    // A lone surrogate, high or low, is refused in a name; in a value it is appended in its
    // three-byte form.
    if (*unit >= 0xD800 && *unit <= 0xDFFF && strictness == Strictness::Name) return false;
    append_utf8(out, *unit);
    return true;
  }

  std::optional<std::uint32_t> read_hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[pos_++];
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      value = value * 16 + digit;
    }
    return value;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  // End of text reads as NUL, which matches no token or digit the reader looks for, so every check
  // simply fails there.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool consume(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void skip_whitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<BranchPairs> read_join_input(std::string_view text) {
  return JoinInputReader(text).read();
}

}  // namespace detail

namespace {

PyObject* g_json_name = nullptr;
PyObject* g_dumps_name = nullptr;
PyObject* g_loads_name = nullptr;

// The module table decides which `json` is used, at every call.
PyResult<PyRef> import_json() {
  auto name = interned(g_json_name, "json");
  if (!name) return Unexpected(name.error());
  return PyRef::checked(PyImport_Import(*name));
}

// The text of UTF-8 bytes as a Python str, or ValueError saying where the
// bytes stop being UTF-8 (indices count from the start of `bytes`).
PyResult<PyRef> utf8_text(std::string_view bytes) {
  // Validated before decoding so that bad bytes raise the module's ValueError naming the fault's
  // index, with separate messages for invalid and incomplete sequences.
  if (auto fault = detail::find_utf8_fault(bytes)) {
    return set_error(PyExc_ValueError,
                     fault->length ? messages::invalid_utf8(*fault->length, fault->index)
                                   : messages::incomplete_utf8(fault->index));
  }
  return PyRef::checked(
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
}

PyResult<PyRef> loads(PyObject* json, std::string_view bytes) {
  auto text = utf8_text(bytes);
  if (!text) return Unexpected(text.error());
  auto method = interned(g_loads_name, "loads");
  if (!method) return Unexpected(method.error());
  // args[0] is the json module whose method is called and args[1] its one argument; the count 2
  // includes both.
  PyObject* args[] = {json, text->get()};
  return PyRef::checked(PyObject_VectorcallMethod(
      *method, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

PyResult<PyRef> decode_branch_results(const detail::BranchPairs& pairs) {
  auto json = import_json();
  if (!json) return Unexpected(json.error());
  auto dict = PyRef::checked(PyDict_New());
  if (!dict) return Unexpected(dict.error());
  for (const auto& [name, value_bytes] : pairs) {
    auto value = loads(json->get(), value_bytes);
    if (!value) return Unexpected(value.error());
    // The reader accepted only well-formed names.
    auto key = PyRef::checked(
        PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict"));
    if (!key) return Unexpected(key.error());
    // Setting an existing key replaces its value but keeps its place, so a repeated branch id ends
    // with its last output in its first position.
    if (PyDict_SetItem(dict->get(), key->get(), value->get()) < 0) return error_already_set();
  }
  return dict;
}

}  // namespace

PyResult<core::Bytes> encode_pyobject(PyObject* value) {
  auto json = import_json();
  if (!json) return Unexpected(json.error());
  auto method = interned(g_dumps_name, "dumps");
  if (!method) return Unexpected(method.error());
  PyObject* args[] = {json->get(), value};
  auto text = PyRef::checked(PyObject_VectorcallMethod(
      *method, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!text) return Unexpected(text.error());
  // The module table decides which json runs, so dumps may return something other than a str; that
  // raises TypeError, while a str subclass passes.
  if (!PyUnicode_Check(text->get())) return set_not_instance(text->get(), "str");
  Py_ssize_t size = 0;
  // The UTF-8 buffer belongs to `text`, which is released on return, so the Bytes are built from
  // it first; a str holding a lone surrogate makes this call fail and its error passes on.
  const char* utf8 = PyUnicode_AsUTF8AndSize(text->get(), &size);
  if (utf8 == nullptr) return error_already_set();
  return core::Bytes::copy_of(std::string_view(utf8, static_cast<std::size_t>(size)));
}

PyResult<PyRef> decode_to_pyobject(const core::Bytes& bytes, TaskInputKind kind) {
  if (bytes.empty()) return PyRef::borrow(Py_None);
  if (kind == TaskInputKind::kBranchResults) {
    auto pairs = detail::read_join_input(bytes.view());
    // Only a join input the reader accepts with at least one pair becomes a dict. "[]" or any
    // other shape falls through and is loaded whole, so "[]" gives an empty list. For [["a",[49]]]
    // the pair's one byte is loaded as the int 1, giving {"a": 1}.
    if (pairs && !pairs->empty()) return decode_branch_results(*pairs);
  }
  auto json = import_json();
  if (!json) return Unexpected(json.error());
  return loads(json->get(), bytes.view());
}

}  // namespace velmor::py::codec
