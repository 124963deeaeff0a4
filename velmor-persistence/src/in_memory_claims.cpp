// InMemoryBackend: task claims. Each operation holds the claim lock for
// writing throughout, so two workers racing for one task get one claim and
// one nothing.
//
// A claim expires at the exact instant its lifetime ends, and an extension
// adds to that exact instant; the whole seconds of TaskClaim.expires_at are
// only what callers are shown.
#include <utility>

#include "in_memory_maps.h"
#include "velmor/persistence/in_memory.h"

namespace velmor::persistence {
namespace {

BackendError claim_not_found(std::string_view instance_id, std::string_view task_id) {
  return BackendError::not_found(messages::claim_key_text(instance_id, task_id));
}

BackendError owned_by_other(const core::TaskClaim& claim) {
  return BackendError::backend(messages::claim_owned_by_other(claim.worker_id));
}

}  // namespace

BackendResult<std::optional<core::TaskClaim>> InMemoryBackend::claim_task(
    std::string_view instance_id, std::string_view task_id, std::string_view worker_id,
    std::optional<core::Duration> ttl) {
  auto claims = maps_->claims.write();
  if (!claims) return std::unexpected(lock_error(claims.error()));
  const core::DateTime now = clock_.now();
  auto it = (*claims)->find(IdPairView{instance_id, task_id});
  if (it != (*claims)->end()) {
    // A live claim holds the task whoever holds it, the caller included.
    if (!it->second.expired(now)) return std::nullopt;
    (*claims)->erase(it);
  }
  StoredClaim stored = make_claim(instance_id, task_id, worker_id, ttl, now);
  core::TaskClaim claim = stored.claim;
  (*claims)->emplace(IdPair{claim.instance_id, claim.task_id}, std::move(stored));
  return claim;
}

BackendResult<void> InMemoryBackend::release_task_claim(std::string_view instance_id,
                                                        std::string_view task_id,
                                                        std::string_view worker_id) {
  auto claims = maps_->claims.write();
  if (!claims) return std::unexpected(lock_error(claims.error()));
  auto it = (*claims)->find(IdPairView{instance_id, task_id});
  if (it == (*claims)->end()) return std::unexpected(claim_not_found(instance_id, task_id));
  if (it->second.claim.worker_id != worker_id) {
    return std::unexpected(owned_by_other(it->second.claim));
  }
  (*claims)->erase(it);
  return {};
}

BackendResult<void> InMemoryBackend::extend_task_claim(std::string_view instance_id,
                                                       std::string_view task_id,
                                                       std::string_view worker_id,
                                                       core::Duration additional) {
  auto claims = maps_->claims.write();
  if (!claims) return std::unexpected(lock_error(claims.error()));
  auto it = (*claims)->find(IdPairView{instance_id, task_id});
  if (it == (*claims)->end()) return std::unexpected(claim_not_found(instance_id, task_id));
  StoredClaim& stored = it->second;
  if (stored.claim.worker_id != worker_id) return std::unexpected(owned_by_other(stored.claim));
  if (!stored.expires) return {};

  // The base is the stored expiry, not now: a renewal every half lifetime
  // that adds half a lifetime keeps the expiry between half a lifetime and a
  // lifetime ahead, however short the lifetime.
  auto extended = stored.expires->checked_add(additional);
  if (!extended)
    return std::unexpected(BackendError::backend(std::string(messages::kTimeOverflow)));
  stored.expires = *extended;
  stored.claim.expires_at = core::unix_seconds_floor(*extended);
  return {};
}

}  // namespace velmor::persistence
