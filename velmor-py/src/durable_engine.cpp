#include "durable_engine.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "args.h"
#include "codec.h"
#include "control_args.h"
#include "convert.h"
#include "engine.h"
#include "entry_guard.h"
#include "exceptions.h"
#include "gil.h"
#include "interrupted.h"
#include "messages.h"
#include "module_state.h"
#include "object.h"
#include "py_workflow.h"
#include "py_workflow_status.h"
#include "signal_checking_clock.h"
#include "store_choice.h"
#include "velmor/core/clock.h"
#include "velmor/core/holder.h"
#include "velmor/runtime/execution/lifecycle.h"
#include "velmor/runtime/held_run.h"

namespace velmor::py {
namespace {

using Value = DurableEngineValue;
using runtime::lifecycle::RunOutcome;
using Keeper = runtime::ClaimKeeper;

constexpr Signature<1> kNew{"PyDurableEngine.__new__", {Name::backend}, 1};
constexpr Signature<4> kRun{"PyDurableEngine.run",
                            {Name::workflow, Name::instance_id, Name::input, Name::task_registry},
                            4};
constexpr Signature<3> kResume{
    "PyDurableEngine.resume", {Name::workflow, Name::instance_id, Name::task_registry}, 3};
constexpr Signature<3> kPause{
    "PyDurableEngine.pause", {Name::instance_id, Name::reason, Name::paused_by}, 1};
constexpr Signature<3> kCancel{
    "PyDurableEngine.cancel", {Name::instance_id, Name::reason, Name::cancelled_by}, 1};
constexpr Signature<1> kUnpause{"PyDurableEngine.unpause", {Name::instance_id}, 1};
constexpr Signature<3> kSendSignal{
    "PyDurableEngine.send_signal", {Name::instance_id, Name::signal_name, Name::payload}, 3};

// Who holds a run while an engine's run or resume carries it on: a name of
// its own for every call, so that two calls never take each other's claims
// for their own. The name tells this machine and this process (a forked
// child names itself), so that a run whose engine died here is taken over
// at once; elsewhere its claim lapses within the engine's short lifetime.
runtime::RunHolder engine_holder() {
  static std::atomic<std::uint64_t> calls{0};
  return runtime::RunHolder{core::holder::engine_holder_id(++calls), runtime::kEngineClaimTtl,
                            runtime::kEngineRenewEvery};
}

// A walk run with the interpreter lock released, or the exception that
// stopped it (interrupted.h): one that a signal handler raised during one of
// its waits (a retry back-off), or a KeyboardInterrupt or SystemExit that a
// task raised. The walk then unwinds without another save and lets go of its
// claim on the way, so the store keeps the last checkpoint (after a wait, the
// failed attempt and its retry time; after a task, the run standing at that
// task, the interrupted attempt not counted) and a resume carries on from it,
// as after a process that stopped.
template <class Walk>
auto walk_without_gil(Walk&& walk) -> PyResult<decltype(walk())> {
  return interruptible([&] { return without_gil(std::forward<Walk>(walk)); });
}

PyObject* durable_engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyResult<PyRef> {
    auto state = state_of_type(type);
    if (!state) return Unexpected(state.error());
    auto parsed = parse_tuple(**state, kNew, args, kwargs);
    if (!parsed) return Unexpected(parsed.error());
    auto choice = store_choice_of(**state, (*parsed)[0]);
    if (!choice) return Unexpected(choice.error());
    // For PostgreSQL a pool of the engine's own, opened from the URL.
    auto store = open_own_store(*choice);
    if (!store) return Unexpected(store.error());
    return new_object(type, Value{std::make_shared<runtime::ClaimKeeper>(
                                std::move(*store), signal_checking_clock())});
  });
}

PyObject* durable_engine_repr(PyObject* /*self*/) {
  return guard([&]() -> PyResult<PyRef> { return py_str("DurableEngine(...)"); });
}

// One method call: the module state, the parsed arguments and a handle on
// the engine's keeper (and through it its store), taken under a shared
// borrow held for the whole call.
template <std::size_t N, class Body>
PyObject* engine_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        const Signature<N>& sig, Body body) {
  return guard([&]() -> PyResult<PyRef> {
    auto state = state_of_type(Py_TYPE(self));
    if (!state) return Unexpected(state.error());
    auto parsed = parse_fastcall(**state, sig, args, nargs, kwnames);
    if (!parsed) return Unexpected(parsed.error());
    auto* engine = as_object<Value>(self);
    auto reading = engine->flag.shared();
    if (!reading) return Unexpected(reading.error());
    std::shared_ptr<runtime::ClaimKeeper> keeper = engine->value.keeper;
    return body(**state, *parsed, *keeper);
  });
}

PyResult<PyObject*> to_task_registry(PyObject* obj) {
  if (!PyDict_Check(obj)) return set_not_instance(obj, "dict");
  return obj;
}

