/*
 * Implements the Python PyFlowBuilder type. The constructor records a name. Each of then,
 * wait_for_signal, delay and add_fork runs through mutator: it parses its arguments, converts and
 * checks them at once, and appends one BuilderTask step. build folds the steps from last to first
 * into continuation nodes, so the first step becomes the root. It then hashes the root's
 * serializable form and returns a new Workflow object named after the builder. Mutators hold the
 * builder's flag through exclusive() and build through shared() while they touch the step list.
 */
#include "py_flow_builder.h"

#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "args.h"
#include "branch_chain.h"
#include "convert.h"
#include "entry_guard.h"
#include "messages.h"
#include "module_state.h"
#include "object.h"
#include "py_task_metadata.h"
#include "py_workflow.h"
#include "velmor/core/workflow.h"

namespace velmor::py {
namespace {

using Value = FlowBuilderValue;
using core::WorkflowContinuation;

// In every signature, the last field equals the number of leading parameters that the docstrings
// below list without a default: 1 for then, 2 for wait_for_signal, delay and add_fork.
constexpr Signature<1> kNew{"PyFlowBuilder.__new__", {Name::name}, 1};
constexpr Signature<2> kThen{"PyFlowBuilder.then", {Name::task_id, Name::metadata}, 1};
constexpr Signature<3> kWaitForSignal{
    "PyFlowBuilder.wait_for_signal", {Name::signal_id, Name::signal_name, Name::timeout_secs}, 2};
constexpr Signature<2> kDelay{"PyFlowBuilder.delay", {Name::delay_id, Name::seconds}, 2};
constexpr Signature<3> kAddFork{
    "PyFlowBuilder.add_fork", {Name::branches, Name::join_id, Name::join_metadata}, 2};

// A fast-call method body: (state, the builder, its parsed arguments).
template <std::size_t N, class Body>
PyObject* mutator(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  const Signature<N>& sig, Body body) {
  // The arguments are parsed before the flag is taken. The step is appended only after body
  // succeeds, so a failed call leaves the step list exactly as it was. Success returns None.
  return guard([&]() -> PyResult<PyRef> {
    auto state = state_of_type(Py_TYPE(self));
    if (!state) return Unexpected(state.error());
    auto parsed = parse_fastcall(**state, sig, args, nargs, kwnames);
    if (!parsed) return Unexpected(parsed.error());
    auto* builder = as_object<Value>(self);
    auto writing = builder->flag.exclusive();
    if (!writing) return Unexpected(writing.error());
    auto step = body(**state, *parsed);
    if (!step) return Unexpected(step.error());
    builder->value.tasks.push_back(std::move(*step));
    return py_none();
  });
}

// None or omitted gives the default metadata.
PyResult<core::TaskMetadata> convert_metadata(const std::optional<TaskMetadataValue>& copy) {
  // An absent copy gives default-constructed metadata. A present copy may still be refused by
  // to_core_metadata.
  if (!copy) return core::TaskMetadata{};
  return to_core_metadata(*copy);
}

// A delay's seconds or a signal wait's timeout: finite, not below zero and
// below 2^64 seconds, so that the build can always make it a duration.
PyResult<double> check_seconds(double seconds, std::string_view out_of_range,
                               std::string_view too_long) {
  // NaN fails every comparison, so it is tested by name rather than caught by seconds < 0.0.
  // Infinity and -1.0 both raise out_of_range. The duration made here is discarded and serves only
  // to check that the value fits.
  if (std::isnan(seconds) || std::isinf(seconds) || seconds < 0.0) {
    return set_error(PyExc_ValueError, out_of_range);
  }
  if (auto duration = seconds_to_duration(seconds, too_long); !duration) {
    return Unexpected(duration.error());
  }
  return seconds;
}

PyObject* flow_builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyResult<PyRef> {
    auto state = state_of_type(type);
    if (!state) return Unexpected(state.error());
    auto parsed = parse_tuple(**state, kNew, args, kwargs);
    if (!parsed) return Unexpected(parsed.error());
    // Only the name is stored, and the step list starts empty.
    auto name = argument("name", to_string((*parsed)[0]));
    if (!name) return Unexpected(name.error());
    return new_object(type, Value{.name = std::move(*name), .tasks = {}});
  });
}

