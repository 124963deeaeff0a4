#pragma once
// RuntimeError: the one error of the execution runtime. A run, a resume, a
// finalisation, the in-process walk and the worker all yield their value or a
// RuntimeError, which wraps the inner error unchanged: a WorkflowError, a
// store's BackendError, a task's own error, the failure of a spawned worker
// task, or a run that the store's failure left unended. Its display text is
// the inner error's text, nothing added.
//
// Immutable: share freely across threads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "velmor/core/error.h"
#include "velmor/persistence/errors.h"

namespace velmor::runtime {

// The failure of one task attempt as its executor reports it. The runtime
// reads nothing of it but its display text, which becomes a retry's
// last_error and, for a task that fails for good, the run's failure message.
struct TaskError {
  std::string message;

  const std::string& display() const { return message; }

  friend bool operator==(const TaskError&, const TaskError&) = default;
};

// A spawned worker task that ended without yielding its result: cancelled, or
// aborted by a panic (with its message when it carried one).
struct JoinError {
  enum class Kind : std::uint8_t { Cancelled, Panicked };

  std::uint64_t task_id = 0;
  Kind kind = Kind::Cancelled;
  std::optional<std::string> panic_message;

  // "task 7 was cancelled", "task 7 panicked with message \"boom\"",
  // "task 7 panicked".
  std::string display() const;

  friend bool operator==(const JoinError&, const JoinError&) = default;
};

// A run that a walk could not end because the store failed as it ended it
// (as completed or failed): the store keeps the run at its last checkpoint,
// from which a later resume or a worker carries it on. `cause` is the
// store's error.
struct RunNotEnded {
  persistence::BackendError cause;

  std::string display() const;

  friend bool operator==(const RunNotEnded&, const RunNotEnded&) = default;
};

class RuntimeError {
 public:
  using Variant = std::variant<core::WorkflowError, persistence::BackendError, TaskError,
                               JoinError, RunNotEnded>;

  // Each inner kind converts implicitly, so that a callee's error travels up
  // wrapped and unchanged.
  RuntimeError(core::WorkflowError e) : value_(std::move(e)) {}
  RuntimeError(persistence::BackendError e) : value_(std::move(e)) {}
  RuntimeError(TaskError e) : value_(std::move(e)) {}
  RuntimeError(JoinError e) : value_(std::move(e)) {}
  RuntimeError(RunNotEnded e) : value_(std::move(e)) {}
  // A WorkflowError variant (WorkflowError::Waiting{...}) wraps directly.
  template <class T>
  requires(std::is_constructible_v<core::WorkflowError, T> &&
           !std::is_same_v<std::remove_cvref_t<T>, core::WorkflowError>) RuntimeError(T&& e)
      : value_(core::WorkflowError(std::forward<T>(e))) {}

  const Variant& value() const { return value_; }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The WorkflowError inside, when it is one.
  const core::WorkflowError* workflow_error() const { return get_if<core::WorkflowError>(); }
  // True when this is a WorkflowError of variant T (e.g. WorkflowError::Waiting).
  template <class T>
  bool is_workflow() const {
    auto* w = workflow_error();
    return w && w->is<T>();
  }

  // The inner error's display text, unchanged.
  std::string display() const;
  std::string to_string() const { return display(); }

  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;

 private:
  Variant value_;
};

template <class T>
using RuntimeResult = std::expected<T, RuntimeError>;

}  // namespace velmor::runtime
