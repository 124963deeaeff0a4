#pragma once
// The task executor of a started worker: runs a task by id from the task
// registries that were given to PyWorker.start, searching them in the order
// given. A registry is chosen by task id alone, whichever workflow the task
// belongs to, and is referenced, never copied, so a task added to one after
// the start is found.
//
// Thread-safe: the executor may be called from any thread; each call takes
// the interpreter lock for the whole attempt. The registries are released,
// under the lock, with the executor's last copy.

#include <vector>

#include "py_ref.h"
#include "velmor/runtime/task_executor.h"

namespace velmor::py::worker {

// Requires: the interpreter lock is held; every registry is a dict or an
// instance of a subclass of dict.
runtime::TaskExecutor make_worker_task_executor(std::vector<PyRef> registries);

}  // namespace velmor::py::worker
