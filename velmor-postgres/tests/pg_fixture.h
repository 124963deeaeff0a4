#pragma once
// Test support: each test that needs PostgreSQL gets a database of its own,
// created empty on the server named by VELMOR_TEST_DATABASE_URL (scripts/
// pg-test-server.sh sets it) and dropped afterwards. Without that variable the
// test is skipped.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "velmor/postgres/connection.h"

namespace velmor::postgres::testing {

inline std::optional<std::string> server_url() {
  const char* url = std::getenv("VELMOR_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

// `url` (a postgresql:// URL) naming database `name` instead of its own.
inline std::string url_with_database(const std::string& url, const std::string& name) {
  const std::size_t authority = url.find("://") + 3;
  const std::size_t path = url.find('/', authority);
  if (path == std::string::npos) {
    const std::size_t query = url.find('?', authority);
    if (query == std::string::npos) return url + "/" + name;
    return url.substr(0, query) + "/" + name + url.substr(query);
  }
  std::size_t end = url.find('?', path);
  if (end == std::string::npos) end = url.size();
  return url.substr(0, path + 1) + name + url.substr(end);
}

// Runs one statement on the server's own database; fails the test on error.
inline void admin_execute(const std::string& sql) {
  auto conn = Connection::open(*server_url());
  ASSERT_TRUE(conn) << conn.error().message;
  auto done = conn->execute(sql);
  ASSERT_TRUE(done) << done.error().message;
}

// A fixture whose test runs against a fresh, empty database.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto server = server_url();
    if (!server) GTEST_SKIP() << "VELMOR_TEST_DATABASE_URL is not set: no PostgreSQL server";
    static std::atomic<int> counter{0};
    std::random_device random;
    database_ = "velmor_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
                std::to_string(random() % 1000000);
    admin_execute("CREATE DATABASE " + database_);
    url_ = url_with_database(*server, database_);
  }

  void TearDown() override {
    if (!database_.empty()) admin_execute("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
  }

  const std::string& url() const { return url_; }
  const std::string& database() const { return database_; }

  // Skips the test unless the server loads pg_stat_statements, and creates
  // the extension through `admin`. Tests side by side may create it at the
  // same moment, and of two sessions that do, one can fail on the catalog's
  // unique key: the extension is there either way. The caller returns when
  // IsSkipped() or HasFatalFailure().
  void require_statement_counts(Connection& admin) {
    auto loaded = admin.fetch_one("SELECT current_setting('shared_preload_libraries') AS l");
    ASSERT_TRUE(loaded) << loaded.error().message;
    if (loaded->row().text("l").find("pg_stat_statements") == std::string_view::npos) {
      GTEST_SKIP() << "the server does not load pg_stat_statements (scripts/pg-test-server.sh "
                      "starts one that does)";
    }
    if (!admin.execute("CREATE EXTENSION IF NOT EXISTS pg_stat_statements")) {
      auto there = admin.fetch_one(
          "SELECT count(*) AS n FROM pg_extension WHERE extname = 'pg_stat_statements'");
      ASSERT_TRUE(there) << there.error().message;
      ASSERT_EQ(there->row().text("n"), "1");
    }
  }

  // A plain connection to the test's database.
  Connection connect_plain() const {
    auto conn = Connection::open(url_);
    if (!conn) ADD_FAILURE() << conn.error().message;
    return std::move(*conn);
  }

 private:
  std::string database_;
  std::string url_;
};

}  // namespace velmor::postgres::testing
