/*
 * Formats a BackendError by putting the text for its kind before its message: a NotFound error
 * with message "abc" displays as "Snapshot not found: abc".
 */
#include "velmor/persistence/errors.h"

#include "velmor/persistence/messages.h"

namespace velmor::persistence {

std::string_view display_prefix(BackendError::Kind kind) {
  switch (kind) {
    case BackendError::Kind::NotFound:
      return messages::kNotFoundPrefix;
    case BackendError::Kind::Serialization:
      return messages::kSerializationPrefix;
    case BackendError::Kind::Backend:
      return messages::kBackendPrefix;
    case BackendError::Kind::CannotCancel:
      return messages::kCannotCancelPrefix;
    case BackendError::Kind::CannotPause:
      return messages::kCannotPausePrefix;
  }
  // A kind value outside the listed cases falls back to the generic backend prefix.
  return messages::kBackendPrefix;
}

std::string BackendError::display() const {
  std::string text(display_prefix(kind));
  text += message;
  return text;
}

}  // namespace velmor::persistence