// What run and resume take from their workflow argument, copied so that the
// walk needs no Python object. The borrow keeps the workflow unchanged for
// the call.
struct WorkflowParts {
  BorrowFlag::Shared reading;
  std::string definition_hash;
  core::SharedContinuation tree;
};

PyResult<WorkflowParts> workflow_parts(const ModuleState& state, PyObject* obj) {
  auto workflow = argument("workflow", to_workflow(state, obj));
  if (!workflow) return Unexpected(workflow.error());
  auto reading = (*workflow)->flag.shared();
  if (!reading) return Unexpected(reading.error());
  return WorkflowParts{std::move(*reading), (*workflow)->value.definition_hash,
                       (*workflow)->value.continuation};
}

// The status object of a run or resume; a runtime error is raised as
// WorkflowError with its text, an output that cannot be decoded as the
// decoder's exception.
PyResult<PyRef> status_object(const ModuleState& state,
                              runtime::RuntimeResult<RunOutcome> outcome) {
  if (!outcome) return raise_error(ExceptionId::WorkflowError, outcome.error().display());
  auto& [status, output] = *outcome;
  WorkflowStatusValue value = status_value_from(std::move(status));
  if (output) {
    auto decoded = codec::decode_to_pyobject(*output);
    if (!decoded) return Unexpected(decoded.error());
    value.output = std::move(*decoded);
  }
  return new_workflow_status(state, std::move(value));
}

PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return engine_method(
      self, args, nargs, kwnames, kRun,
      [](const ModuleState& state, const Args<4>& a, Keeper& keeper) -> PyResult<PyRef> {
        auto workflow = workflow_parts(state, a[0]);
        if (!workflow) return Unexpected(workflow.error());
        auto instance_id = argument("instance_id", to_string(a[1]));
        if (!instance_id) return Unexpected(instance_id.error());
        auto registry = argument("task_registry", to_task_registry(a[3]));
        if (!registry) return Unexpected(registry.error());
        auto input = codec::encode_pyobject(a[2]);
        if (!input) return Unexpected(input.error());

        const core::WorkflowContinuation& tree = *workflow->tree;
        std::string first_task_id(tree.first_task_id());
        auto executor = durable_engine::make_task_executor(PyRef::borrow(*registry));
        auto outcome = walk_without_gil([&] {
          return runtime::lifecycle::run_held(
              keeper, engine_holder(), tree, workflow->definition_hash, *instance_id, first_task_id,
              std::move(*input), executor, signal_checking_clock());
        });
        if (!outcome) return Unexpected(outcome.error());
        return status_object(state, std::move(*outcome));
      });
}

PyObject* resume(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return engine_method(
      self, args, nargs, kwnames, kResume,
      [](const ModuleState& state, const Args<3>& a, Keeper& keeper) -> PyResult<PyRef> {
        auto workflow = workflow_parts(state, a[0]);
        if (!workflow) return Unexpected(workflow.error());
        auto instance_id = argument("instance_id", to_string(a[1]));
        if (!instance_id) return Unexpected(instance_id.error());
        auto registry = argument("task_registry", to_task_registry(a[2]));
        if (!registry) return Unexpected(registry.error());

        const core::WorkflowContinuation& tree = *workflow->tree;
        auto executor = durable_engine::make_task_executor(PyRef::borrow(*registry));
        auto outcome = walk_without_gil([&] {
          return runtime::lifecycle::resume_held(keeper, engine_holder(), tree,
                                                 workflow->definition_hash, *instance_id, executor,
                                                 signal_checking_clock());
        });
        if (!outcome) return Unexpected(outcome.error());
        return status_object(state, std::move(*outcome));
      });
}

// None, or the store's error raised as BackendError.
PyResult<PyRef> none_or_raise(const persistence::BackendResult<void>& result) {
  if (!result) return durable_engine::backend_err_to_py(result.error());
  return py_none();
}

// pause and cancel: the request is stamped once every argument is converted.
template <std::size_t N>
PyObject* request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  const Signature<N>& sig, core::SignalKind kind, const char* requester) {
  return engine_method(
      self, args, nargs, kwnames, sig,
      [&](const ModuleState&, const Args<N>& a, Keeper& keeper) -> PyResult<PyRef> {
        persistence::Backend& store = keeper.store();
        auto request = request_args(a, requester);
        if (!request) return Unexpected(request.error());
        core::SignalRequest signal{std::move(request->reason), std::move(request->requested_by),
                                   signal_checking_clock().now()};
        return none_or_raise(
            without_gil([&] { return store.store_signal(request->instance_id, kind, signal); }));
      });
}

PyObject* pause(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return request(self, args, nargs, kwnames, kPause, core::SignalKind::Pause, "paused_by");
}

PyObject* cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return request(self, args, nargs, kwnames, kCancel, core::SignalKind::Cancel, "cancelled_by");
}

