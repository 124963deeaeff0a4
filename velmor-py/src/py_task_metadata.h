#pragma once
// PyTaskMetadata: the Python class holding a task's display name, description,
// timeout, retry policy and tags, and its conversion into the model's
// TaskMetadata when a task is handed to the flow builder.

#include <optional>
#include <string>
#include <vector>

#include "module_state.h"
#include "py_error.h"
#include "py_retry_policy.h"
#include "velmor/core/task.h"

namespace velmor::py {

struct TaskMetadataValue {
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<double> timeout_secs;
  // The metadata's own copy of the numbers, never a reference to a Python object.
  std::optional<RetryPolicyValue> retries;
  // An absent list and an empty list are different values here.
  std::optional<std::vector<std::string>> tags;
};

extern PyType_Spec task_metadata_spec;

// None (or an omitted argument) gives nothing; a PyTaskMetadata gives a copy
// of its current values; anything else the TypeError naming PyTaskMetadata.
PyResult<std::optional<TaskMetadataValue>> to_task_metadata_copy(const ModuleState& state,
                                                                 PyObject* obj);

// The model's TaskMetadata: tags (empty when absent), texts taken over, the
// timeout and the retry delay as durations, the multiplier narrowed to single
// precision, no maximum delay. Refused with ValueError: a timeout or initial
// delay that is negative, NaN, infinite or 2^64 seconds or more, and a
// multiplier that is not finite in single precision (a snapshot could not
// store it).
PyResult<core::TaskMetadata> to_core_metadata(const TaskMetadataValue& value);

}  // namespace velmor::py
