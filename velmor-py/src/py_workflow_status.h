#pragma once
// PyWorkflowStatus: the Python class of what a durable run or resume reports:
// the status text, the details of its outcome and, for a completed run, the
// decoded output. Python cannot construct one; the durable engine fills a
// WorkflowStatusValue with status_value_from, attaches the output and makes
// the object with new_workflow_status. It never changes afterwards.
//
// Not thread-safe: use with the interpreter lock held (the object is
// immutable, so any Python thread may read it).

#include <optional>
#include <string>

#include "module_state.h"
#include "object.h"
#include "py_ref.h"
#include "velmor/core/workflow_status.h"

namespace velmor::py {

struct WorkflowStatusValue {
  // "in_progress", "completed", "failed", "cancelled", "paused", "waiting"
  // or "awaiting_signal".
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> reason;
  std::optional<std::string> cancelled_by;
  std::optional<std::string> paused_by;
  // The decoded final output; empty means none. Released with the object,
  // under the interpreter lock.
  PyRef output;
  // RFC 3339 in UTC, written with "+00:00".
  std::optional<std::string> wake_at;
  std::optional<std::string> delay_id;
  std::optional<std::string> signal_id;
  std::optional<std::string> signal_name;
};

// The fields of a status, each outcome's details in its own fields; no output.
WorkflowStatusValue status_value_from(core::WorkflowStatus status);

// A new PyWorkflowStatus object holding `value`.
PyResult<PyRef> new_workflow_status(const ModuleState& state, WorkflowStatusValue value);

extern PyType_Spec workflow_status_spec;

}  // namespace velmor::py
