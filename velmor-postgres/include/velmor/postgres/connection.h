#pragma once
// RAII wrappers of libpq: Param (one bound statement parameter, typed),
// QueryResult and Row (one statement's result), and Connection (one open
// session, which prepares each statement once and sends a batch of them in
// one round trip through libpq's pipeline mode).
// Every statement with values takes them as numbered parameters ($1, $2, ...)
// in bind order, never spliced into the SQL text.
//
// A session belongs to the process that opened it. In a process forked from
// that one it is never used (every call fails with a Connection error) and
// never ended on the wire: dropping it there sends no terminate message and
// shuts nothing down, as the parent still talks on it. No forked child keeps
// its socket (core::process::WithheldSocket), from the client's first
// connection step on; a socket the client closes on its own (a session the
// server ended) is let go as the call that saw it ends.
//
// Not thread-safe: a Connection, and the results read from it, belong to one
// thread at a time (the pool hands each connection to one holder).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmor/core/bytes.h"
#include "velmor/core/date_time.h"
#include "velmor/core/duration.h"
#include "velmor/core/process.h"
#include "velmor/postgres/error.h"

struct pg_conn;
struct pg_result;

namespace velmor::postgres {

// The PostgreSQL types a parameter is declared with (their OIDs). A statement
// is prepared with the types of its parameters, so the server never has to
// guess them and each statement has one plan per connection.
enum class PgType : unsigned {
  Unspecified = 0,  // the server infers the type from the statement
  Bool = 16,
  Bytea = 17,
  Int8 = 20,
  Int4 = 23,
  Text = 25,
  TextArray = 1009,
  Int8Array = 1016,
  Timestamptz = 1184,
};

// One parameter value with its declared type: NULL, a value in its text form
// (integers, booleans and time stamps travel as their text), or raw bytes
// sent in binary form for a BYTEA parameter.
class Param {
 public:
  static Param null(PgType type = PgType::Unspecified) {
    return Param(std::nullopt, false, type);
  }
  static Param text(std::string_view value) {
    return Param(std::string(value), false, PgType::Text);
  }
  static Param bytes(std::string_view value) {
    return Param(std::string(value), true, PgType::Bytea);
  }
  static Param bytes(const core::Bytes& value) { return bytes(value.view()); }
  static Param int64(std::int64_t value) {
    return Param(std::to_string(value), false, PgType::Int8);
  }
  static Param int32(std::int32_t value) {
    return Param(std::to_string(value), false, PgType::Int4);
  }
  static Param boolean(bool value) {
    return Param(std::string(value ? "t" : "f"), false, PgType::Bool);
  }
  // RFC 3339 text with its nanoseconds; PostgreSQL keeps microseconds.
  // Years past 9999 lose the writer's leading '+', which PostgreSQL would read
  // as a time zone.
  static Param timestamp(core::DateTime value) {
    std::string text = value.to_rfc3339();
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    return Param(std::move(text), false, PgType::Timestamptz);
  }
  // A TEXT[] value: every element quoted, so no element text can end one
  // early or split it.
  static Param text_array(std::span<const std::string> values);
  // A BIGINT[] value; nothing stands for a NULL element.
  static Param int64_array(std::span<const std::optional<std::int64_t>> values);
  static Param optional_text(const std::optional<std::string>& value) {
    return value ? text(*value) : null(PgType::Text);
  }
  static Param optional_text(std::optional<std::string_view> value) {
    return value ? text(*value) : null(PgType::Text);
  }
  static Param optional_timestamp(const std::optional<core::DateTime>& value) {
    return value ? timestamp(*value) : null(PgType::Timestamptz);
  }

  bool is_null() const { return !value_.has_value(); }
  bool is_binary() const { return binary_; }
  PgType type() const { return type_; }
  const std::optional<std::string>& value() const { return value_; }

