/*
 * Defines the PyWorker Python type. `__new__` parses and range-checks the id, backend, poll
 * interval and claim lifetime into a WorkerValue. `start` takes a list of (workflow, registry
 * dict) pairs and converts and checks all of them. Only then does it build a workflow table keyed
 * by definition hash, install the exit hook, open a store and spawn a pooled worker thread. The
 * started worker is remembered so the exit hook can wait for it, and is returned wrapped in a
 * PyWorkerHandle. Each workflow gets its own task executor built from its registry.
 */
#include "py_worker.h"

#include <system_error>
#include <utility>
#include <vector>

#include "args.h"
#include "convert.h"
#include "entry_guard.h"
#include "gil.h"
#include "messages.h"
#include "module_state.h"
#include "object.h"
#include "py_worker_handle.h"
#include "py_workflow.h"
#include "started_workers.h"
#include "exceptions.h"
#include "velmor/postgres/pool.h"
#include "velmor/runtime/held_run.h"
#include "velmor/runtime/worker.h"
#include "worker_task_executor.h"

namespace velmor::py {
namespace {

using Value = WorkerValue;

// worker_id and backend are required; the two durations are optional.
constexpr Signature<4> kNew{
    "PyWorker.__new__",
    {Name::worker_id, Name::backend, Name::poll_interval_secs, Name::claim_ttl_secs},
    2};
constexpr Signature<1> kStart{"PyWorker.start", {Name::workflows}, 1};

constexpr double kDefaultPollIntervalSecs = 5.0;
// Taken from the runtime's default claim lifetime, whole seconds only.
constexpr double kDefaultClaimTtlSecs = static_cast<double>(runtime::kDefaultClaimTtl.secs);

PyResult<double> seconds_or(PyObject* obj, const char* name, double fallback) {
  // Only an omitted argument falls back; any value actually passed goes through `to_f64`.
  if (obj == nullptr) return fallback;
  return argument(name, to_f64(obj));
}

// The worker's loop cannot be paced by a zero poll interval, and its claim
// heartbeat (every half lifetime) not by a claim lifetime below two
// nanoseconds: both are refused with the out-of-range values.
PyResult<core::Duration> positive_duration(double seconds, std::string_view refusal,
                                           std::uint64_t min_nanos) {
  // `seconds_to_duration` already refuses negative, NaN, infinite and oversized values; this
  // function adds only the lower bound.
  auto duration = seconds_to_duration(seconds, refusal);
  if (!duration) return duration;
  // The bound is checked only below one second. For example, 0 s 1 ns passes as a poll interval
  // (minimum 1 ns), but as a claim lifetime it is refused (minimum 2 ns, so half of it is not
  // zero). 0.0 seconds is refused for both.
  if (duration->secs == 0 && duration->nanos < min_nanos) {
    return set_error(PyExc_ValueError, refusal);
  }
  return duration;
}

PyObject* worker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyResult<PyRef> {
    auto state = state_of_type(type);
    if (!state) return Unexpected(state.error());
    auto parsed = parse_tuple(**state, kNew, args, kwargs);
    if (!parsed) return Unexpected(parsed.error());
    const auto& a = *parsed;
    auto worker_id = argument("worker_id", to_string(a[0]));
    if (!worker_id) return Unexpected(worker_id.error());
    auto poll_secs = seconds_or(a[2], "poll_interval_secs", kDefaultPollIntervalSecs);
    if (!poll_secs) return Unexpected(poll_secs.error());
    auto ttl_secs = seconds_or(a[3], "claim_ttl_secs", kDefaultClaimTtlSecs);
    if (!ttl_secs) return Unexpected(ttl_secs.error());

    // The backend is converted only after the id and both numbers have parsed, so a bad duration
    // is reported before a bad backend.
    auto backend = store_choice_of(**state, a[1]);
    if (!backend) return Unexpected(backend.error());

    auto poll_interval = positive_duration(*poll_secs, messages::kPollIntervalOutOfRange, 1);
    if (!poll_interval) return Unexpected(poll_interval.error());
    auto claim_ttl = positive_duration(*ttl_secs, messages::kClaimTtlOutOfRange, 2);
    if (!claim_ttl) return Unexpected(claim_ttl.error());
    return new_object(
        type, Value{std::move(*backend), std::move(*worker_id), *poll_interval, *claim_ttl});
  });
}

