/*
 * Decides whether a task claim has run past its expiry.
 */
#include "velmor/core/claims.h"

#include "velmor/core/snapshot.h"

namespace velmor::core {

bool TaskClaim::is_expired(const Clock& clock) const {
  if (!expires_at) return false;
  // Compares whole Unix seconds, so the claim counts as expired from that second onward.
  return unix_seconds_floor(clock.now()) >= *expires_at;
}

}  // namespace velmor::core