 private:
  Param(std::optional<std::string> value, bool binary, PgType type)
      : value_(std::move(value)), binary_(binary), type_(type) {}
  std::optional<std::string> value_;
  bool binary_;
  PgType type_;
};

using Params = std::vector<Param>;

// One statement of a batch: its text (which must outlive the call) and its
// parameters.
struct Statement {
  std::string_view sql;
  Params params;
};

// How a batch failed: the index of the statement that failed (the number of
// statements when the failure belongs to no statement, as a lost connection
// after the last one) and the error.
struct BatchError {
  std::size_t statement = 0;
  PgError error;
};

template <class T>
using BatchResult = std::expected<T, BatchError>;

// What a session (or a pool of them) has cost so far: client round trips
// (each wait for the server's answer to what was sent) and commits of
// transactions that changed rows. For tests and benchmarks.
struct WireCounts {
  std::uint64_t round_trips = 0;
  std::uint64_t commits = 0;
};

// Counters shared by the sessions of one pool.
struct WireCounters {
  std::atomic<std::uint64_t> round_trips{0};
  std::atomic<std::uint64_t> commits{0};
  WireCounts read() const { return {round_trips.load(), commits.load()}; }
};

class QueryResult;

// One row of a QueryResult; valid while the result lives. Columns are named
// as the statement names them. A column name the statement does not return is
// a programming error (panic); a value of the wrong form is a Client error.
class Row {
 public:
  bool is_null(std::string_view column) const;
  // The value's text form; empty for NULL.
  std::string_view text(std::string_view column) const;
  std::optional<std::string> optional_text(std::string_view column) const;
  PgResult<std::int64_t> int64(std::string_view column) const;
  PgResult<std::optional<std::int64_t>> optional_int64(std::string_view column) const;
  PgResult<bool> boolean(std::string_view column) const;
  // A BYTEA column (read in its text form, hex or escape).
  PgResult<core::Bytes> bytes(std::string_view column) const;

 private:
  friend class QueryResult;
  Row(const pg_result* result, int row) : result_(result), row_(row) {}
  int column_index(std::string_view column) const;
  const pg_result* result_;
  int row_;
};

// The result of one successful statement.
class QueryResult {
 public:
  QueryResult() = default;
  explicit QueryResult(pg_result* result);
  ~QueryResult();
  QueryResult(QueryResult&& other) noexcept;
  QueryResult& operator=(QueryResult&& other) noexcept;
  QueryResult(const QueryResult&) = delete;
  QueryResult& operator=(const QueryResult&) = delete;

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Requires: i < size().
  Row row(std::size_t i = 0) const;
  // Rows an INSERT, UPDATE or DELETE touched (0 for other statements).
  std::uint64_t affected_rows() const;
  // The server's command tag ("INSERT 0 1", "COMMIT", "ROLLBACK", ...).
  std::string_view command_tag() const;

 private:
  pg_result* result_ = nullptr;
};

// How long a call may wait on a server that stopped answering before its
// session is given up, unless the URL says otherwise (Connection::open).
inline constexpr core::Duration kDefaultUnansweredTimeout = core::Duration::from_secs(10);

// One open session. Opened from a connection URL or key=value string as
// libpq takes it; the standard PG* environment variables fill what it leaves
// out.
class Connection {
 public:
  // A URL that check_url refuses (url.h) gives a Connection error with the
  // refusal before anything connects; a refused or unreachable server gives
  // one whose text never holds a password. Gives up at `deadline` (a
  // Connection error).
  //
  // A server that stops answering (its host gone, the network cut) would
  // otherwise hold a call for as long as the operating system keeps a silent
  // TCP connection: many minutes, hours when nothing is in flight. So the
  // session's TCP keepalives and user timeout are set to notice that within
  // about `unanswered_timeout`, after which the call fails with a Connection
  // error. A URL that sets any of these (keepalives, keepalives_idle,
  // keepalives_interval, keepalives_count, tcp_user_timeout) keeps its own
  // value for it.
  static PgResult<Connection> open(std::string_view url,
                                   std::chrono::steady_clock::time_point deadline,
                                   core::Duration unanswered_timeout = kDefaultUnansweredTimeout);
  static PgResult<Connection> open(std::string_view url) {
    return open(url, std::chrono::steady_clock::time_point::max());
  }

  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One statement, in one round trip. Every statement is prepared once per
  // session under a name of its own, with its parameters' types, and the
  // preparation travels with its first execution. Results come in text form.
  PgResult<QueryResult> execute(std::string_view sql, const Params& params = {});
  // As execute, but a result without rows is PgError::no_rows().
  PgResult<QueryResult> fetch_one(std::string_view sql, const Params& params = {});
  // Several statements sent together and answered together: one round trip.
  // They run in one transaction (the server's implicit one, unless they open
  // or continue an explicit one): the first that fails skips the rest, and
  // an implicit transaction is then rolled back whole. The results, one per
  // statement, in order.
  //
  // With a deadline, the call waits for the server (to take what is sent,
  // and to answer) until then at most: a server that has not answered by
  // then gives a Connection error, and the session is broken (is_usable()
  // false), as its answer may still come. Without one, it waits as long as
  // the session lasts (see open).
  BatchResult<std::vector<QueryResult>> execute_batch(
      std::span<const Statement> statements, std::chrono::steady_clock::time_point deadline =
                                                 std::chrono::steady_clock::time_point::max());
  // Several statements separated by semicolons, without parameters (schema
  // scripts, BEGIN/COMMIT/ROLLBACK), through the simple protocol.
  PgResult<void> execute_script(std::string_view sql);

