#pragma once
// Pool: a bounded pool of Connections opened from one URL, and the RAII types
// handed out of it: PooledConnection (a connection that goes back to the pool
// when dropped) and Transaction (a connection inside BEGIN that is rolled back
// unless committed). Waiters for a connection are served in arrival order.
//
// Handing out an idle connection costs no round trip unless it needs a check:
// it sat idle for test_after_idle, its last use failed, or the server sent
// something while it was idle (as when the server ends the session).
//
// The sessions belong to the process that opened them. In a process forked
// from that one the pool starts empty, with the same settings: it opens that
// process's own sessions on first use, and never uses, closes or waits for
// its parent's (Connection).
//
// Thread-safe: Pool members may be called concurrently. A PooledConnection or
// Transaction belongs to one thread at a time; it may outlive the Pool handle
// it came from.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "velmor/core/duration.h"
#include "velmor/core/process.h"
#include "velmor/postgres/connection.h"
#include "velmor/postgres/error.h"

namespace velmor::postgres {

struct PoolOptions {
  std::size_t max_connections = 10;
  // How long acquire() waits for a free connection before PoolTimeout.
  core::Duration acquire_timeout = core::Duration::from_secs(30);
  // An idle connection unused this long is closed.
  core::Duration idle_timeout = core::Duration::from_secs(600);
  // A connection this old is closed instead of being handed out again.
  core::Duration max_lifetime = core::Duration::from_secs(1800);
  // An idle connection that needs it is checked with a round trip before it
  // is handed out (see above); false hands every idle connection out as it is.
  bool test_before_acquire = true;
  // Idle for this long, a connection is checked before it is handed out.
  core::Duration test_after_idle = core::Duration::from_secs(30);
  // A call on a connection whose server stopped answering fails after about
  // this long (see Connection::open; a URL may set its own values).
  core::Duration unanswered_timeout = kDefaultUnansweredTimeout;
};

// The unanswered_timeout for a pool through which a holder keeps claims of
// lifetime `claim_ttl`: half the lifetime, as the holder renews its claim
// every half lifetime and a renewal stuck for longer would let the claim
// lapse before a retry on a fresh connection could save it; never above the
// default, nor below one second.
core::Duration unanswered_timeout_for_claims(core::Duration claim_ttl);

struct PoolState;

// The error of a commit whose connection broke under way (`lost`, a
// Connection error): the transaction may or may not have been committed.
PgError commit_outcome_unknown(const PgError& lost);

// A connection taken from the pool; returned to it when dropped (closed
// instead when it broke while in use).
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn,
                   std::chrono::steady_clock::time_point opened_at);
  ~PooledConnection();
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  void give_back();
  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point opened_at_;
};

// A transaction on a pooled connection. BEGIN travels with the first
// statement, and commit_with sends the last statements together with COMMIT,
// so a transaction costs no round trip of its own. Dropped without commit it
// is rolled back; a rollback that fails closes the connection.
class Transaction {
 public:
  static Transaction begin(PooledConnection conn) { return Transaction(std::move(conn)); }
  ~Transaction();
  Transaction(Transaction&& other) noexcept
      : conn_(std::move(other.conn_)),
        open_(std::exchange(other.open_, false)),
        begun_(std::exchange(other.begun_, false)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  PgResult<QueryResult> execute(std::string_view sql, const Params& params = {});
  PgResult<QueryResult> fetch_one(std::string_view sql, const Params& params = {});
  Connection& connection() const { return *conn_; }

  // A server refusal of COMMIT is a Server error (the transaction is then
  // over, rolled back). A connection that breaks while COMMIT is under way
  // gives CommitOutcomeUnknown.
  // Requires: called at most once, and not after commit_with.
  PgResult<void> commit();
  // The statements, then COMMIT, in one round trip; their results. A failing
  // statement skips the rest and the commit: the transaction is rolled back
  // (the error names the statement).
  // Requires: as for commit.
  BatchResult<std::vector<QueryResult>> commit_with(std::vector<Statement> statements);
  // Explicit rollback; the transaction is over whatever the outcome.
  PgResult<void> rollback();

 private:
  explicit Transaction(PooledConnection conn) : conn_(std::move(conn)) {}
  // Runs `statements` (BEGIN first when it has not been sent yet).
  BatchResult<std::vector<QueryResult>> run(std::vector<Statement> statements);
  PooledConnection conn_;
  bool open_ = true;
  // BEGIN has been sent.
  bool begun_ = false;
};

class Pool {
 public:
  // Opens the pool and its first connection (within the acquire timeout),
  // which then goes back to the pool idle. The URL goes to libpq unchanged.
  static PgResult<std::shared_ptr<Pool>> open(std::string_view url, PoolOptions options = {});

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for the caller alone, waiting for one in arrival order at
  // most the acquire timeout.
  PgResult<PooledConnection> acquire();

  // One statement on a connection taken for it alone.
  PgResult<QueryResult> execute(std::string_view sql, const Params& params = {});
  PgResult<QueryResult> fetch_one(std::string_view sql, const Params& params = {});
  // Statements run as one transaction in one round trip (Connection::execute_batch).
  BatchResult<std::vector<QueryResult>> execute_batch(std::span<const Statement> statements);
  PgResult<Transaction> begin();

  // For an owner that is done with the pool (a worker whose loop has ended)
  // but whose handles may live on: closes this process's idle sessions at
  // once and those in use as they are given back. The pool still works: a
  // later call opens a session and closes it again when done.
  void close_sessions();

  // The URL with its password masked: safe for messages and reprs.
  const std::string& masked_url() const;
  const PoolOptions& options() const;
  // Open connections of this process, in use or idle.
  std::size_t size() const;
  std::size_t idle() const;
  // Round trips and commits of every connection the pool opened so far in
  // this process.
  WireCounts counts() const;

 private:
  explicit Pool(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}
  // This process's state.
  const std::shared_ptr<PoolState>& state() const;
  // Mutable: a forked process builds its own state at its first call.
  mutable core::process::PerProcess<PoolState> state_;
};

}  // namespace velmor::postgres
