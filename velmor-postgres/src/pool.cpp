#include "velmor/postgres/pool.h"

#include <libpq-fe.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "velmor/postgres/url.h"

namespace velmor::postgres {

using SteadyClock = std::chrono::steady_clock;

namespace {

SteadyClock::duration to_steady(core::Duration d) {
  // Saturates far beyond any timeout the pool is given.
  if (d.secs > 100ull * 365 * 24 * 3600) return std::chrono::hours(24 * 365 * 100);
  return std::chrono::seconds(d.secs) + std::chrono::nanoseconds(d.nanos);
}

}  // namespace

struct PoolState {
  // A pool's state in a process forked from the one this state belongs to:
  // the same settings, and none of the parent's sessions, waiters or locks.
  std::shared_ptr<PoolState> for_forked_process() const {
    auto fresh = std::make_shared<PoolState>();
    fresh->url = url;
    fresh->masked_url = masked_url;
    fresh->options = options;
    return fresh;
  }

  struct Idle {
    std::unique_ptr<Connection> conn;
    SteadyClock::time_point opened_at;
    SteadyClock::time_point idle_since;
  };

  // The process whose sessions these are (Pool::state builds another
  // process's own).
  core::process::Origin origin;
  std::string url;
  std::string masked_url;
  PoolOptions options;
  // Shared by every connection the pool opens.
  std::shared_ptr<WireCounters> counters = std::make_shared<WireCounters>();

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. Most recently returned at the back.
  std::deque<Idle> idle;
  // Guarded by mu. Connections in use, idle, or being opened.
  std::size_t open = 0;
  // Guarded by mu. Tickets of waiting callers in arrival order; only the
  // front one may take a connection.
  std::deque<std::uint64_t> waiters;
  std::uint64_t next_ticket = 0;
  // Guarded by mu. Set by close_sessions: nothing goes back idle.
  bool closing = false;

  bool expired(SteadyClock::time_point opened_at, SteadyClock::time_point now) const {
    return now - opened_at >= to_steady(options.max_lifetime);
  }

  // Removes idle connections past their idle timeout or lifetime; the caller
  // closes them after unlocking. Requires: mu held.
  std::vector<std::unique_ptr<Connection>> reap_locked(SteadyClock::time_point now) {
    std::vector<std::unique_ptr<Connection>> closed;
    for (auto it = idle.begin(); it != idle.end();) {
      if (now - it->idle_since >= to_steady(options.idle_timeout) || expired(it->opened_at, now)) {
        closed.push_back(std::move(it->conn));
        it = idle.erase(it);
        --open;
      } else {
        ++it;
      }
    }
    return closed;
  }

  void release(std::unique_ptr<Connection> conn, SteadyClock::time_point opened_at) {
    // A connection that a forked child took over from its parent's pool
    // (a thread's in the middle of a call at the fork) is not the child's
    // to give back: dropping it lets go of the child's copy alone.
    if (!origin.is_this_process()) return;
    const auto now = SteadyClock::now();
    // Only a healthy session outside any transaction goes back.
    const bool reusable = conn->is_usable() && PQtransactionStatus(conn->raw()) == PQTRANS_IDLE &&
                          !expired(opened_at, now);
    std::vector<std::unique_ptr<Connection>> closed;
    {
      std::lock_guard lock(mu);
      if (reusable && !closing) {
        idle.push_back({std::move(conn), opened_at, now});
      } else {
        closed.push_back(std::move(conn));
        --open;
      }
      auto reaped = reap_locked(now);
      for (auto& c : reaped) closed.push_back(std::move(c));
    }
    cv.notify_all();
    // The connections close here, outside the lock.
  }
};

core::Duration unanswered_timeout_for_claims(core::Duration claim_ttl) {
  // The odd second is carried as 500 ms.
  const core::Duration half{
      claim_ttl.secs / 2,
      static_cast<std::uint32_t>((claim_ttl.secs % 2) * 500'000'000u + claim_ttl.nanos / 2)};
  return std::clamp(half, core::Duration::from_secs(1), kDefaultUnansweredTimeout);
}

PgError commit_outcome_unknown(const PgError& lost) {
  return PgError::commit_outcome_unknown(
      "the connection was lost while committing; the transaction may or may not have been "
      "committed: " +
      lost.message);
}

// --- PooledConnection ---

PooledConnection::PooledConnection(std::shared_ptr<PoolState> pool,
                                   std::unique_ptr<Connection> conn,
                                   SteadyClock::time_point opened_at)
    : pool_(std::move(pool)), conn_(std::move(conn)), opened_at_(opened_at) {}

PooledConnection::~PooledConnection() {
  give_back();
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    opened_at_ = other.opened_at_;
  }
  return *this;
}

