// InMemoryBackend: task claims. Each operation holds the claim lock for
// writing throughout, so two workers racing for one task get one claim and
// one nothing.
#include <limits>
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
  auto it = (*claims)->find(IdPairView{instance_id, task_id});
  if (it != (*claims)->end()) {
    // A live claim holds the task whoever holds it, the caller included.
    if (!it->second.is_expired(clock_)) return std::nullopt;
    (*claims)->erase(it);
  }

  const core::DateTime now = clock_.now();
  core::TaskClaim claim{
      .instance_id = std::string(instance_id),
      .task_id = std::string(task_id),
      .worker_id = std::string(worker_id),
      .claimed_at = core::unix_seconds_floor(now),
      .expires_at = std::nullopt,
  };
  // An expiry beyond the date-time range leaves the claim without one.
  if (ttl) {
    if (auto expiry = now.checked_add(*ttl)) claim.expires_at = core::unix_seconds_floor(*expiry);
  }
  (*claims)->emplace(IdPair{claim.instance_id, claim.task_id}, claim);
  return claim;
}

BackendResult<void> InMemoryBackend::release_task_claim(std::string_view instance_id,
                                                        std::string_view task_id,
                                                        std::string_view worker_id) {
  auto claims = maps_->claims.write();
  if (!claims) return std::unexpected(lock_error(claims.error()));
  auto it = (*claims)->find(IdPairView{instance_id, task_id});
  if (it == (*claims)->end()) return std::unexpected(claim_not_found(instance_id, task_id));
  if (it->second.worker_id != worker_id) return std::unexpected(owned_by_other(it->second));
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
  core::TaskClaim& claim = it->second;
  if (claim.worker_id != worker_id) return std::unexpected(owned_by_other(claim));
  if (!claim.expires_at) return {};

  // The base is the stored expiry, not now: each renewal pushes the expiry
  // on by the whole seconds of `additional`.
  std::optional<core::DateTime> base;
  if (*claim.expires_at <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    base = core::DateTime::from_unix(static_cast<std::int64_t>(*claim.expires_at));
  }
  if (!base)
    return std::unexpected(BackendError::backend(std::string(messages::kInvalidTimestamp)));
  auto extended = base->checked_add(additional);
  if (!extended)
    return std::unexpected(BackendError::backend(std::string(messages::kTimeOverflow)));
  claim.expires_at = core::unix_seconds_floor(*extended);
  return {};
}

}  // namespace velmor::persistence
