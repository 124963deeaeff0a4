#pragma once
// Small builders shared by the store tests.

#include <optional>
#include <string>
#include <string_view>

#include "velmor/core/bytes.h"
#include "velmor/core/clock.h"
#include "velmor/core/snapshot.h"

namespace velmor::persistence::testing {

inline core::Bytes bytes(std::string_view text) {
  return core::Bytes::copy_of(text);
}

// "t3", "w12": a prefix and a number. (Built by appending: a chain of
// operator+ starting from a literal trips a false -Wrestrict in g++ 12's
// optimiser.)
inline std::string numbered(std::string_view prefix, int n) {
  std::string name(prefix);
  name += std::to_string(n);
  return name;
}

inline core::DateTime at_unix(std::int64_t secs, std::uint32_t nanos = 0) {
  return *core::DateTime::from_unix(secs, nanos);
}

// An in-progress snapshot standing at `position`.
inline core::WorkflowSnapshot snapshot_at(std::string instance_id, core::ExecutionPosition position,
                                          const core::Clock& clock) {
  auto s = core::WorkflowSnapshot::with_initial_input(std::move(instance_id), "hash-1",
                                                      bytes("\"input\""), clock);
  s.update_position(std::move(position), clock);
  return s;
}

inline core::WorkflowSnapshot snapshot_at_task(std::string instance_id, std::string task_id,
                                               const core::Clock& clock) {
  return snapshot_at(std::move(instance_id), core::ExecutionPosition::AtTask{std::move(task_id)},
                     clock);
}

// A snapshot at task "t1" moved into the named state.
inline core::WorkflowSnapshot snapshot_in_state(std::string instance_id, std::string_view state,
                                                const core::Clock& clock) {
  auto s = snapshot_at_task(std::move(instance_id), "t1", clock);
  if (state == "Completed") s.mark_completed(bytes("\"done\""), clock);
  if (state == "Failed") s.mark_failed("boom", clock);
  if (state == "Cancelled") s.mark_cancelled("stop", "alice", std::nullopt, clock);
  if (state == "Paused") s.mark_paused(core::PauseRequest::create("hold", "bob", clock), clock);
  return s;
}

inline core::SignalRequest request_by(std::string who, const core::Clock& clock) {
  return core::SignalRequest{"because " + who, who, clock.now()};
}

}  // namespace velmor::persistence::testing
