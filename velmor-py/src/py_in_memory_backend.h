#pragma once
// PyInMemoryBackend: the Python class that chooses the in-memory store. Each
// object makes one new, empty InMemoryBackend; every engine and worker made
// from the object shares that store, and it lives as long as any of them.
//
// How to use (engines and workers): `in_memory_store_of(state, obj)` gives
// the object's store, or nothing when `obj` is not a PyInMemoryBackend.
//
// Not thread-safe: call with the interpreter lock held. The store itself is
// thread-safe.

#include <memory>
#include <optional>

#include "module_state.h"
#include "object.h"
#include "velmor/persistence/in_memory.h"

namespace velmor::py {

struct InMemoryBackendValue {
  std::shared_ptr<persistence::InMemoryBackend> backend;
};

// The store of a PyInMemoryBackend (one more handle on it); nothing for any
// other object. Raises nothing.
std::optional<std::shared_ptr<persistence::InMemoryBackend>> in_memory_store_of(
    const ModuleState& state, PyObject* obj);

extern PyType_Spec in_memory_backend_spec;

}  // namespace velmor::py
