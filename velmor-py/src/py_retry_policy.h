#pragma once
// PyRetryPolicy: the Python class that says how often and after what delay a
// failed task is run again. A plain mutable value; nothing is checked until
// task metadata holding it is converted (py_task_metadata.h).

#include <cstdint>

#include "py_error.h"
#include "py_ref.h"

namespace velmor::py {

struct RetryPolicyValue {
  std::uint32_t max_retries = 2;
  double initial_delay_secs = 1.0;
  double backoff_multiplier = 2.0;
};

extern PyType_Spec retry_policy_spec;

// A new PyRetryPolicy holding `value`.
PyResult<PyRef> new_retry_policy(PyTypeObject* type, RetryPolicyValue value);

}  // namespace velmor::py
