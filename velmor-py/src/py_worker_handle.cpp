/*
 * Defines PyWorkerHandle, which Python code cannot instantiate; only `new_worker_handle` creates
 * it, and `start` calls that. It holds a shared pointer to a StartedWorker, which each method
 * reads under a short shared borrow through `worker_of`. `shutdown` asks the worker to stop.
 * `join` waits for its end in slices with the interpreter lock released, then drops it from the
 * remembered list. The control methods parse their arguments, build one store operation and run it
 * with `run_control`, mapping backend errors to Python exceptions.
 */
#include "py_worker_handle.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "args.h"
#include "control_args.h"
#include "convert.h"
#include "durable_engine.h"
#include "entry_guard.h"
#include "gil.h"
#include "messages.h"
#include "object.h"
#include "velmor/core/clock.h"

namespace velmor::py {
namespace {

using Value = WorkerHandleValue;

// Only instance_id is required here and in kPause; send_signal below requires all three
// parameters.
constexpr Signature<3> kCancel{
    "PyWorkerHandle.cancel_workflow", {Name::instance_id, Name::reason, Name::cancelled_by}, 1};
constexpr Signature<3> kPause{
    "PyWorkerHandle.pause_workflow", {Name::instance_id, Name::reason, Name::paused_by}, 1};
constexpr Signature<1> kUnpause{"PyWorkerHandle.unpause_workflow", {Name::instance_id}, 1};
constexpr Signature<3> kSendSignal{
    "PyWorkerHandle.send_signal", {Name::instance_id, Name::signal_name, Name::payload}, 3};

// The handle's worker, taken under a shared borrow for the moment of reading.
PyResult<std::shared_ptr<worker::StartedWorker>> worker_of(PyObject* self) {
  // The shared pointer is copied out, so the worker stays alive for the caller after the borrow
  // ends.
  auto* handle = as_object<Value>(self);
  auto reading = handle->flag.shared();
  if (!reading) return Unexpected(reading.error());
  return handle->value.worker;
}

// Returns a fixed text and never reads the handle's value.
PyObject* worker_handle_repr(PyObject* /*self*/) {
  return guard([&]() -> PyResult<PyRef> { return py_str(messages::kWorkerHandleRepr); });
}

PyObject* shutdown(PyObject* self, PyObject* /*unused*/) {
  return guard([&]() -> PyResult<PyRef> {
    auto worker = worker_of(self);
    if (!worker) return Unexpected(worker.error());
    (*worker)->handle().shutdown();
    return py_none();
  });
}

PyObject* join(PyObject* self, PyObject* /*unused*/) {
  return guard([&]() -> PyResult<PyRef> {
    auto worker = worker_of(self);
    if (!worker) return Unexpected(worker.error());
    // A task cannot wait for the end of its own worker: that join returns at
    // once, and the worker, still running, stays on the exit hook's list.
    if ((*worker)->handle().on_worker_thread()) return py_none();
    // The wait wakes every tenth of a second to run signal handlers, so that
    // Ctrl-C stops a program waiting for its worker.
    constexpr auto kSlice = std::chrono::milliseconds(100);
    // `wait_ended` runs without the lock and returns true once the worker has ended within the
    // slice. `PyErr_CheckSignals` needs the lock, so it runs between slices.
    while (!without_gil([&] { return (*worker)->wait_ended(kSlice); })) {
      // A handler that raises, such as KeyboardInterrupt, ends the join with the worker still
      // remembered.
      if (PyErr_CheckSignals() < 0) return error_already_set();
    }
    // Reached only after the worker has ended, so the exit hook no longer needs to wait for it.
    worker::forget(worker->get());
    return py_none();
  });
}

// Runs one store operation with the worker's store on this thread, the
// interpreter lock released while the store works (a PostgreSQL round trip,
// a wait for a pooled connection), so that the worker's Python tasks and
// every other thread go on meanwhile.
PyResult<PyRef> control(const std::shared_ptr<worker::StartedWorker>& worker,
                        const runtime::ControlOperation& operation) {
  // The operation runs on the calling thread, not on the worker's thread.
  auto result = without_gil([&] { return worker->handle().run_control(operation); });
  // Store failures become Python exceptions through the durable engine's shared mapping.
  if (!result) return durable_engine::backend_err_to_py(result.error());
  return py_none();
}

// Common path for the control methods: arguments are parsed before the worker is read, so a bad
// call fails without touching the handle.
template <std::size_t N, class Body>
PyObject* control_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         const Signature<N>& sig, Body body) {
  return guard([&]() -> PyResult<PyRef> {
    auto state = state_of_type(Py_TYPE(self));
    if (!state) return Unexpected(state.error());
    auto parsed = parse_fastcall(**state, sig, args, nargs, kwnames);
    if (!parsed) return Unexpected(parsed.error());
    auto worker = worker_of(self);
    if (!worker) return Unexpected(worker.error());
    return body(*parsed, *worker);
  });
}

// pause_workflow and cancel_workflow: the request's time is taken just
// before it is stored.
template <std::size_t N>
PyObject* request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  const Signature<N>& sig, core::SignalKind kind, const char* requester) {
  return control_method(
      self, args, nargs, kwnames, sig,
      [&](const Args<N>& a,
          const std::shared_ptr<worker::StartedWorker>& worker) -> PyResult<PyRef> {
        // `requester` is the name of the third parameter ("cancelled_by" or "paused_by"), passed
        // on to the shared request parsing.
        auto request = request_args(a, requester);
        if (!request) return Unexpected(request.error());
        // The operation captures by reference; this is valid because `control` runs it before
        // returning.
        return control(worker, [&](persistence::Backend& store) {
          core::SignalRequest signal{request->reason, request->requested_by,
                                     core::Clock::system().now()};
          return store.store_signal(request->instance_id, kind, signal);
        });
      });
}

