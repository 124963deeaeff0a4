#pragma once
// The arguments of the control methods that the durable engine and the
// worker handle both have: a pause or cancel request's (instance_id, reason,
// requester) and a signal's (instance_id, signal_name, payload). Converted in
// parameter order, so that the first bad one is the one reported.
//
// Not thread-safe: call with the interpreter lock held.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

#include "args.h"
#include "py_error.h"
#include "velmor/core/bytes.h"

namespace velmor::py {

struct RequestArgs {
  std::string instance_id;
  std::optional<std::string> reason;
  std::optional<std::string> requested_by;
};

// `requester` names the third parameter: "paused_by" or "cancelled_by".
PyResult<RequestArgs> request_args(const Args<3>& a, const char* requester);

struct SignalArgs {
  std::string instance_id;
  std::string signal_name;
  // The payload, encoded.
  core::Bytes payload;
};

PyResult<SignalArgs> signal_args(const Args<3>& a);

}  // namespace velmor::py
