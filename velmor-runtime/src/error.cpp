/*
 * Renders runtime errors as display strings, with the wording taken from the messages functions. A
 * join error names its task and, for a panic that carries a message, quotes that message. A
 * run-not-ended error wraps its cause's text, and a runtime error forwards to whichever
 * alternative its variant holds.
 */
#include "velmor/runtime/error.h"

#include <cstdio>

#include "velmor/runtime/messages.h"

namespace velmor::runtime {
namespace {

// A panic message as a quoted, escaped string literal.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Cast to unsigned so that bytes above 0x7f compare as large values rather than negative ones,
    // which keeps them out of the control-range test below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string JoinError::display() const {
  // Cancellation is checked first, so a cancelled error reports as cancelled even when it also
  // holds a panic message.
  if (kind == Kind::Cancelled) return messages::join_cancelled(task_id);
  if (panic_message) return messages::join_panicked_with(task_id, quoted(*panic_message));
  return messages::join_panicked(task_id);
}

std::string RunNotEnded::display() const {
  return messages::run_not_ended(cause.display());
}

std::string RuntimeError::display() const {
  return std::visit([](const auto& inner) -> std::string { return inner.display(); }, value_);
}

}  // namespace velmor::runtime
