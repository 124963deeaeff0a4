#include "worker_task_executor.h"

#include <memory>
#include <string>
#include <utility>

#include "convert.h"
#include "engine.h"
#include "forked_child.h"
#include "gil.h"
#include "messages.h"
#include "velmor/core/process.h"

namespace velmor::py::worker {
namespace {

// The registries, dropped with the interpreter lock whichever thread lets go
// of the executor last. Without a running interpreter there is nothing left
// to release them into.
struct Registries {
  std::vector<PyRef> dicts;

  explicit Registries(std::vector<PyRef> d) : dicts(std::move(d)) {}
  Registries(const Registries&) = delete;
  Registries& operator=(const Registries&) = delete;
  ~Registries() {
    auto gil = GilTaken::take();
    if (!gil) {
      for (PyRef& dict : dicts) (void)dict.release();
    }
    dicts.clear();  // while the lock is still held
  }
};

// The first registry holding `task_id`, by the dict's own lookup (a
// subclass's __contains__ is not called); a lookup that raises counts as a
// registry without the id.
PyObject* registry_with(const Registries& registries, std::string_view task_id) {
  auto key = py_str(task_id);
  if (!key) {
    PyErr_Clear();
    return nullptr;
  }
  for (const PyRef& dict : registries.dicts) {
    int found = PyDict_Contains(dict.get(), key->get());
    if (found > 0) return dict.get();
    if (found < 0) PyErr_Clear();
  }
  return nullptr;
}

}  // namespace

runtime::TaskExecutor make_worker_task_executor(std::vector<PyRef> registries) {
  auto shared = std::make_shared<const Registries>(std::move(registries));
  return [shared = std::move(shared), origin = core::process::Origin()](
             std::string_view task_id, const core::Bytes& input,
             runtime::TaskInputKind input_kind) -> std::expected<core::Bytes, runtime::TaskError> {
    auto gil = GilTaken::take();
    if (!gil) return std::unexpected(runtime::TaskError{std::string(messages::kGilUnavailable)});
    PyObject* registry = registry_with(*shared, task_id);
    if (registry == nullptr) {
      return std::unexpected(runtime::TaskError{messages::task_not_in_any_registry(task_id)});
    }
    // The registry stays alive across the call even if the task empties the
    // others: the executor holds every one of them.
    auto output = engine::execute_python_task(task_id, input, input_kind, registry);
    // The task forked on the worker's thread, and this is the child's copy
    // of the call: the worker's loop is not this process's to go on with.
    if (!origin.is_this_process()) end_forked_child();
    if (output) return std::move(*output);
    // A KeyboardInterrupt or SystemExit too: nobody on this thread waits for
    // it, and the worker must go on serving, so it fails the task.
    return std::unexpected(
        runtime::TaskError{engine::take_failure_text(engine::WithTraceback::No)});
  };
}

}  // namespace velmor::py::worker