PyObject* then(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return mutator(self, args, nargs, kwnames, kThen,
                 [](const ModuleState& state, const Args<2>& a) -> PyResult<BuilderTask::Step> {
                   auto task_id = argument("task_id", to_string(a[0]));
                   if (!task_id) return Unexpected(task_id.error());
                   // Metadata is converted inside the call itself, so bad metadata fails then()
                   // rather than build().
                   auto copy = argument("metadata", to_task_metadata_copy(state, a[1]));
                   if (!copy) return Unexpected(copy.error());
                   auto metadata = convert_metadata(*copy);
                   if (!metadata) return Unexpected(metadata.error());
                   return BuilderTask::Task{std::move(*task_id), std::move(*metadata)};
                 });
}

PyObject* wait_for_signal(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return mutator(
      self, args, nargs, kwnames, kWaitForSignal,
      [](const ModuleState&, const Args<3>& a) -> PyResult<BuilderTask::Step> {
        auto signal_id = argument("signal_id", to_string(a[0]));
        if (!signal_id) return Unexpected(signal_id.error());
        auto signal_name = argument("signal_name", to_string(a[1]));
        if (!signal_name) return Unexpected(signal_name.error());
        // When no timeout is given, the inner value is empty: no range check runs and the Signal
        // stores no timeout. A value of 1.5 passes and is stored as 1.5.
        auto timeout = argument("timeout_secs", optional(a[2], to_f64));
        if (!timeout) return Unexpected(timeout.error());
        if (*timeout) {
          auto checked =
              check_seconds(**timeout, messages::kTimeoutOutOfRange, messages::kTimeoutTooLong);
          if (!checked) return Unexpected(checked.error());
        }
        return BuilderTask::Signal{std::move(*signal_id), std::move(*signal_name), *timeout};
      });
}

PyObject* delay(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return mutator(self, args, nargs, kwnames, kDelay,
                 [](const ModuleState&, const Args<2>& a) -> PyResult<BuilderTask::Step> {
                   auto delay_id = argument("delay_id", to_string(a[0]));
                   if (!delay_id) return Unexpected(delay_id.error());
                   auto seconds = argument("seconds", to_f64(a[1]));
                   if (!seconds) return Unexpected(seconds.error());
                   auto checked = check_seconds(*seconds, messages::kDelayOutOfRange,
                                                messages::kDelayTooLong);
                   if (!checked) return Unexpected(checked.error());
                   // The seconds are stored as a double, and make_node converts them into a
                   // duration at build time.
                   return BuilderTask::Delay{std::move(*delay_id), *seconds};
                 });
}

// A branch pair as given: the task id and, unconverted yet, its metadata.
using RawPair = std::pair<std::string, std::optional<TaskMetadataValue>>;

// Each branch item must be exactly a 2-tuple of task id and metadata. For example, ('a',) raises
// ValueError with wrong_tuple_length(2, 1), and a list raises the not-an-instance TypeError.
PyResult<RawPair> to_branch_pair(const ModuleState& state, PyObject* item) {
  if (!PyTuple_Check(item)) return set_not_instance(item, "tuple");
  const Py_ssize_t size = PyTuple_GET_SIZE(item);
  if (size != 2) {
    return set_error(PyExc_ValueError,
                     messages::wrong_tuple_length(2, static_cast<std::size_t>(size)));
  }
  auto task_id = to_string(PyTuple_GET_ITEM(item, 0));
  if (!task_id) return Unexpected(task_id.error());
  auto metadata = to_task_metadata_copy(state, PyTuple_GET_ITEM(item, 1));
  if (!metadata) return Unexpected(metadata.error());
  return RawPair{std::move(*task_id), std::move(*metadata)};
}

PyResult<std::vector<std::vector<RawPair>>> to_branches(const ModuleState& state,
                                                        PyObject* branches) {
  // Two nested to_list calls give one vector of pairs per branch. The metadata in those pairs
  // stays unconverted at this stage.
  return to_list(branches, [&](PyObject* branch) {
    return to_list(branch, [&](PyObject* item) { return to_branch_pair(state, item); });
  });
}

