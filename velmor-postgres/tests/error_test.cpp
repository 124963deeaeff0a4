// Pure tests of the store's error handling: SQLSTATE classification, the
// conversion into store errors, and the server-version check.

#include "velmor/postgres/error.h"

#include <gtest/gtest.h>

#include "server_version.h"

namespace velmor::postgres {
namespace {

using persistence::BackendError;

TEST(SqlState, ClassifiesByCodeAndClass) {
  const std::pair<const char*, SqlStateClass> cases[] = {
      {"08006", SqlStateClass::ConnectionFailure},
      {"08001", SqlStateClass::ConnectionFailure},
      {"57P01", SqlStateClass::ConnectionFailure},
      {"40001", SqlStateClass::TransactionConflict},
      {"40P01", SqlStateClass::TransactionConflict},
      {"40002", SqlStateClass::Other},
      {"23505", SqlStateClass::IntegrityViolation},
      {"23502", SqlStateClass::IntegrityViolation},
      {"42P01", SqlStateClass::InvalidStatement},
      {"42601", SqlStateClass::InvalidStatement},
      {"22P02", SqlStateClass::InvalidStatement},
      {"57014", SqlStateClass::QueryCanceled},
      {"53300", SqlStateClass::InsufficientResources},
      {"XX000", SqlStateClass::Other},
      {"", SqlStateClass::Other},
      {"0800", SqlStateClass::Other},
  };
  for (const auto& [code, expected] : cases) {
    EXPECT_EQ(classify_sqlstate(code), expected) << code;
  }
}

TEST(PgErrorConversion, NoRowsIsNotFoundAndEverythingElseBackend) {
  EXPECT_EQ(to_backend_error(PgError::no_rows()).display(),
            "Snapshot not found: no rows returned by a query that expected to return at least one "
            "row");
  const PgError others[] = {
      PgError::connection("connection refused"),
      PgError::pool_timeout("pool timed out while waiting for an open connection"),
      PgError::server("duplicate key value violates unique constraint \"k\"", "23505"),
      PgError::commit_outcome_unknown("lost"),
      PgError::client("bad column"),
  };
  for (const PgError& e : others) {
    const BackendError converted = to_backend_error(e);
    EXPECT_EQ(converted.kind, BackendError::Kind::Backend);
    EXPECT_EQ(converted.message, e.message);
  }
}

TEST(ServerVersion, AcceptsThirteenAndLaterAndExplainsEveryRefusal) {
  for (const char* ok : {"130000", "+130000", "170002", "4294967295"}) {
    EXPECT_TRUE(check_server_version(ok)) << ok;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"129999", "PostgreSQL 12 is not supported (minimum: 13)"},
      {"90624", "PostgreSQL 9 is not supported (minimum: 13)"},
      {"", "failed to parse server_version_num '': cannot parse integer from empty string"},
      {"+", "failed to parse server_version_num '+': invalid digit found in string"},
      {"-", "failed to parse server_version_num '-': invalid digit found in string"},
      {"-130000", "failed to parse server_version_num '-130000': invalid digit found in string"},
      {" 130000", "failed to parse server_version_num ' 130000': invalid digit found in string"},
      {"13.0", "failed to parse server_version_num '13.0': invalid digit found in string"},
      {"4294967296",
       "failed to parse server_version_num '4294967296': number too large to fit in target type"},
      {"99999999999x",
       "failed to parse server_version_num '99999999999x': number too large to fit in target "
       "type"},
  };
  for (const auto& [text, message] : refused) {
    const auto result = check_server_version(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), BackendError::backend(message));
  }
}

}  // namespace
}  // namespace velmor::postgres
