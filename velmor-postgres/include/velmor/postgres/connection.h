#pragma once
// RAII wrappers of libpq: Param (one bound statement parameter), QueryResult
// and Row (one statement's result), and Connection (one open session).
// Every statement with values takes them as numbered parameters ($1, $2, ...)
// in bind order, never spliced into the SQL text.
//
// Not thread-safe: a Connection, and the results read from it, belong to one
// thread at a time (the pool hands each connection to one holder).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/core/bytes.h"
#include "velmor/core/date_time.h"
#include "velmor/postgres/error.h"

struct pg_conn;
struct pg_result;

namespace velmor::postgres {

// One parameter value: NULL, text (the server infers the type from the
// statement, so integers and time stamps travel as their text), or raw bytes
// sent in binary form for a BYTEA parameter.
class Param {
 public:
  static Param null() { return Param(std::nullopt, false); }
  static Param text(std::string_view value) { return Param(std::string(value), false); }
  static Param bytes(std::string_view value) { return Param(std::string(value), true); }
  static Param bytes(const core::Bytes& value) { return bytes(value.view()); }
  static Param int64(std::int64_t value) { return Param(std::to_string(value), false); }
  static Param boolean(bool value) { return Param(std::string(value ? "t" : "f"), false); }
  // RFC 3339 text with its nanoseconds; PostgreSQL keeps microseconds.
  // Years past 9999 lose the writer's leading '+', which PostgreSQL would read
  // as a time zone.
  static Param timestamp(core::DateTime value) {
    std::string text = value.to_rfc3339();
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    return Param(std::move(text), false);
  }
  static Param optional_text(const std::optional<std::string>& value) {
    return value ? text(*value) : null();
  }
  static Param optional_text(std::optional<std::string_view> value) {
    return value ? text(*value) : null();
  }
  static Param optional_timestamp(const std::optional<core::DateTime>& value) {
    return value ? timestamp(*value) : null();
  }

  bool is_null() const { return !value_.has_value(); }
  bool is_binary() const { return binary_; }
  const std::optional<std::string>& value() const { return value_; }

 private:
  Param(std::optional<std::string> value, bool binary)
      : value_(std::move(value)), binary_(binary) {}
  std::optional<std::string> value_;
  bool binary_;
};

using Params = std::vector<Param>;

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

// One open session. Opened from a connection URL or key=value string as
// libpq takes it; the standard PG* environment variables fill what it leaves
// out.
class Connection {
 public:
  // A URL that check_url refuses (url.h) gives a Connection error with the
  // refusal before anything connects; a refused or unreachable server gives
  // one whose text never holds a password. Gives up at `deadline` (a
  // Connection error).
  static PgResult<Connection> open(std::string_view url,
                                   std::chrono::steady_clock::time_point deadline);
  static PgResult<Connection> open(std::string_view url) {
    return open(url, std::chrono::steady_clock::time_point::max());
  }

  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One statement through the extended protocol (an unnamed prepared
  // statement), results in text form.
  PgResult<QueryResult> execute(std::string_view sql, const Params& params = {});
  // As execute, but a result without rows is PgError::no_rows().
  PgResult<QueryResult> fetch_one(std::string_view sql, const Params& params = {});
  // Several statements separated by semicolons, without parameters (schema
  // scripts, BEGIN/COMMIT/ROLLBACK).
  PgResult<void> execute_script(std::string_view sql);

  // False once the session has broken (a lost connection, a failed rollback):
  // the pool then closes it instead of handing it out again.
  bool is_usable() const;
  // Marks the session as not to be reused.
  void mark_broken() { broken_ = true; }
  // A round trip to the server.
  PgResult<void> ping();

  pg_conn* raw() const { return conn_; }

 private:
  Connection(pg_conn* conn, std::vector<std::string> secrets)
      : conn_(conn), secrets_(std::move(secrets)) {}
  PgError error_from(pg_result* result) const;
  std::string scrubbed(std::string text) const;
  pg_conn* conn_ = nullptr;
  // Removed from every message of this connection (libpq may quote them);
  // longest first, as check_url gives them.
  std::vector<std::string> secrets_;
  bool broken_ = false;
};

}  // namespace velmor::postgres