PyObject* add_fork(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return mutator(self, args, nargs, kwnames, kAddFork,
                 [](const ModuleState& state, const Args<3>& a) -> PyResult<BuilderTask::Step> {
                   // argument() rewrites a TypeError from inside any nested pair so that it reads
                   // as an error of 'branches'.
                   auto raw_branches = argument("branches", to_branches(state, a[0]));
                   if (!raw_branches) return Unexpected(raw_branches.error());
                   auto join_id = argument("join_id", to_string(a[1]));
                   if (!join_id) return Unexpected(join_id.error());
                   auto join_copy = argument("join_metadata", to_task_metadata_copy(state, a[2]));
                   if (!join_copy) return Unexpected(join_copy.error());

                   // The shape is checked before any metadata is converted, so an empty
                   // branch is reported even beside metadata that would be refused.
                   if (raw_branches->empty()) {
                     return set_error(PyExc_ValueError, messages::kForkWithoutBranches);
                   }
                   // Example: branches [[('a', None)], []] fail with branch_without_tasks(1), the
                   // zero-based index of the empty branch.
                   for (std::size_t i = 0; i < raw_branches->size(); ++i) {
                     if ((*raw_branches)[i].empty()) {
                       return set_error(PyExc_ValueError, messages::branch_without_tasks(i));
                     }
                   }

                   BuilderTask::Fork fork;
                   fork.branches.reserve(raw_branches->size());
                   for (auto& raw_branch : *raw_branches) {
                     BranchPairs branch;
                     branch.reserve(raw_branch.size());
                     for (auto& [task_id, copy] : raw_branch) {
                       // Metadata is converted in branch order and then pair order, so the first
                       // refused one is the one reported.
                       auto metadata = convert_metadata(copy);
                       if (!metadata) return Unexpected(metadata.error());
                       branch.emplace_back(std::move(task_id), std::move(*metadata));
                     }
                     fork.branches.push_back(std::move(branch));
                   }
                   // The join metadata is converted last, after every branch's metadata.
                   auto join_metadata = convert_metadata(*join_copy);
                   if (!join_metadata) return Unexpected(join_metadata.error());
                   fork.join_id = std::move(*join_id);
                   fork.join_metadata = std::move(*join_metadata);
                   return fork;
                 });
}

// The node of one step, followed by `rest`.
PyResult<core::OwnedContinuation> make_node(const BuilderTask::Step& step,
                                            core::OwnedContinuation rest) {
  // A task node takes its timeout and retries from the converted metadata, and rest becomes its
  // successor.
  if (const auto* task = std::get_if<BuilderTask::Task>(&step)) {
    return WorkflowContinuation::task(task->task_id, task->metadata.timeout,
                                      task->metadata.retries, std::move(rest));
  }
  if (const auto* delay_step = std::get_if<BuilderTask::Delay>(&step)) {
    // This uses the same too-long message as the check made when the delay was recorded.
    auto duration = seconds_to_duration(delay_step->seconds, messages::kDelayTooLong);
    if (!duration) return Unexpected(duration.error());
    return WorkflowContinuation::delay(delay_step->delay_id, *duration, std::move(rest));
  }
  if (const auto* signal = std::get_if<BuilderTask::Signal>(&step)) {
    std::optional<core::Duration> timeout;
    if (signal->timeout_secs) {
      auto duration = seconds_to_duration(*signal->timeout_secs, messages::kTimeoutTooLong);
      if (!duration) return Unexpected(duration.error());
      timeout = *duration;
    }
    return WorkflowContinuation::await_signal(signal->signal_id, signal->signal_name, timeout,
                                              std::move(rest));
  }
  // Every alternative not matched above is read as a Fork.
  const auto& fork = std::get<BuilderTask::Fork>(step);
  // The fork's id: the first task id of each branch, joined by "||".
  std::string fork_id;
  // Example: branches starting with tasks 'a' and 'b' give the id 'a||b'. Empty branches would be
  // skipped, although add_fork never records one.
  bool first = true;
  for (const auto& branch : fork.branches) {
    if (branch.empty()) continue;
    if (!first) fork_id += "||";
    fork_id += branch.front().first;
    first = false;
  }
  std::vector<core::SharedContinuation> chains;
  chains.reserve(fork.branches.size());
  // Each branch becomes its own chain with no successor. Only the join is followed by rest, so the
  // steps after the fork run after the join.
  for (const auto& branch : fork.branches) {
    auto chain = build_branch_chain(branch);
    if (!chain) return Unexpected(chain.error());
    chains.push_back(std::move(*chain));
  }
  auto join = WorkflowContinuation::task(fork.join_id, fork.join_metadata.timeout,
                                         fork.join_metadata.retries, std::move(rest));
  return WorkflowContinuation::fork(std::move(fork_id), std::move(chains), std::move(join));
}

