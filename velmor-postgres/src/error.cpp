/*
 * Sorts PostgreSQL SQLSTATE codes into the few classes callers act on, and turns a PgError into
 * the persistence layer's error, keeping its message.
 */
#include "velmor/postgres/error.h"

namespace velmor::postgres {

SqlStateClass classify_sqlstate(std::string_view sqlstate) {
  // Any code not exactly five characters long, empty included, counts as Other.
  if (sqlstate.size() != 5) return SqlStateClass::Other;
  const std::string_view cls = sqlstate.substr(0, 2);
  if (cls == "08" || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03") {
    return SqlStateClass::ConnectionFailure;
  }
  if (sqlstate == "40001" || sqlstate == "40P01") return SqlStateClass::TransactionConflict;
  if (cls == "23") return SqlStateClass::IntegrityViolation;
  if (cls == "42" || cls == "22") return SqlStateClass::InvalidStatement;
  if (sqlstate == "57014") return SqlStateClass::QueryCanceled;
  if (cls == "53") return SqlStateClass::InsufficientResources;
  return SqlStateClass::Other;
}

persistence::BackendError to_backend_error(const PgError& error) {
  // Only NoRows becomes not_found; every other kind, connection failures included, becomes a plain
  // backend error.
  if (error.kind == PgError::Kind::NoRows) {
    return persistence::BackendError::not_found(error.message);
  }
  return persistence::BackendError::backend(error.message);
}

}  // namespace velmor::postgres