  // False once the session has broken (a lost connection, a failed rollback),
  // and in any process but the one that opened it: the pool then drops it
  // instead of handing it out again.
  bool is_usable() const;
  // Whether this process opened the session.
  bool is_this_process() const { return origin_.is_this_process(); }
  // Marks the session as not to be reused.
  void mark_broken() { broken_ = true; }
  // A round trip to the server.
  PgResult<void> ping();
  // Whether the last round trip failed (an error of any kind): the pool
  // checks such a session before handing it out again.
  bool last_use_failed() const { return last_use_failed_; }
  // Whether the server sent something while the session sat idle (a notice,
  // or the error and end of a session the server closed). Costs no round
  // trip.
  bool has_unread_input() const;
  // Has the server compress large values with lz4 in this session when it
  // can (PostgreSQL 14 and later built with lz4); otherwise keeps the
  // server's default. Only how values are kept on disk changes, never their
  // bytes.
  PgResult<void> prefer_lz4_compression();

  // Round trips and commits are added to `counters` from now on (a pool
  // shares one set among its sessions).
  void count_into(std::shared_ptr<WireCounters> counters) { counters_ = std::move(counters); }
  WireCounts counts() const { return counters_->read(); }

  pg_conn* raw() const { return conn_; }

 private:
  Connection(pg_conn* conn, std::vector<std::string> secrets,
             std::unique_ptr<core::process::WithheldSocket> withheld)
      : conn_(conn), withheld_(std::move(withheld)), secrets_(std::move(secrets)) {}

  // Withholds the socket the client holds now, when it is not the one
  // withheld: after a call into the client, which may have closed it (a
  // session the server ended, a lost connection).
  void follow_socket();
  // Calls follow_socket on every way out of a member that calls the client.
  class FollowsSocket {
   public:
    explicit FollowsSocket(Connection& conn) : conn_(conn) {}
    ~FollowsSocket() { conn_.follow_socket(); }
    FollowsSocket(const FollowsSocket&) = delete;
    FollowsSocket& operator=(const FollowsSocket&) = delete;

   private:
    Connection& conn_;
  };

  PgError error_from(pg_result* result) const;
  // A Connection error in any process but the one that opened the session.
  PgResult<void> check_this_process() const;
  std::string scrubbed(std::string text) const;
  // Counts one round trip and, when it ended a transaction that changed
  // rows, one commit.
  void account(bool succeeded, bool wrote, bool rolled_back);

  pg_conn* conn_ = nullptr;
  core::process::Origin origin_;
  // The session's socket, withheld from forked children. Apart, so that a
  // move leaves it where the fork finds it.
  std::unique_ptr<core::process::WithheldSocket> withheld_;
  // Removed from every message of this connection (libpq may quote them);
  // longest first, as check_url gives them.
  std::vector<std::string> secrets_;
  bool broken_ = false;
  bool last_use_failed_ = false;
  // The open transaction changed rows (known from the command tags).
  bool wrote_ = false;
  // Statement text and parameter types -> the name it is prepared under.
  std::unordered_map<std::string, std::string> prepared_;
  std::uint64_t next_statement_ = 0;
  std::shared_ptr<WireCounters> counters_ = std::make_shared<WireCounters>();
};

}  // namespace velmor::postgres
