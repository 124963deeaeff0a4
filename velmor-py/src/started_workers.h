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
// Thread-safe: all functions may be called concurrently.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "py_error.h"
#include "velmor/runtime/worker.h"

namespace velmor::py::worker {

// One started worker, shared by its PyWorkerHandle and the list of started
// workers.
struct StartedWorker {
  explicit StartedWorker(runtime::WorkerHandle h) : handle(std::move(h)) {}
  runtime::WorkerHandle handle;
};

// Registers the exit hook with `atexit` the first time it is called.
// Requires: the interpreter lock is held.
PyResult<void> ensure_exit_hook();

// Adds a worker to the list; it stays there until forget() or the exit hook.
void remember(std::shared_ptr<StartedWorker> worker);

// Takes a joined worker off the list.
void forget(const StartedWorker* worker);

}  // namespace velmor::py::worker
