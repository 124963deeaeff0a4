/*
 * Each text is built by plain string concatenation, with ids and other parameters inserted
 * verbatim between single quotes or after a colon, never escaped or trimmed; fixed texts are
 * string_view constants with static storage.
 */
#pragma once
// User-visible texts of the workflow model. Fixed texts are constants; texts
// with a parameter are small functions beside them. Tests compare the
// literal texts.

#include <string>
#include <string_view>

namespace velmor::core::messages {

// WorkflowError display texts.
inline std::string duplicate_task_id(std::string_view id) {
  // An id containing a quote is not escaped: "a'b" gives "Duplicate task id: 'a'b'".
  return "Duplicate task id: '" + std::string(id) + "'";
}
inline std::string task_not_found(std::string_view id) {
  return "Task '" + std::string(id) + "' not found in registry";
}
inline std::string task_not_implemented(std::string_view id) {
  return "Task '" + std::string(id) + "' has no implementation";
}
inline std::string definition_mismatch(std::string_view expected, std::string_view found) {
  // The order is expected then found: expected "x", found "y" gives "Workflow definition mismatch:
  // expected hash 'x', found 'y'".
  return "Workflow definition mismatch: expected hash '" + std::string(expected) + "', found '" +
         std::string(found) + "'";
}
inline constexpr std::string_view kWorkflowCancelled = "Workflow cancelled";
inline constexpr std::string_view kWorkflowPaused = "Workflow paused";
inline constexpr std::string_view kEmptyFork = "Fork has no branches and no join task";
inline std::string task_panicked(std::string_view message) {
  // The message follows the colon and space unquoted, so an empty message leaves the text ending
  // in ": ".
  return "Task panicked: " + std::string(message);
}
inline std::string cannot_resume(std::string_view reason) {
  return "Cannot resume workflow: " + std::string(reason);
}
inline std::string deserialization(std::string_view message) {
  return "Deserialization error: " + std::string(message);
}
inline std::string branch_not_found(std::string_view id) {
  return "Branch '" + std::string(id) + "' not found";
}
inline std::string workflow_waiting(std::string_view wake_at_display) {
  // The caller supplies the already formatted instant; nothing here formats a date-time.
  return "Workflow waiting until " + std::string(wake_at_display);
}
inline std::string task_timed_out(std::string_view task_id, std::string_view timeout_debug) {
  // The timeout text, units included, comes entirely from the caller and is appended after "timed
  // out after ".
  return "Task '" + std::string(task_id) + "' timed out after " + std::string(timeout_debug);
}
inline std::string awaiting_signal(std::string_view signal_name, std::string_view signal_id) {
  // The name comes first and the node id second, each in its own quotes.
  return "Workflow awaiting signal '" + std::string(signal_name) + "' at node '" +
         std::string(signal_id) + "'";
}
inline constexpr std::string_view kSignalConsumed = "Signal consumed (internal)";

// Reasons of the date-time reader (wrapped by the snapshot JSON reader).
inline constexpr std::string_view kTimeOutOfRange = "input is out of range";
inline constexpr std::string_view kTimeInvalid = "input contains invalid characters";
inline constexpr std::string_view kTimeTooShort = "premature end of input";
inline constexpr std::string_view kTimeTooLong = "trailing input";

}  // namespace velmor::core::messages
