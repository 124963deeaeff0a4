#pragma once
// PyWorker: the Python class that configures a worker (id, backend object,
// poll interval, claim lifetime) and starts it: `start` serves a list of
// built workflows with their task registries on a thread of its own, named
// "velmor-worker-" + id, and returns the PyWorkerHandle that controls it.
// Every start is a separate worker with its own thread and, for PostgreSQL,
// its own connection pool opened from the backend object's URL.
//
// Not thread-safe as a Python object: call with the interpreter lock held.
// The value never changes after construction.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include "store_choice.h"
#include "velmor/core/duration.h"

namespace velmor::py {

struct WorkerValue {
  // Of a PostgreSQL backend only the URL is used: a start opens a store of
  // its own from it.
  StoreChoice backend;
  std::string worker_id;
  core::Duration poll_interval;
  core::Duration claim_ttl;
};

extern PyType_Spec worker_spec;

}  // namespace velmor::py
