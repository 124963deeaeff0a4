#pragma once
// The four maps of InMemoryBackend and their keys. Shared by the store's
// source files only.
//
// Lock order: whenever an operation holds several map locks, it takes them in
// the order snapshots, claims, signals, events, and no operation takes one
// map's lock twice. Keeping to one order is what makes holding several locks
// deadlock-free.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "in_memory_events.h"
#include "rw_lock.h"
#include "velmor/core/bytes.h"
#include "velmor/core/claims.h"
#include "velmor/core/snapshot.h"
#include "velmor/persistence/errors.h"
#include "velmor/persistence/in_memory.h"
#include "velmor/persistence/messages.h"

namespace velmor::persistence {

// Heterogeneous lookup by string_view, so that finding never copies an id.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A key of two ids, (instance id, task id), for claims. Kept as a pair so
// that no joining of the two texts can make two different pairs meet.
struct IdPair {
  std::string first;
  std::string second;
};
struct IdPairView {
  std::string_view first;
  std::string_view second;
};
struct IdPairHash {
  using is_transparent = void;
  std::size_t operator()(IdPairView k) const {
    std::size_t h = std::hash<std::string_view>{}(k.first);
    return h ^
           (std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
  std::size_t operator()(const IdPair& k) const { return (*this)(IdPairView{k.first, k.second}); }
};
struct IdPairEqual {
  using is_transparent = void;
  static IdPairView view(const IdPair& k) { return {k.first, k.second}; }
  static IdPairView view(IdPairView k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    auto x = view(a);
    auto y = view(b);
    return x.first == y.first && x.second == y.second;
  }
};

using SnapshotMap =
    std::unordered_map<std::string, core::WorkflowSnapshot, StringHash, std::equal_to<>>;
// A claim as the store keeps it: the record handed out, and the exact instant
// at which it expires. The store decides expiry by that instant, not by the
// record's whole seconds: rounded down, a lifetime under two seconds could
// lapse before the holder's first renewal at half the lifetime.
struct StoredClaim {
  core::TaskClaim claim;
  // Absent: the claim lives until it is released.
  std::optional<core::DateTime> expires;

  bool expired(core::DateTime now) const { return expires && now >= *expires; }
};
using ClaimMap = std::unordered_map<IdPair, StoredClaim, IdPairHash, IdPairEqual>;
// An instance's entry exists only while it holds at least one request.
using RequestMap = std::map<core::SignalKind, core::SignalRequest>;
using SignalMap = std::unordered_map<std::string, RequestMap, StringHash, std::equal_to<>>;

// The claims and the last fence token handed out: every claim gets the next
// one, so no two claims the store ever made share a token.
struct Claims {
  ClaimMap map;
  std::uint64_t last_token = 0;
};

struct InMemoryMaps {
  RwLock<SnapshotMap> snapshots;
  RwLock<Claims> claims;
  RwLock<SignalMap> signals;
  RwLock<EventQueues> events;

  // Test seam (InMemoryBackendTestAccess): runs in the task search between
  // the scan and the settling, while no lock is held. Set only before the
  // store is shared.
  std::function<void()> after_scan;
};

inline BackendError lock_error(LockPoisoned) {
  return BackendError::backend(messages::lock_error(messages::kPoisonedLock));
}

// Sets the claim's expiry to `now` plus `ttl`; its record's expires_at is the
// exact expiry in whole seconds, rounded down. No ttl, or an expiry beyond
// the date-time range, leaves the claim without one.
inline void set_expiry(StoredClaim& stored, std::optional<core::Duration> ttl,
                       core::DateTime now) {
  stored.expires = ttl ? now.checked_add(*ttl) : std::nullopt;
  stored.claim.expires_at =
      stored.expires ? std::optional(core::unix_seconds_floor(*stored.expires)) : std::nullopt;
}

// A new claim made at `now`, stored under its pair (replacing whatever was
// there), with the next fence token. Returns the stored claim.
inline StoredClaim& put_claim(Claims& claims, std::string_view instance_id,
                              std::string_view task_id, std::string_view worker_id,
                              std::optional<core::Duration> ttl, core::DateTime now) {
  StoredClaim stored{
      .claim =
          core::TaskClaim{
              .instance_id = std::string(instance_id),
              .task_id = std::string(task_id),
              .worker_id = std::string(worker_id),
              .claimed_at = core::unix_seconds_floor(now),
              .expires_at = std::nullopt,
              .token = ++claims.last_token,
          },
      .expires = std::nullopt,
  };
  set_expiry(stored, ttl, now);
  IdPair key{stored.claim.instance_id, stored.claim.task_id};
  return claims.map.insert_or_assign(std::move(key), std::move(stored)).first->second;
}

// The stored claim that is exactly `held` (its pair, holder and token),
// expired or not; nullptr when there is none.
inline StoredClaim* find_held(Claims& claims, const HeldClaim& held) {
  auto it = claims.map.find(IdPairView{held.instance_id, held.node});
  if (it == claims.map.end()) return nullptr;
  const core::TaskClaim& claim = it->second.claim;
  if (claim.worker_id != held.worker_id || claim.token != held.token) return nullptr;
  return &it->second;
}

// Applies the instance's pending request of `kind` to its snapshot and
// removes exactly that request (with the instance's entry once it is empty):
// a cancel records `interrupted_at_task`, a pause the request's details. A
// cancel removes a pending pause request too: the run has ended.
// False, changing nothing, when none is pending.
// Requires: the snapshot is in progress; the caller holds the snapshot and
// signal write locks.
bool apply_request(core::WorkflowSnapshot& snapshot, SignalMap& signals,
                   std::string_view instance_id, core::SignalKind kind,
                   std::optional<std::string_view> interrupted_at_task, const core::Clock& clock);

// True when the instance has a pending request of either kind.
inline bool has_pending_request(const SignalMap& signals, std::string_view instance_id) {
  auto it = signals.find(instance_id);
  return it != signals.end() && !it->second.empty();
}

}  // namespace velmor::persistence
