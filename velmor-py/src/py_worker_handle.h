#pragma once
// PyWorkerHandle: the Python object that controls one started worker: stop
// it, wait for its thread, and make control requests for workflow instances
// (signal events, pause, cancel, unpause), which run on the calling thread
// against the worker's own store and never wait for the worker's thread, so
// that they may be made from anywhere, also from a thread that the worker's
// running task waits for. Made only by PyWorker.start.
//
// Not thread-safe as a Python object: call with the interpreter lock held.
// Any number of threads may use one handle at once; every blocking method
// releases the lock while it waits.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "module_state.h"
#include "py_error.h"
#include "py_ref.h"
#include "started_workers.h"

namespace velmor::py {

struct WorkerHandleValue {
  std::shared_ptr<worker::StartedWorker> worker;
};

PyResult<PyRef> new_worker_handle(const ModuleState& state,
                                  std::shared_ptr<worker::StartedWorker> worker);

extern PyType_Spec worker_handle_spec;

}  // namespace velmor::py
