/*
 * Renders a WorkflowError, whose value_ holds one alternative per error kind, as text in two ways.
 * variant_name looks the kind up by value_.index() in a fixed table. display visits value_ with
 * one lambda per alternative, and each lambda forms its sentence through the messages helpers.
 */
#include "velmor/core/error.h"

#include "velmor/core/messages.h"

namespace velmor::core {
namespace {

// ": reason" when a reason is present (even an empty one), else nothing.
std::string reason_suffix(const std::optional<std::string>& reason) {
  return reason ? ": " + *reason : std::string();
}

// Gathers several lambdas into one callable whose call operators overload each other, so
// std::visit picks the lambda matching the alternative held.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::string_view WorkflowError::variant_name() const {
  // Indexed by the variant's alternative position, so the names must stay in the same order as
  // value_'s alternatives, and a new kind needs its name at the matching place.
  static constexpr std::string_view kNames[] = {
      "DuplicateTaskId", "TaskNotFound",    "TaskNotImplemented", "DefinitionMismatch",
      "Cancelled",       "Paused",          "EmptyFork",          "TaskPanicked",
      "CannotResume",    "Deserialization", "BranchNotFound",     "Waiting",
      "TaskTimedOut",    "AwaitingSignal",  "SignalConsumed"};
  return kNames[value_.index()];
}

std::string WorkflowError::display() const {
  return std::visit(
      Overloaded{
          [](const DuplicateTaskId& e) { return messages::duplicate_task_id(e.task_id); },
          [](const TaskNotFound& e) { return messages::task_not_found(e.task_id); },
          [](const TaskNotImplemented& e) { return messages::task_not_implemented(e.task_id); },
          [](const DefinitionMismatch& e) {
            return messages::definition_mismatch(e.expected, e.found);
          },
          [](const Cancelled& e) {
            return std::string(messages::kWorkflowCancelled) + reason_suffix(e.reason);
          },
          [](const Paused& e) {
            return std::string(messages::kWorkflowPaused) + reason_suffix(e.reason);
          },
          [](const EmptyFork&) { return std::string(messages::kEmptyFork); },
          [](const TaskPanicked& e) { return messages::task_panicked(e.message); },
          [](const CannotResume& e) { return messages::cannot_resume(e.reason); },
          [](const Deserialization& e) { return messages::deserialization(e.message); },
          [](const BranchNotFound& e) { return messages::branch_not_found(e.branch_id); },
          [](const Waiting& e) { return messages::workflow_waiting(e.wake_at.display_text()); },
          [](const TaskTimedOut& e) {
            // The timeout is shown in its Duration debug form, so 1 s 500 ms reads "1.5s" and
            // 250000 ns reads "250µs".
            return messages::task_timed_out(e.task_id, e.timeout.debug_text());
          },
          [](const AwaitingSignal& e) {
            return messages::awaiting_signal(e.signal_name, e.signal_id);
          },
          [](const SignalConsumed&) { return std::string(messages::kSignalConsumed); },
      },
      value_);
}

}  // namespace velmor::core
