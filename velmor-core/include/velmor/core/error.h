#pragma once
// WorkflowError: the workflow model's error. Besides real failures (a
// definition mismatch, a task that panicked or timed out, a run that cannot
// be resumed) it carries the outcomes that end a durable run early without
// failing it: waiting at a delay, awaiting a signal, cancelled, paused.
// Its display text is what reaches callers, failed statuses and exceptions.
//
// Immutable: share freely across threads.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "velmor/core/date_time.h"
#include "velmor/core/duration.h"

namespace velmor::core {

class WorkflowError {
 public:
  struct DuplicateTaskId {
    std::string task_id;
    friend bool operator==(const DuplicateTaskId&, const DuplicateTaskId&) = default;
  };
  struct TaskNotFound {
    std::string task_id;
    friend bool operator==(const TaskNotFound&, const TaskNotFound&) = default;
  };
  struct TaskNotImplemented {
    std::string task_id;
    friend bool operator==(const TaskNotImplemented&, const TaskNotImplemented&) = default;
  };
  struct DefinitionMismatch {
    std::string expected;
    std::string found;
    friend bool operator==(const DefinitionMismatch&, const DefinitionMismatch&) = default;
  };
  struct Cancelled {
    std::optional<std::string> reason;
    std::optional<std::string> cancelled_by;  // never shown
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct Paused {
    std::optional<std::string> reason;
    std::optional<std::string> paused_by;  // never shown
    friend bool operator==(const Paused&, const Paused&) = default;
  };
  struct EmptyFork {
    friend bool operator==(const EmptyFork&, const EmptyFork&) = default;
  };
  struct TaskPanicked {
    std::string message;
    friend bool operator==(const TaskPanicked&, const TaskPanicked&) = default;
  };
  struct CannotResume {
    std::string reason;
    friend bool operator==(const CannotResume&, const CannotResume&) = default;
  };
  struct Deserialization {
    std::string message;
    friend bool operator==(const Deserialization&, const Deserialization&) = default;
  };
  struct BranchNotFound {
    std::string branch_id;
    friend bool operator==(const BranchNotFound&, const BranchNotFound&) = default;
  };
  struct Waiting {
    DateTime wake_at;
    friend bool operator==(const Waiting&, const Waiting&) = default;
  };
  struct TaskTimedOut {
    std::string task_id;
    Duration timeout;
    friend bool operator==(const TaskTimedOut&, const TaskTimedOut&) = default;
  };
  // signal_id is the signal-wait node's id; wake_at (when the wait times out)
  // is not shown.
  struct AwaitingSignal {
    std::string signal_id;
    std::string signal_name;
    std::optional<DateTime> wake_at;
    friend bool operator==(const AwaitingSignal&, const AwaitingSignal&) = default;
  };
  // Internal to the durable walk: a signal wait took a buffered event.
  struct SignalConsumed {
    friend bool operator==(const SignalConsumed&, const SignalConsumed&) = default;
  };

  using Variant = std::variant<DuplicateTaskId, TaskNotFound, TaskNotImplemented,
                               DefinitionMismatch, Cancelled, Paused, EmptyFork, TaskPanicked,
                               CannotResume, Deserialization, BranchNotFound, Waiting,
                               TaskTimedOut, AwaitingSignal, SignalConsumed>;

  WorkflowError(DuplicateTaskId v) : value_(std::move(v)) {}
  WorkflowError(TaskNotFound v) : value_(std::move(v)) {}
  WorkflowError(TaskNotImplemented v) : value_(std::move(v)) {}
  WorkflowError(DefinitionMismatch v) : value_(std::move(v)) {}
  WorkflowError(Cancelled v) : value_(std::move(v)) {}
  WorkflowError(Paused v) : value_(std::move(v)) {}
  WorkflowError(EmptyFork v) : value_(std::move(v)) {}
  WorkflowError(TaskPanicked v) : value_(std::move(v)) {}
  WorkflowError(CannotResume v) : value_(std::move(v)) {}
  WorkflowError(Deserialization v) : value_(std::move(v)) {}
  WorkflowError(BranchNotFound v) : value_(std::move(v)) {}
  WorkflowError(Waiting v) : value_(std::move(v)) {}
  WorkflowError(TaskTimedOut v) : value_(std::move(v)) {}
  WorkflowError(AwaitingSignal v) : value_(std::move(v)) {}
  WorkflowError(SignalConsumed v) : value_(std::move(v)) {}

  const Variant& value() const { return value_; }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The variant's name, e.g. "TaskTimedOut".
  std::string_view variant_name() const;

  // The display text, e.g. "Task 'a' timed out after 1.5s".
  std::string display() const;
  std::string to_string() const { return display(); }

  friend bool operator==(const WorkflowError&, const WorkflowError&) = default;

 private:
  Variant value_;
};

}  // namespace velmor::core
