#include "renewal_session.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "claim_statements.h"
#include "helpers.h"
#include "messages.h"
#include "velmor/postgres/backend.h"

namespace velmor::postgres {
namespace {

using persistence::BackendError;
using persistence::BackendResult;
using persistence::ClaimRenewal;
using persistence::HeldClaim;
using persistence::RenewalOutcome;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Sets the statement timeout for the rest of the batch only: the setting ends
// with the batch's implicit transaction.
constexpr std::string_view kStatementTimeout = "SELECT set_config('statement_timeout', $1, true)";

// How long the server may spend on a renewal when `left` remains until the
// deadline: a little less, so that its refusal (57014) comes back in time.
milliseconds server_bound(milliseconds left) {
  const milliseconds margin = std::clamp(left / 5, milliseconds(10), milliseconds(1000));
  return std::max(left - margin, milliseconds(1));
}

auto key_of(const HeldClaim& claim) {
  return std::tie(claim.instance_id, claim.node, claim.worker_id, claim.token);
}

// The renewals as the statement's arrays, and the place (from 1) at which
// each renewal of the call went. A claim named twice goes once (the first
// lifetime given wins): the statement would renew it once and report one
// place. The claims go in key order: two processes renewing claims in
// common then name them in one order, the order in which the usual plan (a
// loop over the arrays) locks their rows, and so do not deadlock.
struct Arrays {
  std::vector<std::string> instances;
  std::vector<std::string> nodes;
  std::vector<std::string> holders;
  std::vector<std::optional<std::int64_t>> tokens;
  std::vector<std::optional<std::int64_t>> lifetimes;
  std::vector<std::size_t> place_of;
};

Arrays arrays_of(std::span<const ClaimRenewal> renewals) {
  std::vector<std::size_t> order(renewals.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    return key_of(renewals[a].claim) < key_of(renewals[b].claim);
  });
  Arrays out;
  out.place_of.resize(renewals.size());
  const ClaimRenewal* last = nullptr;
  for (const std::size_t i : order) {
    const ClaimRenewal& renewal = renewals[i];
    if (last == nullptr || key_of(last->claim) != key_of(renewal.claim)) {
      out.instances.emplace_back(renewal.claim.instance_id);
      out.nodes.emplace_back(renewal.claim.node);
      out.holders.emplace_back(renewal.claim.worker_id);
      out.tokens.emplace_back(static_cast<std::int64_t>(renewal.claim.token));
      out.lifetimes.push_back(claim_statements::lifetime_micros(renewal.ttl));
      last = &renewal;
    }
    out.place_of[i] = out.instances.size();
  }
  return out;
}

}  // namespace

