#pragma once
// PyDurableEngine: the Python class that runs workflows durably on a store,
// with a checkpoint after every step, and drives stored instances: pause,
// cancel, unpause, signal and resume.
//
// Every method runs its work on the calling thread with the interpreter lock
// released while it waits; a walk's task attempts take the lock for the
// Python call only. A method called from inside a running task (on the same
// thread, the lock held by the task) is served the same way. While a run or
// resume waits for a task's retry, Python's signal handlers run now and then:
// Ctrl-C raises KeyboardInterrupt from the call, and the store keeps the
// run's last checkpoint for a later resume. A task that raises
// KeyboardInterrupt or SystemExit ends the call the same way, with that very
// exception: the attempt is not counted as a failure, the run's claim is
// released, and a later resume runs the task again. When the interrupt came
// while a coroutine task ran on a helper thread (an engine called from a
// thread that already runs an event loop), the claim is kept, and renewed,
// until that thread's task has returned: nobody runs the task again while it
// still runs. Its result is not saved.
//
// Not thread-safe as a Python object: call with the interpreter lock held.
// The engine's value is immutable, and any number of threads may use one
// engine at once.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "py_error.h"
#include "py_ref.h"
#include "velmor/persistence/backend.h"
#include "velmor/persistence/errors.h"
#include "velmor/runtime/claim_keeper.h"
#include "velmor/runtime/task_executor.h"

namespace velmor::py {

struct DurableEngineValue {
  // Holds the engine's own store (for PostgreSQL, a pool of its own) and
  // renews the claims of the engine's runs and resumes on it, on a thread
  // and (for PostgreSQL) a connection of its own; never null.
  std::shared_ptr<runtime::ClaimKeeper> keeper;
};

extern PyType_Spec durable_engine_spec;

namespace durable_engine {

// Raises `_velmor.BackendError` with the error's display text.
Unexpected backend_err_to_py(const persistence::BackendError& error);

// The task executor of a walk over `task_registry` (a dict or a subclass of
// one). Each attempt takes the interpreter lock (attempts fail with "Failed
// to acquire Python GIL" when the interpreter is not running), calls the
// task and gives back its output or its failure text: the exception's
// qualified type name, ": " and its str(). A KeyboardInterrupt or
// SystemExit is no failure: the attempt throws Interrupted (interrupted.h)
// with the exception left set, naming the task when it still runs on a
// helper thread, so call the walk inside interruptible(). The
// registry is released, under the lock, with the executor's last copy.
runtime::TaskExecutor make_task_executor(PyRef task_registry);

}  // namespace durable_engine
}  // namespace velmor::py
