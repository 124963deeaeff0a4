#pragma once
// StoreChoice: the store that a Python backend object chooses for the
// durable engine and the worker. A PyInMemoryBackend gives its own store,
// shared; a PyPostgresBackend gives its store and its URL, from which every
// engine and every started worker opens a pool of its own.
//
// Engines and workers reach a store through the store contract alone
// (persistence::Backend). Its operations are each store's own: the pause and
// cancel checks and unpause apply a request in one step, never the
// contract's default bodies, which load, change and save separately (a save
// made in between would be overwritten).
//
// Not thread-safe: call with the interpreter lock held. The stores themselves
// are thread-safe.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include "module_state.h"
#include "py_error.h"
#include "velmor/persistence/backend.h"
#include "velmor/postgres/pool.h"

namespace velmor::py {

struct StoreChoice {
  // The backend object's own store (never null).
  std::shared_ptr<persistence::Backend> store;
  // Set for a PostgreSQL backend: the URL that engines and started workers
  // open their own pools from.
  std::optional<std::string> postgres_url;
};

// The choice of a PyInMemoryBackend or a PyPostgresBackend; any other object
// raises TypeError.
PyResult<StoreChoice> store_choice_of(const ModuleState& state, PyObject* obj);

// The store that an engine or a started worker works on: the in-memory store
// itself, or a PostgreSQL store connected anew from the URL (connect_store)
// with a pool made by `options`.
PyResult<std::shared_ptr<persistence::Backend>> open_own_store(
    const StoreChoice& choice, const postgres::PoolOptions& options = {});

}  // namespace velmor::py
