/*
 * Turns a Python backend object into a StoreChoice and, from a choice, opens the store an engine
 * or worker uses; in-memory stores are shared as they are, PostgreSQL ones are connected anew from
 * the URL.
 */
#include "store_choice.h"

#include <utility>

#include "messages.h"
#include "py_in_memory_backend.h"
#include "py_postgres_backend.h"

namespace velmor::py {

PyResult<StoreChoice> store_choice_of(const ModuleState& state, PyObject* obj) {
  if (auto store = in_memory_store_of(state, obj)) {
    return StoreChoice{std::move(*store), std::nullopt};
  }
  if (auto postgres = postgres_backend_of(state, obj)) {
    return StoreChoice{std::move(postgres->backend), std::move(postgres->url)};
  }
  return set_error(PyExc_TypeError, messages::kBackendMustBe);
}

PyResult<std::shared_ptr<persistence::Backend>> open_own_store(
    const StoreChoice& choice, const postgres::PoolOptions& options) {
  // Without a URL the choice is in-memory, and its store itself is returned, shared.
  if (!choice.postgres_url) return choice.store;
  auto store = connect_store(*choice.postgres_url, options);
  if (!store) return Unexpected(store.error());
  return std::shared_ptr<persistence::Backend>(std::move(*store));
}

}  // namespace velmor::py
