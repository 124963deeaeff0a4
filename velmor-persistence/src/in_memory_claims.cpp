// InMemoryBackend: task claims. Each operation holds the claim lock for
// writing throughout, so two workers racing for one task get one claim and
// one nothing.
//
// A claim expires at the exact instant its lifetime ends, read on the store's
// own clock; the whole seconds of TaskClaim.expires_at are only what callers
// are shown.
#include <utility>

#include "in_memory_maps.h"
#include "velmor/persistence/in_memory.h"

namespace velmor::persistence {
namespace {

// The message is "instance:task", e.g. instance "i1" and task "t2" display as "Snapshot not found:
// i1:t2".
BackendError claim_not_found(std::string_view instance_id, std::string_view task_id) {
  return BackendError::not_found(messages::claim_key_text(instance_id, task_id));
}

// The message names the worker that holds the claim.
BackendError owned_by_other(const core::TaskClaim& claim) {
  return BackendError::backend(messages::claim_owned_by_other(claim.worker_id));
}

}  // namespace

BackendResult<std::optional<core::TaskClaim>> InMemoryBackend::claim_task(
    std::string_view instance_id, std::string_view task_id, std::string_view worker_id,
    std::optional<core::Duration> ttl) {
  auto claims = maps_->claims.write();
  if (!claims) return std::unexpected(lock_error(claims.error()));
  // now is read under the lock, so the expiry test and the new claim's start use the same instant.
  const core::DateTime now = clock_.now();
  auto it = (*claims)->map.find(IdPairView{instance_id, task_id});
  // A live claim holds the task whoever holds it, the caller included.
  if (it != (*claims)->map.end() && !it->second.expired(now)) return std::nullopt;
  // With no claim, or only an expired one, put_claim records a new claim for the caller and it is
  // returned.
  return put_claim(**claims, instance_id, task_id, worker_id, ttl, now).claim;
}

BackendResult<void> InMemoryBackend::release_task_claim(std::string_view instance_id,
                                                        std::string_view task_id,
                                                        std::string_view worker_id) {
  auto claims = maps_->claims.write();
  if (!claims) return std::unexpected(lock_error(claims.error()));
  auto it = (*claims)->map.find(IdPairView{instance_id, task_id});
  // Release matches by worker id only, without a token or expiry check, so an expired claim still
  // recorded can be released by its worker.
  if (it == (*claims)->map.end()) return std::unexpected(claim_not_found(instance_id, task_id));
  if (it->second.claim.worker_id != worker_id) {
    return std::unexpected(owned_by_other(it->second.claim));
  }
  (*claims)->map.erase(it);
  return {};
}

BackendResult<void> InMemoryBackend::extend_task_claim(std::string_view instance_id,
                                                       std::string_view task_id,
                                                       std::string_view worker_id,
                                                       core::Duration additional) {
  auto claims = maps_->claims.write();
  if (!claims) return std::unexpected(lock_error(claims.error()));
  auto it = (*claims)->map.find(IdPairView{instance_id, task_id});
  if (it == (*claims)->map.end()) return std::unexpected(claim_not_found(instance_id, task_id));
  StoredClaim& stored = it->second;
  if (stored.claim.worker_id != worker_id) return std::unexpected(owned_by_other(stored.claim));
  // A claim with no expiry lasts until released; extending it changes nothing and succeeds.
  if (!stored.expires) return {};

  // The base is the stored expiry, not now.
  auto extended = stored.expires->checked_add(additional);
  // On overflow, the claim is left unchanged and a Backend error "Time overflow" is returned.
  if (!extended)
    return std::unexpected(BackendError::backend(std::string(messages::kTimeOverflow)));
  stored.expires = *extended;
  // Callers see the expiry floored to whole seconds: an expiry at 10.7 s shows as 10.
  stored.claim.expires_at = core::unix_seconds_floor(*extended);
  return {};
}

BackendResult<bool> InMemoryBackend::renew_claim(const HeldClaim& claim,
                                                 std::optional<core::Duration> ttl) {
  auto claims = maps_->claims.write();
  if (!claims) return std::unexpected(lock_error(claims.error()));
  StoredClaim* stored = find_held(**claims, claim);
  // No match from find_held is reported as false (not held), not as an error.
  if (stored == nullptr) return false;
  // The new expiry is counted from now, not from the old expiry as in extend_task_claim.
  set_expiry(*stored, ttl, clock_.now());
  return true;
}

BackendResult<bool> InMemoryBackend::release_claim(const HeldClaim& claim) {
  auto claims = maps_->claims.write();
  if (!claims) return std::unexpected(lock_error(claims.error()));
  if (find_held(**claims, claim) == nullptr) return false;
  (*claims)->map.erase((*claims)->map.find(IdPairView{claim.instance_id, claim.node}));
  return true;
}

BackendResult<std::optional<core::TaskClaim>> InMemoryBackend::live_claim(
    std::string_view instance_id, std::string_view node) {
  auto claims = maps_->claims.read();
  if (!claims) return std::unexpected(lock_error(claims.error()));
  auto it = (*claims)->map.find(IdPairView{instance_id, node});
  // An expired claim that is still stored is treated as absent.
  if (it == (*claims)->map.end() || it->second.expired(clock_.now())) return std::nullopt;
  return it->second.claim;
}

BackendResult<std::optional<core::TaskClaim>> InMemoryBackend::take_over_claim(
    const core::TaskClaim& gone, std::string_view worker_id, std::optional<core::Duration> ttl) {
  auto claims = maps_->claims.write();
  if (!claims) return std::unexpected(lock_error(claims.error()));
  const HeldClaim was{gone.instance_id, gone.task_id, gone.worker_id, gone.token};
  // The takeover ignores expiry: it succeeds only while find_held still finds the gone claim as
  // given, and gives nothing otherwise.
  if (find_held(**claims, was) == nullptr) return std::nullopt;
  return put_claim(**claims, gone.instance_id, gone.task_id, worker_id, ttl, clock_.now()).claim;
}

}  // namespace velmor::persistence
