#pragma once
// JsonCodec: the snapshot codec the PostgreSQL store is built with. A snapshot
// is stored as its JSON document (velmor/core/snapshot_json.h); the codec
// turns the document's reader refusals into store errors, so that a stored
// snapshot that cannot be read reaches the store's caller as
// BackendError::Serialization ("Serialization error: " and the reader's
// message, which ends with the line and column of the refusal). It sits
// with the store interfaces, below the runtime, so that a store reaches it
// without linking the runtime.
//
// Immutable: share freely across threads (it holds no data).

#include <string_view>

#include "velmor/core/bytes.h"
#include "velmor/core/snapshot.h"
#include "velmor/persistence/errors.h"

namespace velmor::persistence::serialization::json {

class JsonCodec {
 public:
  // The snapshot's document. Writing does not fail; the result keeps the
  // store's error path the same for both directions.
  [[nodiscard]] static BackendResult<core::Bytes> encode(
      const core::WorkflowSnapshot& snapshot);

  // Reads a whole document into a new snapshot.
  [[nodiscard]] static BackendResult<core::WorkflowSnapshot> decode(
      std::string_view document);
};

}  // namespace velmor::persistence::serialization::json