PyObject* cancel_workflow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return request(self, args, nargs, kwnames, kCancel, core::SignalKind::Cancel, "cancelled_by");
}

PyObject* pause_workflow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return request(self, args, nargs, kwnames, kPause, core::SignalKind::Pause, "paused_by");
}

PyObject* unpause_workflow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return control_method(
      self, args, nargs, kwnames, kUnpause,
      [](const Args<1>& a,
         const std::shared_ptr<worker::StartedWorker>& worker) -> PyResult<PyRef> {
        auto instance_id = argument("instance_id", to_string(a[0]));
        if (!instance_id) return Unexpected(instance_id.error());
        // The store's own unpause checks and changes the snapshot in one
        // step, so a change stored in between is not overwritten.
        return control(worker,
                       [&](persistence::Backend& store) -> persistence::BackendResult<void> {
                         // Only the outcome matters; the unpause result's value is dropped.
                         auto unpaused = store.unpause(*instance_id);
                         if (!unpaused) return std::unexpected(unpaused.error());
                         return {};
                       });
      });
}

PyObject* send_signal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return control_method(
      self, args, nargs, kwnames, kSendSignal,
      [](const Args<3>& a,
         const std::shared_ptr<worker::StartedWorker>& worker) -> PyResult<PyRef> {
        auto signal = signal_args(a);
        if (!signal) return Unexpected(signal.error());
        return control(worker, [&](persistence::Backend& store) {
          // The payload can be moved because the operation runs once.
          return store.send_event(signal->instance_id, signal->signal_name,
                                  std::move(signal->payload));
        });
      });
}

// `shutdown` and `join` take no arguments; the control methods use the fast calling convention
// with keyword names.
PyMethodDef methods[] = {
    {"shutdown", shutdown, METH_NOARGS, "shutdown($self)\n--\n\nRequest a graceful shutdown."},
    {"join", join, METH_NOARGS,
     "join($self)\n--\n\n"
     "Wait for the worker to finish. Releases the GIL while waiting.\n\n"
     "This only waits \xe2\x80\x94 call [`shutdown`] first to request a graceful stop."},
    {"cancel_workflow", as_method(cancel_workflow), kFastMethod,
     "cancel_workflow($self, instance_id, reason=None, cancelled_by=None)\n--\n\n"
     "Request cancellation of a workflow.\n\n"
     "Stores a cancel signal in the backend. The worker picks it up\n"
     "at the next task boundary."},
    {"pause_workflow", as_method(pause_workflow), kFastMethod,
     "pause_workflow($self, instance_id, reason=None, paused_by=None)\n--\n\n"
     "Request pausing of a workflow."},
    {"unpause_workflow", as_method(unpause_workflow), kFastMethod,
     "unpause_workflow($self, instance_id)\n--\n\nUnpause a paused workflow."},
    {"send_signal", as_method(send_signal), kFastMethod,
     "send_signal($self, instance_id, signal_name, payload)\n--\n\n"
     "Send an external signal to a workflow."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no tp_new slot; together with the spec's flag, this keeps Python from creating handles.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Handle for controlling a running worker.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Value>)},
    {Py_tp_repr, reinterpret_cast<void*>(worker_handle_repr)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

}  // namespace

// The type is looked up from the module state, so the handle belongs to the same module as the
// worker that made it.
PyResult<PyRef> new_worker_handle(const ModuleState& state,
                                  std::shared_ptr<worker::StartedWorker> worker) {
  return new_object(state.type(ClassId::WorkerHandle), Value{std::move(worker)});
}

// Py_TPFLAGS_DISALLOW_INSTANTIATION makes calling PyWorkerHandle() from Python raise TypeError.
PyType_Spec worker_handle_spec = {
    "builtins.PyWorkerHandle",
    static_cast<int>(sizeof(Object<Value>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

}  // namespace velmor::py
