/*
 * Adapts WorkflowSnapshot's own JSON conversion to the codec interface. Encoding passes to_json
 * straight through. A decode failure becomes a serialization BackendError that carries the
 * parser's message, and a success moves the parsed snapshot out.
 */
#include "velmor/persistence/serialization/json.h"

#include <utility>

namespace velmor::persistence::serialization::json {

BackendResult<core::Bytes> JsonCodec::encode(const core::WorkflowSnapshot& snapshot) {
  return snapshot.to_json();
}

BackendResult<core::WorkflowSnapshot> JsonCodec::decode(std::string_view document) {
  auto snapshot = core::WorkflowSnapshot::from_json(document);
  if (!snapshot) {
    return std::unexpected(BackendError::serialization(std::move(snapshot.error())));
  }
  return std::move(*snapshot);
}

}  // namespace velmor::persistence::serialization::json
