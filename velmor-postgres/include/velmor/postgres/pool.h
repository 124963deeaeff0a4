#pragma once
// Pool: a bounded pool of Connections opened from one URL, and the RAII types
// handed out of it: PooledConnection (a connection that goes back to the pool
// when dropped) and Transaction (a connection inside BEGIN that is rolled back
// unless committed). Waiters for a connection are served in arrival order.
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
  // An idle connection is checked with a round trip before it is handed out.
  bool test_before_acquire = true;
};

struct PoolState;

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

// BEGIN on a pooled connection. Dropped without commit() it is rolled back;
// a rollback that fails closes the connection.
class Transaction {
 public:
  static PgResult<Transaction> begin(PooledConnection conn);
  ~Transaction();
  Transaction(Transaction&& other) noexcept
      : conn_(std::move(other.conn_)), open_(std::exchange(other.open_, false)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  PgResult<QueryResult> execute(std::string_view sql, const Params& params = {}) {
    return conn_->execute(sql, params);
  }
  PgResult<QueryResult> fetch_one(std::string_view sql, const Params& params = {}) {
    return conn_->fetch_one(sql, params);
  }
  Connection& connection() const { return *conn_; }

  // A server refusal of COMMIT is a Server error (the transaction is then
  // over, rolled back). A connection that breaks while COMMIT is under way
  // gives CommitOutcomeUnknown.
  // Requires: called at most once.
  PgResult<void> commit();
  // Explicit rollback; the transaction is over whatever the outcome.
  PgResult<void> rollback();

 private:
  explicit Transaction(PooledConnection conn) : conn_(std::move(conn)) {}
  PooledConnection conn_;
  bool open_ = true;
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
  PgResult<Transaction> begin();

  // The URL with its password masked: safe for messages and reprs.
  const std::string& masked_url() const;
  const PoolOptions& options() const;
  // Open connections, in use or idle.
  std::size_t size() const;
  std::size_t idle() const;

 private:
  explicit Pool(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}
  std::shared_ptr<PoolState> state_;
};

}  // namespace velmor::postgres