void PooledConnection::give_back() {
  if (pool_ && conn_) pool_->release(std::move(conn_), opened_at_);
  pool_.reset();
  conn_.reset();
}

// --- Transaction ---

Transaction::~Transaction() {
  if (open_) (void)rollback();
}

BatchResult<std::vector<QueryResult>> Transaction::run(std::vector<Statement> statements) {
  if (begun_) return conn_->execute_batch(statements);
  statements.insert(statements.begin(), Statement{"BEGIN", {}});
  auto results = conn_->execute_batch(statements);
  // A BEGIN that ran leaves a transaction to end, whatever came after it.
  begun_ = results || results.error().statement > 0;
  if (!results) {
    BatchError error = std::move(results.error());
    if (error.statement > 0) --error.statement;
    return std::unexpected(std::move(error));
  }
  results->erase(results->begin());
  return results;
}

PgResult<QueryResult> Transaction::execute(std::string_view sql, const Params& params) {
  std::vector<Statement> one;
  one.push_back({sql, params});
  auto results = run(std::move(one));
  if (!results) return std::unexpected(std::move(results.error().error));
  return std::move(results->front());
}

PgResult<QueryResult> Transaction::fetch_one(std::string_view sql, const Params& params) {
  auto result = execute(sql, params);
  if (result && result->empty()) return std::unexpected(PgError::no_rows());
  return result;
}

BatchResult<std::vector<QueryResult>> Transaction::commit_with(
    std::vector<Statement> statements) {
  const std::size_t commit_index = statements.size();
  statements.push_back({"COMMIT", {}});
  auto results = run(std::move(statements));
  if (!results) {
    BatchError& error = results.error();
    // Once sent, the COMMIT may have run before the connection broke.
    if (error.error.kind == PgError::Kind::Connection) {
      open_ = false;
      conn_->mark_broken();
      error.error = commit_outcome_unknown(error.error);
    } else if (error.statement == commit_index) {
      open_ = false;  // the COMMIT itself was refused: the transaction is over
    }
    return std::unexpected(std::move(error));
  }
  open_ = false;
  // A transaction that an earlier statement aborted answers COMMIT with
  // ROLLBACK instead of an error: that is no success.
  if (results->back().command_tag() == "ROLLBACK") {
    return std::unexpected(BatchError{
        commit_index,
        PgError::server(
            "the transaction was rolled back instead of committed: an earlier statement failed",
            "25P02")});
  }
  results->pop_back();
  return results;
}

PgResult<void> Transaction::commit() {
  if (!begun_) {
    open_ = false;  // nothing was sent: nothing to commit
    return {};
  }
  auto done = commit_with({});
  if (!done) return std::unexpected(std::move(done.error().error));
  return {};
}

PgResult<void> Transaction::rollback() {
  open_ = false;
  if (!begun_) return {};
  auto done = conn_->execute_script("ROLLBACK");
  if (!done) conn_->mark_broken();
  return done;
}

// --- Pool ---

PgResult<std::shared_ptr<Pool>> Pool::open(std::string_view url, PoolOptions options) {
  auto state = std::make_shared<PoolState>();
  state->url = std::string(url);
  state->masked_url = mask_url(url);
  state->options = options;
  std::shared_ptr<Pool> pool(new Pool(std::move(state)));
  // The first connection proves the URL, the server and the login.
  auto first = pool->acquire();
  if (!first) return std::unexpected(std::move(first.error()));
  return pool;
}

Pool::~Pool() = default;

