#pragma once
// The workers this process has started and not yet joined, and the exit hook
// that stops and joins them before the interpreter finalizes, so that no
// worker thread runs a Python task, or drops a Python reference, once
// Python is gone.
//
// A started worker is kept here also when its PyWorkerHandle is dropped: the
// worker goes on serving until the program ends (or its loop ends by itself),
// as a dropped handle must not stop it.
//
// Only the workers started in this process are on its list: in a process
// forked from it, a parent's worker does not run (its end is there at once),
// and the exit hook stops and joins the child's own workers alone.
//
// Thread-safe: all functions and members may be called concurrently.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "py_error.h"
#include "velmor/runtime/worker.h"

namespace velmor::py::worker {

// One started worker, shared by its PyWorkerHandle and the list of started
// workers.
//
// Its end is awaited through one joiner thread, started when it is
// remembered (or by the first wait), which also takes it off the list of
// started workers once it has ended, so that an ended worker whose handle
// was dropped without a join does not keep its store (a PostgreSQL pool)
// until the program ends:
// the worker's own join lets only its first caller wait for the end (later
// and concurrent ones return at once), and every waiter here, a Python join
// and the exit hook alike, must learn of the true end. Waiting in slices
// lets a Python join run signal handlers (Ctrl-C) while it waits.
class StartedWorker : public std::enable_shared_from_this<StartedWorker> {
 public:
  explicit StartedWorker(runtime::WorkerHandle handle);
  StartedWorker(const StartedWorker&) = delete;
  StartedWorker& operator=(const StartedWorker&) = delete;

  const runtime::WorkerHandle& handle() const { return handle_; }

  // Waits at most `slice` for the worker thread to end; true once it has.
  // Requires: not called from a task of this worker (it cannot end then).
  bool wait_ended(std::chrono::milliseconds slice);

 private:
  friend void remember(std::shared_ptr<StartedWorker> worker);

  // Starts the joiner thread unless it runs already. Throws std::system_error
  // when the thread cannot be made.
  void watch();

  runtime::WorkerHandle handle_;
  std::once_flag joiner_started_;
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  // Guarded by mutex_.
  bool ended_ = false;
};

// Registers the exit hook with `atexit` the first time it is called.
// Requires: the interpreter lock is held.
PyResult<void> ensure_exit_hook();

// Adds a worker to the list; it stays there until it has ended, forget() or
// the exit hook. Throws std::system_error when the thread that waits for its
// end cannot be made; the worker stays on the list then.
void remember(std::shared_ptr<StartedWorker> worker);

// Takes an ended worker off the list.
void forget(const StartedWorker* worker);

}  // namespace velmor::py::worker
