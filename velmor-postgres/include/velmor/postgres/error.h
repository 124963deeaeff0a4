#pragma once
// PgError: one failure of the PostgreSQL client layer (opening a connection,
// waiting for the pool, running a statement, a transaction's begin, commit or
// rollback). Every store operation turns it into a BackendError through
// to_backend_error, the single place where that conversion is made.
//
// Immutable: share freely across threads.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "velmor/persistence/errors.h"

namespace velmor::postgres {

// The client's text for a statement that had to return a row and returned none.
inline constexpr std::string_view kNoRowsText =
    "no rows returned by a query that expected to return at least one row";

// What the five-character SQLSTATE of a server error says about it, as far as
// the store's callers and the pool care.
enum class SqlStateClass : std::uint8_t {
  // 08xxx, 57P01..57P03: the session is gone or going; the connection is dropped.
  ConnectionFailure,
  // 40001 serialization failure, 40P01 deadlock: running it again may succeed.
  TransactionConflict,
  // 23xxx: a constraint refused the change.
  IntegrityViolation,
  // 42xxx, 22xxx: the statement or its data is wrong; running it again never helps.
  InvalidStatement,
  // 57014: cancelled (statement timeout or a cancel request).
  QueryCanceled,
  // 53xxx: the server is out of memory, disk or connection slots.
  InsufficientResources,
  // Everything else, an empty or malformed code included.
  Other,
};

// The one classification of SQLSTATE codes.
SqlStateClass classify_sqlstate(std::string_view sqlstate);

struct PgError {
  enum class Kind : std::uint8_t {
    // A statement that must return a row returned none (message: kNoRowsText).
    NoRows,
    // The connection could not be opened, or broke while in use.
    Connection,
    // No pooled connection became free within the acquire timeout.
    PoolTimeout,
    // The server refused a statement (sqlstate set).
    Server,
    // The connection broke while COMMIT was under way: the transaction may or
    // may not have been committed.
    CommitOutcomeUnknown,
    // A value read from a row had an unexpected form, or the client failed
    // in any other way.
    Client,
  };

  Kind kind = Kind::Client;
  // The client's display text. Never holds a connection password.
  std::string message;
  // The server's SQLSTATE for Kind::Server (and for a Connection error the
  // server reported), else empty.
  std::string sqlstate;

  static PgError no_rows() { return {Kind::NoRows, std::string(kNoRowsText), {}}; }
  static PgError connection(std::string text) { return {Kind::Connection, std::move(text), {}}; }
  static PgError pool_timeout(std::string text) { return {Kind::PoolTimeout, std::move(text), {}}; }
  static PgError server(std::string text, std::string sqlstate) {
    return {Kind::Server, std::move(text), std::move(sqlstate)};
  }
  static PgError commit_outcome_unknown(std::string text) {
    return {Kind::CommitOutcomeUnknown, std::move(text), {}};
  }
  static PgError client(std::string text) { return {Kind::Client, std::move(text), {}}; }

  SqlStateClass sqlstate_class() const { return classify_sqlstate(sqlstate); }

  friend bool operator==(const PgError&, const PgError&) = default;
};

template <class T>
using PgResult = std::expected<T, PgError>;

// NoRows becomes NotFound, every other kind Backend, each with the message
// unchanged.
persistence::BackendError to_backend_error(const PgError& error);

}  // namespace velmor::postgres
