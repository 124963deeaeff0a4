#pragma once
// PyPostgresBackend: the Python class that chooses the PostgreSQL store. The
// object connects once when it is made (pool, server version check,
// migrations) and keeps its URL, from which every durable engine and every
// started worker made from it opens a pool of its own.
//
// The URL is never shown: the repr is "PostgresBackend(...)"; a URL holding a
// NUL character raises ValueError before anything connects; a URL the client
// cannot read or would misread is refused with a text that quotes none of it;
// and a failure text has every password of the URL masked.
//
// How to use (engines and workers): `postgres_backend_of(state, obj)` gives a
// copy of the object's URL and one more handle on its store, or nothing when
// `obj` is not a PyPostgresBackend; `connect_store(url, options)` opens a
// store of one's own, with the interpreter lock released while it connects.
//
// Not thread-safe: call with the interpreter lock held. The store itself is
// thread-safe.

#include <memory>
#include <optional>
#include <string>

#include "module_state.h"
#include "object.h"
#include "velmor/postgres/backend.h"

namespace velmor::py {

struct PostgresBackendValue {
  std::string url;
  std::shared_ptr<postgres::PostgresBackend> backend;
};

// A copy of a PyPostgresBackend's value; nothing for any other object.
// Raises nothing.
std::optional<PostgresBackendValue> postgres_backend_of(const ModuleState& state, PyObject* obj);

// A new store connected to `url` with a pool made by `options`, waiting with
// the interpreter lock released; a failure raises the built-in RuntimeError
// with the store error's display text, the URL's passwords masked.
// Requires: the interpreter lock is held.
PyResult<std::shared_ptr<postgres::PostgresBackend>> connect_store(
    const std::string& url, const postgres::PoolOptions& options = {});

// `text` with every password of `url` masked wherever it occurs.
std::string without_password(std::string text, const std::string& url);

extern PyType_Spec postgres_backend_spec;

}  // namespace velmor::py
