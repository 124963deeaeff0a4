#include "started_workers.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "entry_guard.h"
#include "gil.h"
#include "velmor/core/process.h"

namespace velmor::py::worker {
namespace {

// The workers one process started. Process-wide, as the worker threads are:
// the exit hook must find every worker, whichever import of the module
// started it. A process forked from this one has a list of its own, which
// starts empty: the parent's workers do not run there.
struct StartedList {
  std::mutex mutex;
  // Guarded by mutex.
  std::vector<std::shared_ptr<StartedWorker>> workers;
};
core::process::PerProcess<StartedList> g_lists(std::make_shared<StartedList>());

StartedList& started_list() {
  return *g_lists.get([](const StartedList&) { return std::make_shared<StartedList>(); });
}

// Set once, under the interpreter lock.
bool g_hook_registered = false;

// Stops every started worker, then joins them with the interpreter lock
// released: a worker in the middle of a Python task needs the lock to finish
// it, and each worker drops its task registries under the lock as it ends.
// A task that starts another worker meanwhile puts it on the list again, so
// the list is taken until it stays empty.
PyObject* stop_workers(PyObject* /*module*/, PyObject* /*unused*/) {
  return guard([&]() -> PyResult<PyRef> {
    StartedList& list = started_list();
    for (;;) {
      std::vector<std::shared_ptr<StartedWorker>> workers;
      {
        std::scoped_lock lock(list.mutex);
        workers.swap(list.workers);
      }
      if (workers.empty()) break;
      for (const auto& worker : workers) worker->handle().shutdown();
      without_gil([&] {
        for (const auto& worker : workers) {
          while (!worker->wait_ended(std::chrono::hours(1))) {
          }
        }
      });
    }
    return PyRef::borrow(Py_None);
  });
}

PyMethodDef g_stop_workers_def = {
    "_stop_velmor_workers", stop_workers, METH_NOARGS,
    "Stop and join the Velmor workers still running at interpreter exit."};

}  // namespace

StartedWorker::StartedWorker(runtime::WorkerHandle handle) : handle_(std::move(handle)) {}

void StartedWorker::watch() {
  // A worker of the process this one was forked from has no thread here to
  // wait for.
  if (!handle_.runs_in_this_process()) return;
  std::call_once(joiner_started_, [this] {
    // Detached: it holds this object until the worker has ended, and no
    // waiter needs more than the flag it sets.
    core::process::start_quiet_thread([self = shared_from_this()] {
      // A thread takes its maker's name, and a worker's task may start a
      // worker: without a name of its own this thread, which may outlive the
      // exit hook by a moment, would pass for a worker thread.
      (void)pthread_setname_np(pthread_self(), "velmor-joiner");
      // How the loop ended is nobody's business here: a stop, a failed task
      // search and a panic inside the loop end the worker alike.
      (void)self->handle_.join();
      // Before the flag: once the exit hook has seen every flag, no joiner
      // touches the list any more.
      forget(self.get());
      {
        std::scoped_lock lock(self->mutex_);
        self->ended_ = true;
      }
      self->ended_cv_.notify_all();
    }).detach();
  });
}

bool StartedWorker::wait_ended(std::chrono::milliseconds slice) {
  if (!handle_.runs_in_this_process()) return true;
  watch();
  std::unique_lock lock(mutex_);
  return ended_cv_.wait_for(lock, slice, [this] { return ended_; });
}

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
  {
    StartedList& list = started_list();
    std::scoped_lock lock(list.mutex);
    list.workers.push_back(worker);
  }
  worker->watch();
}

void forget(const StartedWorker* worker) {
  std::shared_ptr<StartedWorker> dropped;  // released outside the mutex
  StartedList& list = started_list();
  std::scoped_lock lock(list.mutex);
  auto it = std::find_if(list.workers.begin(), list.workers.end(),
                         [&](const auto& held) { return held.get() == worker; });
  if (it == list.workers.end()) return;
  dropped = std::move(*it);
  list.workers.erase(it);
}

}  // namespace velmor::py::worker
