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
// answers again within its lifetime. A try the store left unanswered until
// its deadline gives the next one twice as long (up to a renewal period; back
// to the retry period once a call is answered): a store that is slow rather
// than gone gets its renewals through. A renewal that finds the claim held
// no more ends that claim's renewals: nothing of the holder's is written any
// more. Claims due at about the same time go in one call.
//
// Keeping a claim costs a few map operations under the keeper's mutex; the
// thread is woken only when a new claim falls due before the time it sleeps
// to. It starts with the first claim kept.
//
// Releases go through the keeper too. A holder that lets its claim go while
// the store cannot take it back (a database restarting, say) would leave its
// run held, by a claim that nobody renews, for the rest of the claim's
// lifetime, though the holder's process lives on and could tell the store
// at once. So the keeper's thread tries the release again every retry
// period, on the renewals' path (Backend::release_claims), as soon as the
// store answers; meanwhile the claim is not renewed, and lapses as it would
// if the store stays away longer than its lifetime. Its tries are given
// time as renewals are: a try the store left unanswered until its deadline
// (a session slow to open after an outage, say) gives the next one twice as
// long, up to the claim's renewal period. Every try is fenced by
// the claim's token: a claim taken over meanwhile is left to its holder. The
// keeper gives a release up, untried, once its claim has surely lapsed: one
// lifetime (on the monotonic clock) after the claim was kept or moved, or
// after the answer to its last renewal or to a save of the holder's that may
// have given it a fresh expiry. A claim without a lifetime is tried for as
// long as the process lives.
//
// Ownership: the keeper holds the store, and its thread holds what the
// keeper shares with it. What the holders left to do outlives the keeper, as
// long as the process lives: a claim that release_when left to a task still
// running keeps its renewals until the task ends, and a release the store
// could not take (also one made after the keeper closed, by a task that
// ended then) is still made once the store answers, or given up once its
// claim has lapsed. The thread goes on with that by itself, holding the
// store (and so the store's sessions, for a store that keeps them), and ends
// once nothing is left; the keeper never waits for it to.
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
#include <string_view>

#include "velmor/core/clock.h"
#include "velmor/core/duration.h"
#include "velmor/core/process.h"
#include "velmor/persistence/backend.h"
#include "velmor/runtime/task_end.h"

namespace velmor::runtime {

class ClaimKeeper {
 public:
  // Requires: `store` is not null; `clock` outlives every claim kept and
  // every release waiting for the store, also those that outlive the keeper
  // (a clock made once for the whole process, say). `recheck` bounds how
  // long the thread sleeps before it reads the clock again (a clock that a
  // test moves by hand has no other way to wake it).
  ClaimKeeper(std::shared_ptr<persistence::Backend> store, const core::Clock& clock,
              core::Duration recheck = core::Duration::from_secs(1));
  // Stops renewing the claims its holders kept. Waits for the thread only
  // while it is idle (it ends at once): one that is inside a store call, or
  // still has a claim to renew for a task that runs or releases to make, is
  // left to go on by itself, and ends once nothing is left.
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
  // Stops renewing the claim; the holder has given it up (or lost it).
  void stop(Key key);
  // A write of the holder's own (a save that kept the claim, or one whose
  // outcome is not known) may have given the claim kept under `key` a fresh
  // expiry: its lifetime counts from now too.
  void refreshed(Key key);
  // Stops renewing the claim kept under `key` (if any) and releases `claim`
  // (copied): here and now when the store takes it, else on the keeper's
  // thread as soon as the store answers again, one retry period apart (the
  // kept claim's, or the recheck time up to a second), each try given
  // longer while the store leaves them unanswered, until the claim has
  // lapsed (without a kept claim to tell its lifetime: while the process
  // lives), also after the keeper has closed.
  void release(std::optional<Key> key, const persistence::HeldClaim& claim);
  // Tries at once, on the calling thread, the releases of the instance's
  // claims that wait for the store: a runner about to take the run up again
  // need not wait for the keeper's next try.
  void release_waiting(std::string_view instance_id);
  // Releases `claim` once `end` comes (as release does, on the thread that
  // ends the task, also after the keeper is gone); until then the claim kept
  // under `key`, if any, is renewed on.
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