const std::shared_ptr<PoolState>& Pool::state() const {
  return state_.get([](const PoolState& inherited) { return inherited.for_forked_process(); });
}

PgResult<PooledConnection> Pool::acquire() {
  const std::shared_ptr<PoolState>& own = state();
  PoolState& s = *own;
  const auto deadline = SteadyClock::now() + to_steady(s.options.acquire_timeout);
  std::unique_lock lock(s.mu);
  const std::uint64_t ticket = s.next_ticket++;
  s.waiters.push_back(ticket);
  for (;;) {
    const bool served = s.cv.wait_until(lock, deadline, [&] {
      return s.waiters.front() == ticket && (!s.idle.empty() || s.open < s.options.max_connections);
    });
    if (!served) {
      std::erase(s.waiters, ticket);
      lock.unlock();
      s.cv.notify_all();
      return std::unexpected(
          PgError::pool_timeout("pool timed out while waiting for an open connection"));
    }
    auto stale = s.reap_locked(SteadyClock::now());
    if (!s.idle.empty()) {
      PoolState::Idle entry = std::move(s.idle.back());
      s.idle.pop_back();
      s.waiters.pop_front();
      lock.unlock();
      s.cv.notify_all();
      stale.clear();
      // A connection in use a moment ago, whose last use went well and to
      // which the server said nothing since, is handed out without a check.
      const bool needs_check =
          s.options.test_before_acquire &&
          (SteadyClock::now() - entry.idle_since >= to_steady(s.options.test_after_idle) ||
           entry.conn->last_use_failed() || entry.conn->has_unread_input());
      if (!needs_check || entry.conn->ping()) {
        return PooledConnection(own, std::move(entry.conn), entry.opened_at);
      }
      // A dead idle connection: close it and queue again at the front.
      entry.conn.reset();
      lock.lock();
      --s.open;
      s.waiters.push_front(ticket);
      continue;
    }
    if (s.open >= s.options.max_connections) continue;  // the reap left no room
    ++s.open;
    s.waiters.pop_front();
    lock.unlock();
    s.cv.notify_all();
    stale.clear();
    auto conn = Connection::open(s.url, deadline, s.options.unanswered_timeout);
    if (conn) {
      conn->count_into(s.counters);
      if (auto set = conn->prefer_lz4_compression(); !set) conn = std::unexpected(set.error());
    }
    if (!conn) {
      lock.lock();
      --s.open;
      lock.unlock();
      s.cv.notify_all();
      return std::unexpected(std::move(conn.error()));
    }
    return PooledConnection(own, std::make_unique<Connection>(std::move(*conn)),
                            SteadyClock::now());
  }
}

PgResult<QueryResult> Pool::execute(std::string_view sql, const Params& params) {
  auto conn = acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return (*conn)->execute(sql, params);
}

PgResult<QueryResult> Pool::fetch_one(std::string_view sql, const Params& params) {
  auto conn = acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return (*conn)->fetch_one(sql, params);
}

BatchResult<std::vector<QueryResult>> Pool::execute_batch(std::span<const Statement> statements) {
  auto conn = acquire();
  if (!conn) return std::unexpected(BatchError{0, std::move(conn.error())});
  return (*conn)->execute_batch(statements);
}

PgResult<Transaction> Pool::begin() {
  auto conn = acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return Transaction::begin(std::move(*conn));
}

void Pool::close_sessions() {
  PoolState& s = *state();
  std::deque<PoolState::Idle> closed;
  {
    std::lock_guard lock(s.mu);
    s.closing = true;
    closed.swap(s.idle);
    s.open -= closed.size();
  }
  s.cv.notify_all();
  // The connections close here, outside the lock.
}

const std::string& Pool::masked_url() const {
  return state()->masked_url;
}
const PoolOptions& Pool::options() const {
  return state()->options;
}

std::size_t Pool::size() const {
  PoolState& s = *state();
  std::lock_guard lock(s.mu);
  return s.open;
}

std::size_t Pool::idle() const {
  PoolState& s = *state();
  std::lock_guard lock(s.mu);
  return s.idle.size();
}

WireCounts Pool::counts() const {
  return state()->counters->read();
}

}  // namespace velmor::postgres
