#pragma once
// ClaimKeeper: renews the claims that the holders of one process keep on one
// store. One thread per keeper renews every claim that is due in one store
// call (Backend::renew_claims), which a store runs on a path of its own (a
// PostgreSQL store: a connection kept for renewals alone): no other work of
// the process, neither control calls, nor other runs' steps, nor searches,
// nor a pool whose connections are all taken, can hold a renewal up.
//
// Schedules run on the clock's monotonic time, each claim on its own: the
// first renewal one period after the claim was taken (or moved on), each
// later one a period after the last renewal that went through; each renewal
// sets the expiry one lifetime past the store's now. A renewal that fails
// (the store out of reach, or not answering by the try's deadline, which is
// its retry period) is tried again one retry period after that try began,
// as often as it takes, so a short outage costs no claim as long as the store
// answers again within its lifetime. A renewal that finds the claim held no
// more ends that claim's renewals: nothing of the holder's is written any
// more. Claims due at about the same time go in one call.
//
// Keeping a claim costs a few map operations under the keeper's mutex; the
// thread is woken only when a new claim falls due before the time it sleeps
// to. It starts with the first claim kept.
//
// Ownership: the keeper holds the store. A claim that release_when left to a
// task still running outlives the keeper: its renewals go on (on the same
// thread, then left to finish by itself) until the task ends.
//
// The claims and the thread belong to the process that keeps them. In a
// process forked from that one the keeper starts empty: it renews only the
// claims kept there, on a thread of that process's own, and neither renews,
// releases nor waits for its parent's.
//
// Thread-safe: all members may be called concurrently.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "velmor/core/clock.h"
#include "velmor/core/duration.h"
#include "velmor/core/process.h"
#include "velmor/persistence/backend.h"
#include "velmor/runtime/task_end.h"

namespace velmor::runtime {

// Deletes the claim while it is still the held one. A release that fails
// while the store is out of reach (a database restarting, say) is tried again
// for a few seconds of real time: else the run would stay held by a claim
// that nobody renews until it lapses, a whole lifetime later. A claim that is
// no longer this one is left alone.
void release_claim_patiently(persistence::Backend& store, const persistence::HeldClaim& claim);

class ClaimKeeper {
 public:
  // Requires: `store` is not null; `clock` outlives every claim kept (also a
  // claim that outlives the keeper). `recheck` bounds how long the thread
  // sleeps before it reads the clock again (a clock that a test moves by hand
  // has no other way to wake it).
  ClaimKeeper(std::shared_ptr<persistence::Backend> store, const core::Clock& clock,
              core::Duration recheck = core::Duration::from_secs(1));
  // Stops renewing, and waits for the thread, unless a claim still waits for
  // a task's end: the thread then goes on until it has.
  ~ClaimKeeper();
  ClaimKeeper(const ClaimKeeper&) = delete;
  ClaimKeeper& operator=(const ClaimKeeper&) = delete;

  persistence::Backend& store() const;
  core::Duration recheck() const;

  // How one claim is renewed: the lifetime each renewal gives it, the period
  // between renewals, and how soon a failed renewal is tried again.
  struct Schedule {
    std::optional<core::Duration> ttl;
    core::Duration period;
    core::Duration retry;
  };

  // Names one kept claim.
  using Key = std::uint64_t;

  // Starts renewing `claim` (copied); the first renewal comes one period
  // from now.
  [[nodiscard]] Key keep(const persistence::HeldClaim& claim, const Schedule& schedule);
  // The holder now holds `claim` instead (the run moved on): it is renewed
  // from now on, a period after now first.
  void move(Key key, const persistence::HeldClaim& claim);
  // Stops renewing the claim; the holder releases it (or has lost it).
  void stop(Key key);
  // Releases `claim` once `end` comes (release_claim_patiently, on the thread
  // that ends the task); until then the claim kept under `key`, if any, is
  // renewed on, also after the keeper is gone.
  void release_when(std::optional<Key> key, const persistence::HeldClaim& claim,
                    const std::shared_ptr<TaskEnd>& end);

  struct State;

 private:
  // This process's state.
  const std::shared_ptr<State>& state() const;
  // Mutable: a forked process builds its own state at its first call.
  mutable core::process::PerProcess<State> state_;
};

}  // namespace velmor::runtime