PyObject* unpause(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return engine_method(
      self, args, nargs, kwnames, kUnpause,
      [](const ModuleState&, const Args<1>& a, Keeper& keeper) -> PyResult<PyRef> {
        persistence::Backend& store = keeper.store();
        auto instance_id = argument("instance_id", to_string(a[0]));
        if (!instance_id) return Unexpected(instance_id.error());
        // The store's own unpause, one step under its lock; the snapshot it
        // returns is not needed.
        auto unpaused = without_gil([&] { return store.unpause(*instance_id); });
        if (!unpaused) return durable_engine::backend_err_to_py(unpaused.error());
        return py_none();
      });
}

PyObject* send_signal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return engine_method(
      self, args, nargs, kwnames, kSendSignal,
      [](const ModuleState&, const Args<3>& a, Keeper& keeper) -> PyResult<PyRef> {
        persistence::Backend& store = keeper.store();
        auto signal = signal_args(a);
        if (!signal) return Unexpected(signal.error());
        return none_or_raise(without_gil([&] {
          return store.send_event(signal->instance_id, signal->signal_name,
                                  std::move(signal->payload));
        }));
      });
}

PyMethodDef methods[] = {
    {"run", as_method(run), kFastMethod,
     "run($self, workflow, instance_id, input, task_registry)\n--\n\n"
     "Run a workflow to completion with checkpointing."},
    {"resume", as_method(resume), kFastMethod,
     "resume($self, workflow, instance_id, task_registry)\n--\n\n"
     "Resume a workflow from a saved checkpoint."},
    {"pause", as_method(pause), kFastMethod,
     "pause($self, instance_id, reason=None, paused_by=None)\n--\n\n"
     "Request pausing of a running workflow."},
    {"cancel", as_method(cancel), kFastMethod,
     "cancel($self, instance_id, reason=None, cancelled_by=None)\n--\n\n"
     "Request cancellation of a running workflow."},
    {"unpause", as_method(unpause), kFastMethod,
     "unpause($self, instance_id)\n--\n\nUnpause a paused workflow so it can be resumed."},
    {"send_signal", as_method(send_signal), kFastMethod,
     "send_signal($self, instance_id, signal_name, payload)\n--\n\n"
     "Send an external signal (event) to a workflow instance.\n\n"
     "The payload is buffered per (`instance_id`, `signal_name`) in FIFO order.\n"
     "The next time the workflow resumes and reaches the matching\n"
     "`wait_for_signal` node, it will consume the oldest buffered event."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("PyDurableEngine(backend)\n--\n\n"
                       "Durable workflow engine with checkpointing, cancellation, and resume.\n\n"
                       "The engine's checkpointing runtime persists the workflow state after each "
                       "task.\n"
                       "Python provides task implementations via a callback dictionary.\n\n"
                       "Accepts either `InMemoryBackend` or `PostgresBackend`.")},
    {Py_tp_new, reinterpret_cast<void*>(durable_engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Value>)},
    {Py_tp_repr, reinterpret_cast<void*>(durable_engine_repr)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Releases the registry with the interpreter lock, whichever thread drops
// the last copy of the executor.
struct ReleaseUnderGil {
  void operator()(PyObject* registry) const {
    auto gil = GilTaken::take();
    // Without a running interpreter there is nothing left to release into.
    if (gil) Py_DECREF(registry);
  }
};

}  // namespace

namespace durable_engine {

Unexpected backend_err_to_py(const persistence::BackendError& error) {
  return raise_error(ExceptionId::BackendError, error.display());
}

runtime::TaskExecutor make_task_executor(PyRef task_registry) {
  std::shared_ptr<PyObject> registry(task_registry.release(), ReleaseUnderGil{});
  return [registry = std::move(registry)](
             std::string_view task_id, const core::Bytes& input,
             runtime::TaskInputKind input_kind) -> std::expected<core::Bytes, runtime::TaskError> {
    auto gil = GilTaken::take();
    if (!gil) return std::unexpected(runtime::TaskError{std::string(messages::kGilUnavailable)});
    auto helper_end = std::make_shared<runtime::TaskEnd>();
    auto output =
        engine::execute_python_task(task_id, input, input_kind, registry.get(), helper_end);
    if (output) return std::move(*output);
    // Ctrl-C or sys.exit() in a task stops the caller, not the task: the walk
    // unwinds with the exception set, letting go of the interpreter lock here
    // and of the run's claim further up, unless the task still runs on a
    // helper thread: then the claim waits for its end.
    if (stop_requested()) {
      Interrupted interrupted;
      if (helper_end->abandon()) interrupted.still_running = std::move(helper_end);
      throw interrupted;
    }
    return std::unexpected(
        runtime::TaskError{engine::take_failure_text(engine::WithTraceback::No)});
  };
}

}  // namespace durable_engine

PyType_Spec durable_engine_spec = {
    "builtins.PyDurableEngine",
    static_cast<int>(sizeof(Object<Value>)),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace velmor::py
