#pragma once
// RenewalSession: the path by which a store renews the claims its holders
// keep (and releases those that could not be released when their holders let
// them go), on a session that no other call of the store ever uses. A renewal
// that waited for the pool (whose connections other work may all hold, for
// as long as a row lock they wait on is held) or for a server that stopped
// answering would let its claims lapse, and their runs be run a second time
// by someone else; so a renewal waits for nothing but its own session, and
// for that only until its caller's deadline.
//
// The session is opened at the first renewal (and gives up opening at the
// deadline), kept between renewals, and dropped when it breaks or its
// server has not answered by a renewal's deadline: the next renewal opens a
// fresh one, so a server that does not answer costs one try. The server is
// told to give up on the statement (a row lock it waits for) a little before
// the deadline, so that a slow renewal keeps the session usable.
//
// The session belongs to the process that opened it: a process forked from
// that one opens its own at its first renewal, and never waits for a turn
// that its parent's threads had.
//
// Thread-safe: all members may be called concurrently; renewals take turns
// on the one session, each waiting for its turn until its deadline at most.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "velmor/core/duration.h"
#include "velmor/core/process.h"
#include "velmor/persistence/backend.h"
#include "velmor/postgres/connection.h"

namespace velmor::postgres {

class RenewalSession {
 public:
  // Requires: `url` is the store's (the pool's) URL; `unanswered_timeout` its
  // pool's (Connection::open).
  RenewalSession(std::string url, core::Duration unanswered_timeout);
  ~RenewalSession();
  RenewalSession(const RenewalSession&) = delete;
  RenewalSession& operator=(const RenewalSession&) = delete;

  // Backend::renew_claims: every claim of `renewals` that is still the held
  // claim gets the server's now plus its lifetime as expiry, in one
  // statement and one round trip; what became of each, in the order given.
  // A claim whose row another transaction holds is passed by (Busy), never
  // waited for. A Backend error once `deadline` passes before the server's
  // answer.
  [[nodiscard]] persistence::BackendResult<std::vector<persistence::RenewalOutcome>> renew(
      std::span<const persistence::ClaimRenewal> renewals,
      std::chrono::steady_clock::time_point deadline);

  // Backend::release_claims: every claim of `claims` that is still the held
  // claim is deleted, in one statement and one round trip. A Backend error
  // once `deadline` passes before the server's answer.
  [[nodiscard]] persistence::BackendResult<void> release(
      std::span<const persistence::HeldClaim> claims,
      std::chrono::steady_clock::time_point deadline);

  // For an owner done with the store (Pool::close_sessions): closes this
  // process's session now, or as the renewal under way ends. A later
  // renewal still goes through, on a session closed again after it.
  void close();

 private:
  class Turn;

  // `statements` on the session in one round trip, after the statement
  // timeout that bounds them by `deadline` (the first result); waits for its
  // turn on the session, opens it when there is none, and leaves nothing
  // there when it broke or did not answer in time.
  [[nodiscard]] persistence::BackendResult<std::vector<QueryResult>> send(
      std::span<const Statement> statements, std::chrono::steady_clock::time_point deadline);

  const std::string url_;
  const core::Duration unanswered_timeout_;

  // The session of one process and the renewals' turns on it.
  struct Turns {
    std::mutex mu;
    std::condition_variable turn_over;
    // Guarded by mu. A renewal holds the session now.
    bool busy = false;
    // Guarded by mu. The open session while no renewal holds it; none before
    // the first renewal and after one that dropped it.
    std::unique_ptr<Connection> session;
    // Guarded by mu. Set by close: no session is kept between renewals.
    bool closing = false;
  };
  // This process's turns; a forked process builds its own at its first call.
  const std::shared_ptr<Turns>& turns();

  core::process::PerProcess<Turns> turns_{std::make_shared<Turns>()};
};

}  // namespace velmor::postgres