PyObject* build(PyObject* self, PyObject* /*unused*/) {
  return guard([&]() -> PyResult<PyRef> {
    auto state = state_of_type(Py_TYPE(self));
    if (!state) return Unexpected(state.error());
    auto* builder = as_object<Value>(self);
    // The flag is held shared for the whole fold, because the steps are only read.
    auto reading = builder->flag.shared();
    if (!reading) return Unexpected(reading.error());
    const auto& tasks = builder->value.tasks;
    // An empty builder is refused here instead of producing an empty continuation.
    if (tasks.empty()) return set_error(PyExc_ValueError, messages::kWorkflowWithoutTasks);

    core::OwnedContinuation rest;
    // Folding backwards lets each node own its successor. For example, with steps [then a, delay
    // d, then b], b is built around an empty rest, d around b, and a around d, which leaves a as
    // the root.
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
      auto node = make_node(*it, std::move(rest));
      if (!node) return Unexpected(node.error());
      rest = std::move(*node);
    }
    if (!rest) return set_error(PyExc_ValueError, messages::kBuildFailed);
    core::SharedContinuation root(std::move(rest));
    // The workflow id is a copy of the builder's name, so the same builder can build again and
    // give the same id.
    std::string hash = root->to_serializable().compute_definition_hash();
    return new_object((*state)->type(ClassId::Workflow),
                      WorkflowValue{.workflow_id = builder->value.name,
                                    .definition_hash = std::move(hash),
                                    .continuation = std::move(root)});
  });
}

// Each docstring's part before '--' is the text signature that Python shows. The fast methods take
// the fast-call arguments, and build takes none.
PyMethodDef methods[] = {
    {"then", as_method(then), kFastMethod,
     "then($self, task_id, metadata=None)\n--\n\nAdd a sequential task."},
    {"wait_for_signal", as_method(wait_for_signal), kFastMethod,
     "wait_for_signal($self, signal_id, signal_name, timeout_secs=None)\n--\n\n"
     "Wait for an external signal before continuing."},
    {"delay", as_method(delay), kFastMethod,
     "delay($self, delay_id, seconds)\n--\n\nAdd a durable delay."},
    {"add_fork", as_method(add_fork), kFastMethod,
     "add_fork($self, branches, join_id, join_metadata=None)\n--\n\n"
     "Add a fork with branches (each branch is a chain of tasks) and a join."},
    {"build", build, METH_NOARGS, "build($self)\n--\n\nBuild the workflow."},
    {nullptr, nullptr, 0, nullptr},
};

// tp_new parses and stores the name, and tp_dealloc is dealloc_object instantiated for
// FlowBuilderValue.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PyFlowBuilder(name)\n--\n\nPython-exposed workflow builder.")},
    {Py_tp_new, reinterpret_cast<void*>(flow_builder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<Value>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

}  // namespace

// The basic size is that of Object<Value>, the layout that as_object<Value> reads.
// Py_TPFLAGS_DEFAULT alone does not allow the class to be subclassed.
PyType_Spec flow_builder_spec = {
    "builtins.PyFlowBuilder",
    static_cast<int>(sizeof(Object<Value>)),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace velmor::py
