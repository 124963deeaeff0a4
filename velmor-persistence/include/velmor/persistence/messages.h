#pragma once
// User-visible texts of the persistence layer. Fixed texts are constants,
// texts with a parameter are small functions beside them; tests compare the
// literal texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::persistence::messages {

// Display templates of BackendError, the message following each.
inline constexpr std::string_view kNotFoundPrefix = "Snapshot not found: ";
inline constexpr std::string_view kSerializationPrefix = "Serialization error: ";
inline constexpr std::string_view kBackendPrefix = "Backend error: ";
inline constexpr std::string_view kCannotCancelPrefix = "Cannot cancel workflow in state: ";
inline constexpr std::string_view kCannotPausePrefix = "Cannot pause workflow in state: ";

// A map lock of the in-memory store that a failed writer left poisoned.
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline std::string lock_error(std::string_view cause) {
  return "Lock error: " + std::string(cause);
}

// Claims.
inline std::string claim_owned_by_other(std::string_view holder) {
  return "Claim owned by different worker: " + std::string(holder);
}
inline constexpr std::string_view kInvalidTimestamp = "Invalid timestamp";
inline constexpr std::string_view kTimeOverflow = "Time overflow";

// The text that names one claim in errors: instance id, a colon, task id.
// Stores key claims by the pair itself; this joined form is only for people.
inline std::string claim_key_text(std::string_view instance_id, std::string_view task_id) {
  std::string text(instance_id);
  text += ':';
  text += task_id;
  return text;
}

// A stored snapshot whose document names another instance than the one it is
// stored under: refused, so that it is never read, or written back, as the
// other instance's.
inline std::string snapshot_of_other_instance(std::string_view stored_as,
                                              std::string_view document_names) {
  return "the snapshot stored for instance \"" + std::string(stored_as) +
         "\" names instance \"" + std::string(document_names) + "\"";
}

// A held save given an event that is no longer queued (another consumer took
// it): nothing was written.
inline std::string event_not_queued(std::uint64_t token, std::string_view instance_id) {
  return "event " + std::to_string(token) + " of instance \"" + std::string(instance_id) +
         "\" is no longer queued";
}

// The refusal of an unpause; the state text is shown quoted.
inline std::string not_paused(std::string_view state_text) {
  return "Workflow is not paused (current state: \"" + std::string(state_text) + "\")";
}

}  // namespace velmor::persistence::messages
