#include "started_workers.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "entry_guard.h"
#include "gil.h"

namespace velmor::py::worker {
namespace {

// Process-wide, as the worker threads are: the exit hook must find every
// worker, whichever import of the module started it.
std::mutex g_mutex;
// Guarded by g_mutex.
std::vector<std::shared_ptr<StartedWorker>> g_started;
// Set once, under the interpreter lock.
bool g_hook_registered = false;

// Stops every started worker, then joins them with the interpreter lock
// released: a worker in the middle of a Python task needs the lock to finish
// it, and each worker drops its task registries under the lock as it ends.
PyObject* stop_workers(PyObject* /*module*/, PyObject* /*unused*/) {
  return guard([&]() -> PyResult<PyRef> {
    std::vector<std::shared_ptr<StartedWorker>> workers;
    {
      std::scoped_lock lock(g_mutex);
      workers.swap(g_started);
    }
    for (const auto& worker : workers) worker->handle.shutdown();
    without_gil([&] {
      // The loops' outcomes are nobody's business at exit.
      for (const auto& worker : workers) (void)worker->handle.join();
    });
    return PyRef::borrow(Py_None);
  });
}

PyMethodDef g_stop_workers_def = {
    "_stop_velmor_workers", stop_workers, METH_NOARGS,
    "Stop and join the Velmor workers still running at interpreter exit."};

}  // namespace

PyResult<void> ensure_exit_hook() {
  if (g_hook_registered) return {};
  auto function = PyRef::checked(PyCFunction_New(&g_stop_workers_def, nullptr));
  if (!function) return Unexpected(function.error());
  auto atexit = PyRef::checked(PyImport_ImportModule("atexit"));
  if (!atexit) return Unexpected(atexit.error());
  auto done = PyRef::checked(PyObject_CallMethod(atexit->get(), "register", "O", function->get()));
  if (!done) return Unexpected(done.error());
  g_hook_registered = true;
  return {};
}

void remember(std::shared_ptr<StartedWorker> worker) {
  std::scoped_lock lock(g_mutex);
  g_started.push_back(std::move(worker));
}

void forget(const StartedWorker* worker) {
  std::shared_ptr<StartedWorker> dropped;  // released outside the mutex
  std::scoped_lock lock(g_mutex);
  auto it = std::find_if(g_started.begin(), g_started.end(),
                         [&](const auto& held) { return held.get() == worker; });
  if (it == g_started.end()) return;
  dropped = std::move(*it);
  g_started.erase(it);
}

}  // namespace velmor::py::worker
