#include "workflow_engine.h"

#include <utility>

#include "args.h"
#include "codec.h"
#include "convert.h"
#include "engine.h"
#include "entry_guard.h"
#include "exceptions.h"
#include "interrupted.h"
#include "messages.h"
#include "module_state.h"
#include "object.h"
#include "py_workflow.h"
#include "signal_checking_clock.h"
#include "velmor/runtime/execution/executors.h"

namespace velmor::py {
namespace {

// The engine has no fields; the type still carries the borrow flag of every
// object of the module.
struct WorkflowEngineValue {};
using Value = WorkflowEngineValue;

constexpr Signature<0> kNew{"PyWorkflowEngine.__new__", {}, 0};
constexpr Signature<3> kRun{
    "PyWorkflowEngine.run", {Name::workflow, Name::input, Name::task_registry}, 3};

PyObject* workflow_engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyResult<PyRef> {
    auto state = state_of_type(type);
    if (!state) return Unexpected(state.error());
    auto parsed = parse_tuple(**state, kNew, args, kwargs);
    if (!parsed) return Unexpected(parsed.error());
    return new_object(type, Value{});
  });
}

PyObject* workflow_engine_repr(PyObject* /*self*/) {
  return guard([&]() -> PyResult<PyRef> { return py_str(messages::kWorkflowEngineRepr); });
}

PyResult<PyObject*> to_task_registry(PyObject* obj) {
  if (!PyDict_Check(obj)) return set_not_instance(obj, "dict");
  return obj;
}

// Every failure is tried again as far as the task's retry policy allows.
bool retry_predicate(const runtime::TaskError& /*error*/) { return true; }

// Runs each attempt on this thread, which holds the interpreter lock for the
// whole run; a failure becomes its text with the traceback. A task that
// raises KeyboardInterrupt or SystemExit ends the run with that exception,
// neither retried nor made a TaskError.
runtime::TaskExecutor sync_task_executor(PyObject* task_registry) {
  return [task_registry](std::string_view task_id, const core::Bytes& input,
                         runtime::TaskInputKind input_kind)
             -> std::expected<core::Bytes, runtime::TaskError> {
    auto output = engine::execute_python_task(task_id, input, input_kind, task_registry);
    if (output) return std::move(*output);
    if (stop_requested()) throw Interrupted{};
    return std::unexpected(
        runtime::TaskError{engine::take_failure_text(engine::WithTraceback::Yes)});
  };
}

PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyResult<PyRef> {
    auto state = state_of_type(Py_TYPE(self));
    if (!state) return Unexpected(state.error());
    auto parsed = parse_fastcall(**state, kRun, args, nargs, kwnames);
    if (!parsed) return Unexpected(parsed.error());
    auto engine_reading = as_object<Value>(self)->flag.shared();
    if (!engine_reading) return Unexpected(engine_reading.error());
    auto workflow = argument("workflow", to_workflow(**state, (*parsed)[0]));
    if (!workflow) return Unexpected(workflow.error());
    auto workflow_reading = (*workflow)->flag.shared();
    if (!workflow_reading) return Unexpected(workflow_reading.error());
    auto registry_arg = argument("task_registry", to_task_registry((*parsed)[2]));
    if (!registry_arg) return Unexpected(registry_arg.error());
    // Held for the run: a task could drop the caller's last reference.
    PyRef task_registry = PyRef::borrow(*registry_arg);

    auto input = codec::encode_pyobject((*parsed)[1]);
    if (!input) return Unexpected(input.error());
    core::SharedContinuation root = (*workflow)->value.continuation;

    // The lock stays held throughout, retry waits and delays included: the
    // walk calls Python for every attempt on this very thread. Its waits stop
    // at Ctrl-C, which raises KeyboardInterrupt out of run, and a task's own
    // KeyboardInterrupt or SystemExit leaves run the same way; nothing of the
    // run is kept, as after any other failure.
    auto output = interruptible([&] {
      return runtime::executors::execute_continuation_sync(
          *root, std::move(*input), sync_task_executor(task_registry.get()), retry_predicate,
          signal_checking_clock());
    });
    if (!output) return Unexpected(output.error());
    if (!*output) return raise_error(ExceptionId::TaskError, output->error().display());
    return codec::decode_to_pyobject(**output);
  });
}

PyMethodDef methods[] = {
    {"run", as_method(run), kFastMethod,
     "run($self, workflow, input, task_registry)\n--\n\n"
     "Run a workflow to completion.\n\n"
     "Args:\n"
     "    workflow: The workflow to execute\n"
     "    input: Input data for the first task\n"
     "    `task_registry`: dict mapping `task_id` -> callable\n\n"
     "Returns:\n"
     "    The final workflow output\n\n"
     "All orchestration logic runs inside the compiled engine. "
     "Python tasks are called directly."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "PyWorkflowEngine()\n--\n\n"
                    "Python-exposed workflow engine.\n\n"
                    "The compiled engine drives all execution. "
                    "Python provides task implementations via `run()`.")},
    {Py_tp_new, reinterpret_cast<void*>(workflow_engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Value>)},
    {Py_tp_repr, reinterpret_cast<void*>(workflow_engine_repr)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

}  // namespace

PyType_Spec workflow_engine_spec = {
    "builtins.PyWorkflowEngine",
    static_cast<int>(sizeof(Object<Value>)),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace velmor::py
