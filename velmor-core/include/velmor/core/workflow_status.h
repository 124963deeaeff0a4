#pragma once
// WorkflowStatus: the outcome of a run or a resume as reported to callers.
// A completed run's output travels beside the status, not inside it.
//
// Immutable: share freely across threads.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "velmor/core/date_time.h"
#include "velmor/core/variant_access.h"

namespace velmor::core {

struct WorkflowStatus : VariantAccess<WorkflowStatus> {
  struct InProgress {
    friend bool operator==(const InProgress&, const InProgress&) = default;
  };
  struct Completed {
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Failed {
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Cancelled {
    std::optional<std::string> reason;
    std::optional<std::string> cancelled_by;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct Paused {
    std::optional<std::string> reason;
    std::optional<std::string> paused_by;
    friend bool operator==(const Paused&, const Paused&) = default;
  };
  // Parked at a delay until wake_at.
  struct Waiting {
    std::string delay_id;
    DateTime wake_at;
    friend bool operator==(const Waiting&, const Waiting&) = default;
  };
  // Parked at a signal wait; wake_at is the end of the wait's timeout, if any.
  struct AwaitingSignal {
    std::string signal_id;
    std::string signal_name;
    std::optional<DateTime> wake_at;
    friend bool operator==(const AwaitingSignal&, const AwaitingSignal&) = default;
  };

  using Variant =
      std::variant<InProgress, Completed, Failed, Cancelled, Paused, Waiting, AwaitingSignal>;
  Variant value;

  WorkflowStatus() = default;  // InProgress
  WorkflowStatus(InProgress v) : value(std::move(v)) {}
  WorkflowStatus(Completed v) : value(std::move(v)) {}
  WorkflowStatus(Failed v) : value(std::move(v)) {}
  WorkflowStatus(Cancelled v) : value(std::move(v)) {}
  WorkflowStatus(Paused v) : value(std::move(v)) {}
  WorkflowStatus(Waiting v) : value(std::move(v)) {}
  WorkflowStatus(AwaitingSignal v) : value(std::move(v)) {}

  // The variant name: "InProgress", "Completed", "Failed", "Cancelled", "Paused",
  // "Waiting" or "AwaitingSignal".
  std::string_view variant_name() const;

  friend bool operator==(const WorkflowStatus&, const WorkflowStatus&) = default;
};

inline std::string_view WorkflowStatus::variant_name() const {
  static constexpr std::string_view kNames[] = {"InProgress", "Completed", "Failed",
                                                "Cancelled",  "Paused",    "Waiting",
                                                "AwaitingSignal"};
  return kNames[value.index()];
}

// WorkflowSnapshotState::as_terminal_status, pause_details and
// cancellation_details are members of WorkflowSnapshotState (snapshot.h).

}  // namespace velmor::core