// The session for one renewal: waits for the renewal under way to give it
// back, takes it, and gives it back (or the lack of one) when done.
class RenewalSession::Turn {
 public:
  explicit Turn(Turns& turns) : turns_(turns) {}
  ~Turn() {
    if (!taken_) return;
    std::unique_ptr<Connection> closed;
    {
      std::scoped_lock lock(turns_.mu);
      (turns_.closing ? closed : turns_.session) = std::move(session_);
      turns_.busy = false;
    }
    turns_.turn_over.notify_one();
    // A session closed here, outside the lock.
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // False when the deadline came first.
  bool take(SteadyClock::time_point deadline) {
    std::unique_lock lock(turns_.mu);
    if (!turns_.turn_over.wait_until(lock, deadline, [&] { return !turns_.busy; })) return false;
    turns_.busy = true;
    session_ = std::move(turns_.session);
    taken_ = true;
    return true;
  }
  std::unique_ptr<Connection>& session() { return session_; }

 private:
  Turns& turns_;
  bool taken_ = false;
  std::unique_ptr<Connection> session_;
};

RenewalSession::RenewalSession(std::string url, core::Duration unanswered_timeout)
    : url_(std::move(url)), unanswered_timeout_(unanswered_timeout) {}

RenewalSession::~RenewalSession() = default;

const std::shared_ptr<RenewalSession::Turns>& RenewalSession::turns() {
  return turns_.get([](const Turns&) { return std::make_shared<Turns>(); });
}

void RenewalSession::close() {
  Turns& own = *turns();
  std::unique_ptr<Connection> closed;
  {
    std::scoped_lock lock(own.mu);
    own.closing = true;
    closed = std::move(own.session);  // none while a renewal holds it
  }
  // Closed here, outside the lock.
}

BackendResult<std::vector<QueryResult>> RenewalSession::send(std::span<const Statement> statements,
                                                             SteadyClock::time_point deadline) {
  Turn turn(*turns());
  if (!turn.take(deadline)) {
    return std::unexpected(BackendError::backend(std::string(messages::kRenewalTurnTimedOut)));
  }
  std::unique_ptr<Connection>& session = turn.session();
  // A session the server ended while it sat idle (a restart, say) has said
  // so: a fresh one spares the call a try that must fail.
  if (session && (!session->is_usable() || session->has_unread_input())) session.reset();
  if (!session) {
    auto opened = Connection::open(url_, deadline, unanswered_timeout_);
    if (!opened) return failed(opened.error());
    session = std::make_unique<Connection>(std::move(*opened));
  }
  const auto left = std::chrono::floor<milliseconds>(deadline - SteadyClock::now());
  if (left <= milliseconds(0)) {
    return std::unexpected(BackendError::backend(std::string(messages::kRenewalTooLate)));
  }
  std::vector<Statement> batch;
  batch.reserve(statements.size() + 1);
  batch.push_back({kStatementTimeout, {Param::text(std::to_string(server_bound(left).count()))}});
  batch.insert(batch.end(), statements.begin(), statements.end());
  auto results = session->execute_batch(batch, deadline);
  if (!results) {
    // Broken, or late: its answer may still come. The next call opens a
    // fresh session.
    if (!session->is_usable()) session.reset();
    return failed(results.error().error);
  }
  return std::move(*results);
}

BackendResult<std::vector<RenewalOutcome>> RenewalSession::renew(
    std::span<const ClaimRenewal> renewals, SteadyClock::time_point deadline) {
  if (renewals.empty()) return std::vector<RenewalOutcome>{};
  const Arrays arrays = arrays_of(renewals);
  const Params claims{Param::text_array(arrays.instances), Param::text_array(arrays.nodes),
                      Param::text_array(arrays.holders), Param::int64_array(arrays.tokens),
                      Param::int64_array(arrays.lifetimes)};
  const Statement batch[] = {
      {claim_statements::kRenewEach, claims},
      {claim_statements::kStillHeld, claims},
  };
  auto results = send(batch, deadline);
  if (!results) return std::unexpected(std::move(results.error()));
  // By place: renewed, else still held (its row busy), else not held.
  std::vector<RenewalOutcome> at_place(arrays.instances.size() + 1, RenewalOutcome::NotHeld);
  const auto mark = [&](const QueryResult& places, RenewalOutcome outcome) -> BackendResult<void> {
    for (std::size_t i = 0; i < places.size(); ++i) {
      auto place = places.row(i).int64("place");
      if (!place) return failed(place.error());
      // Every place is one the statement was given: nothing else can come back.
      if (*place < 1 || static_cast<std::uint64_t>(*place) >= at_place.size()) continue;
      RenewalOutcome& at = at_place[static_cast<std::size_t>(*place)];
      if (at != RenewalOutcome::Renewed) at = outcome;
    }
    return {};
  };
  if (auto marked = mark((*results)[1], RenewalOutcome::Renewed); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  if (auto marked = mark((*results)[2], RenewalOutcome::Busy); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  std::vector<RenewalOutcome> outcomes(renewals.size());
  for (std::size_t i = 0; i < renewals.size(); ++i) outcomes[i] = at_place[arrays.place_of[i]];
  return outcomes;
}

BackendResult<void> RenewalSession::release(std::span<const HeldClaim> claims,
                                            SteadyClock::time_point deadline) {
  if (claims.empty()) return {};
  std::vector<std::string> instances, nodes, holders;
  std::vector<std::optional<std::int64_t>> tokens;
  for (const HeldClaim& claim : claims) {
    instances.emplace_back(claim.instance_id);
    nodes.emplace_back(claim.node);
    holders.emplace_back(claim.worker_id);
    tokens.emplace_back(static_cast<std::int64_t>(claim.token));
  }
  const Statement batch[] = {
      {claim_statements::kReleaseEach,
       {Param::text_array(instances), Param::text_array(nodes), Param::text_array(holders),
        Param::int64_array(tokens)}},
  };
  auto results = send(batch, deadline);
  if (!results) return std::unexpected(std::move(results.error()));
  return {};
}

BackendResult<std::vector<RenewalOutcome>> PostgresBackend::renew_claims(
    std::span<const ClaimRenewal> renewals, SteadyClock::time_point deadline) {
  return renewals_->renew(renewals, deadline);
}

BackendResult<void> PostgresBackend::release_claims(std::span<const HeldClaim> claims,
                                                    SteadyClock::time_point deadline) {
  return renewals_->release(claims, deadline);
}

void PostgresBackend::close_sessions() {
  pool_->close_sessions();
  renewals_->close();
}

}  // namespace velmor::postgres
