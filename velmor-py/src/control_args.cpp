/*
 * Converts the three arguments of the pause/cancel and signal control calls into plain structs.
 * Each parameter is checked in turn and the first failure returns before later ones are looked at.
 * A request's reason and requester may be omitted or None.
 */
#include "control_args.h"

#include <utility>

#include "codec.h"
#include "convert.h"

namespace velmor::py {

PyResult<RequestArgs> request_args(const Args<3>& a, const char* requester) {
  auto instance_id = argument("instance_id", to_string(a[0]));
  if (!instance_id) return Unexpected(instance_id.error());
  auto reason = argument("reason", optional(a[1], to_string));
  if (!reason) return Unexpected(reason.error());
  auto requested_by = argument(requester, optional(a[2], to_string));
  if (!requested_by) return Unexpected(requested_by.error());
  return RequestArgs{std::move(*instance_id), std::move(*reason), std::move(*requested_by)};
}

PyResult<SignalArgs> signal_args(const Args<3>& a) {
  auto instance_id = argument("instance_id", to_string(a[0]));
  if (!instance_id) return Unexpected(instance_id.error());
  auto signal_name = argument("signal_name", to_string(a[1]));
  if (!signal_name) return Unexpected(signal_name.error());
  // Encoding runs json.dumps, so a payload json cannot serialize, such as a set, fails only after
  // both ids are accepted.
  auto payload = codec::encode_pyobject(a[2]);
  if (!payload) return Unexpected(payload.error());
  return SignalArgs{std::move(*instance_id), std::move(*signal_name), std::move(*payload)};
}

}  // namespace velmor::py
