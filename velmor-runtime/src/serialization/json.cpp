/*
 * Converts workflow snapshots to and from JSON through the snapshot's own methods, returning a
 * parse failure as a store serialization error.
 */
#include "velmor/runtime/serialization/json.h"

namespace velmor::runtime::serialization::json {

persistence::BackendResult<core::Bytes> JsonCodec::encode(const core::WorkflowSnapshot& snapshot) {
  return snapshot.to_json();
}

persistence::BackendResult<core::WorkflowSnapshot> JsonCodec::decode(std::string_view document) {
  auto snapshot = core::WorkflowSnapshot::from_json(document);
  // The parse error is kept and wrapped as a serialization error.
  if (!snapshot) {
    return std::unexpected(persistence::BackendError::serialization(std::move(snapshot.error())));
  }
  return std::move(*snapshot);
}

}  // namespace velmor::runtime::serialization::json