// Reads the id under a shared borrow, like every other reader of the value.
PyObject* worker_repr(PyObject* self) {
  return guard([&]() -> PyResult<PyRef> {
    auto* worker = as_object<Value>(self);
    auto reading = worker->flag.shared();
    if (!reading) return Unexpected(reading.error());
    return py_str(messages::worker_repr(worker->value.worker_id));
  });
}

// One (workflow, task registry) pair of `start`, the workflow held under a
// shared borrow until `start` returns.
struct ServedPair {
  // Holding this borrow inside the pair keeps the workflow shared-borrowed until the pairs vector
  // is destroyed when `start` returns, so the workflow cannot be borrowed exclusively meanwhile.
  BorrowFlag::Shared reading;
  std::string definition_hash;
  core::SharedContinuation definition;
  // An owned reference, so the dict stays alive even if the list or tuple that held it is changed
  // or freed.
  PyRef registry;
};

PyResult<ServedPair> to_served_pair(const ModuleState& state, PyObject* item) {
  if (!PyTuple_Check(item)) return set_not_instance(item, "tuple");
  // The unchecked tuple macros are used only after PyTuple_Check has passed and, for item access,
  // after the size check.
  const Py_ssize_t size = PyTuple_GET_SIZE(item);
  if (size != 2) {
    return set_error(PyExc_ValueError,
                     messages::wrong_tuple_length(2, static_cast<std::size_t>(size)));
  }
  auto workflow = to_workflow(state, PyTuple_GET_ITEM(item, 0));
  if (!workflow) return Unexpected(workflow.error());
  PyObject* registry = PyTuple_GET_ITEM(item, 1);
  // PyDict_Check also accepts dict subclasses.
  if (!PyDict_Check(registry)) return set_not_instance(registry, "dict");
  auto reading = (*workflow)->flag.shared();
  if (!reading) return Unexpected(reading.error());
  return ServedPair{std::move(*reading), (*workflow)->value.definition_hash,
                    (*workflow)->value.continuation, PyRef::borrow(registry)};
}

