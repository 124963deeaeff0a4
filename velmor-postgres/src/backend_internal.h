#pragma once
// PostgresBackendTestAccess: lowers a store's checkpoint limit, so that tests
// reach it with documents of a few kilobytes rather than half a gigabyte.
//
// Not thread-safe: call it before the store is shared with other threads.

#include <cstddef>

#include "velmor/postgres/backend.h"

namespace velmor::postgres {

class PostgresBackendTestAccess {
 public:
  static void set_checkpoint_limit(PostgresBackend& store, std::size_t bytes) {
    store.checkpoint_limit_ = bytes;
  }
};

}  // namespace velmor::postgres