PyObject* start(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyResult<PyRef> {
    auto state = state_of_type(Py_TYPE(self));
    if (!state) return Unexpected(state.error());
    auto parsed = parse_fastcall(**state, kStart, args, nargs, kwnames);
    if (!parsed) return Unexpected(parsed.error());
    auto* worker = as_object<Value>(self);
    // The worker's configuration stays shared-borrowed for the whole of `start`.
    auto reading = worker->flag.shared();
    if (!reading) return Unexpected(reading.error());
    const Value& config = worker->value;

    // A PostgreSQL worker writes its id into claims.
    if (config.backend.postgres_url && config.worker_id.find('\0') != std::string::npos) {
      return set_error(PyExc_ValueError, messages::kWorkerIdHoldsNul);
    }
    // The whole list is converted and checked before anything is built.
    auto pairs = argument("workflows", to_list((*parsed)[0], [&](PyObject* item) {
                            return to_served_pair(**state, item);
                          }));
    if (!pairs) return Unexpected(pairs.error());
    // Every pair is checked before any executor or store exists, so a bad workflow anywhere in the
    // list leaves nothing half started.
    for (const ServedPair& pair : *pairs) {
      // Runs record results by node id: a repeated one would skip a node.
      if (auto repeated = pair.definition->repeated_id()) {
        return raise_error(ExceptionId::WorkflowError,
                           runtime::RuntimeError(core::WorkflowError::DuplicateTaskId{*repeated})
                               .display());
      }
    }

    // Each workflow's tasks run from its own registry: two workflows may
    // give one task id different callables.
    runtime::WorkflowTable table;
    // `insert_or_assign` means that when two pairs share a definition hash, the later pair's
    // definition and registry replace the earlier one.
    for (ServedPair& pair : *pairs) {
      std::vector<PyRef> registry;
      registry.push_back(std::move(pair.registry));
      // Each executor is shared and const; it owns its single registry reference.
      auto executor = std::make_shared<const runtime::TaskExecutor>(
          worker::make_worker_task_executor(std::move(registry)));
      table.insert_or_assign(pair.definition_hash,
                             runtime::ExternalWorkflow{std::move(pair.definition), executor});
    }
    // Every served workflow has its own; the worker's is never asked.
    auto executor =
        std::make_shared<const runtime::TaskExecutor>(worker::make_worker_task_executor({}));

    // The exit hook is in place before any thread is spawned, so a worker started here can be
    // waited for at interpreter exit.
    if (auto hook = worker::ensure_exit_hook(); !hook) return Unexpected(hook.error());
    // A store call stuck on a silent server must fail while the worker's
    // claim still holds, so that a renewal can be retried in time.
    postgres::PoolOptions pool_options;
    // The pool's timeout for an unanswered call is derived from the claim lifetime.
    pool_options.unanswered_timeout = postgres::unanswered_timeout_for_claims(config.claim_ttl);
    // Each `start` opens its own store from the backend choice.
    auto store = open_own_store(config.backend, pool_options);
    if (!store) return Unexpected(store.error());

    runtime::PooledWorker pooled;
    pooled.worker_id = config.worker_id;
    pooled.claim_ttl = config.claim_ttl;
    pooled.backend = std::move(*store);
    // The pooled worker's own registry is empty: tasks are found through the per-workflow
    // executors in the table.
    pooled.registry = std::make_shared<const core::TaskRegistry>();
    pooled.batch_size = 1;
    pooled.poll_interval = config.poll_interval;

    std::shared_ptr<worker::StartedWorker> started;
    // Spawning a thread can throw std::system_error. If `remember` throws after the spawn,
    // `started` is already set and the worker is told to stop.
    try {
      started = std::make_shared<worker::StartedWorker>(runtime::PooledWorker::spawn_with_executor(
          std::move(pooled), std::move(table), std::move(executor)));
      worker::remember(started);
    } catch (const std::system_error& e) {
      // A worker whose end cannot be watched is stopped; the exit hook still
      // waits for it.
      if (started) started->handle().shutdown();
      // The message includes the system error's text.
      return set_error(PyExc_RuntimeError, messages::spawn_failed(e.what()));
    }
    // The handle takes over the shared pointer; the remembered list keeps its own copy.
    return new_worker_handle(**state, std::move(started));
  });
}

PyMethodDef methods[] = {
    {"start", as_method(start), kFastMethod,
     "start($self, workflows)\n--\n\n"
     "Start the worker. Returns a handle for lifecycle control.\n\n"
     "Args:\n"
     "    workflows: List of `(Workflow, task_registry_dict)` tuples"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("PyWorker(worker_id, backend, poll_interval_secs=5.0, claim_ttl_secs=300.0)"
                       "\n--\n\n"
                       "Distributed workflow worker.\n\n"
                       "Polls a backend for available tasks, claims them, and executes them\n"
                       "using registered Python task functions.\n\n"
                       "Args:\n"
                       "    `worker_id`: Unique identifier for this worker node\n"
                       "    backend: Either `InMemoryBackend()` or `PostgresBackend(url)`\n"
                       "    `poll_interval_secs`: Seconds between polls (default: 5.0)\n"
                       "    `claim_ttl_secs`: Task claim TTL in seconds (default: 300.0)")},
    {Py_tp_new, reinterpret_cast<void*>(worker_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Value>)},
    {Py_tp_repr, reinterpret_cast<void*>(worker_repr)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

}  // namespace

PyType_Spec worker_spec = {
    "builtins.PyWorker", static_cast<int>(sizeof(Object<Value>)), 0, Py_TPFLAGS_DEFAULT, slots,
};

}  // namespace velmor::py
