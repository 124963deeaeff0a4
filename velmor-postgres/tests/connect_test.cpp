// PostgresBackend::connect against a live server: the server-version check,
// the migrations applied once with their checksums recorded, concurrent
// stores opening one database, and every refusal of the migration ledger.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pg_fixture.h"
#include "velmor/core/sha256.h"
#include "velmor/postgres/backend.h"
#include "velmor/postgres/migrations.h"

namespace velmor::postgres {
namespace {

using persistence::BackendError;
using testing::PgTest;

class ConnectTest : public PgTest {
 protected:
  // Rows of the ledger as "version|description|success|checksum-hex|time>=0".
  std::vector<std::string> ledger() {
    Connection conn = connect_plain();
    auto rows = conn.execute(
        "SELECT version, description, success, encode(checksum, 'hex') AS sum, "
        "execution_time >= 0 AS timed FROM _schema_migrations ORDER BY version");
    if (!rows) {
      ADD_FAILURE() << rows.error().message;
      return {};
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const Row r = rows->row(i);
      out.push_back(std::string(r.text("version")) + "|" + std::string(r.text("description")) +
                    "|" + std::string(r.text("success")) + "|" + std::string(r.text("sum")) + "|" +
                    std::string(r.text("timed")));
    }
    return out;
  }

  std::vector<std::string> expected_ledger(std::size_t count = migrations::embedded().size()) {
    std::vector<std::string> out;
    for (const auto& m : migrations::embedded().first(count)) {
      out.push_back(std::to_string(m.version) + "|" + std::string(m.description) + "|t|" +
                    core::sha384_hex(m.script) + "|t");
    }
    return out;
  }

  std::int64_t count(const std::string& sql) {
    Connection conn = connect_plain();
    auto row = conn.fetch_one(sql);
    if (!row) ADD_FAILURE() << row.error().message;
    return row ? *row->row().int64("n") : -1;
  }

  std::int64_t velmor_tables() {
    return count(
        "SELECT count(*) AS n FROM information_schema.tables WHERE table_schema = 'public' AND "
        "table_name LIKE 'velmor\\_%'");
  }

  // Sessions on the test's database once the server has seen every closed one
  // end (a server process leaves a moment after its client hangs up).
  std::int64_t sessions_on_database() {
    auto admin = Connection::open(*testing::server_url());
    std::int64_t n = -1;
    for (int attempt = 0; attempt < 100 && n != 0; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto row = admin->fetch_one("SELECT count(*) AS n FROM pg_stat_activity WHERE datname = $1",
                                  {Param::text(database())});
      n = *row->row().int64("n");
    }
    return n;
  }

  void expect_refused(const std::string& reason_part) {
    auto store = PostgresBackend::connect(url());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, BackendError::Kind::Backend);
    EXPECT_TRUE(store.error().display().starts_with("Backend error: migration failed: "))
        << store.error().display();
    EXPECT_NE(store.error().message.find(reason_part), std::string::npos) << store.error().message;
    // A failed connect closes every connection it opened.
    EXPECT_EQ(sessions_on_database(), 0);
  }
};

TEST_F(ConnectTest, EmptyDatabaseGetsTheSchemaAndTheLedgerOnce) {
  auto store = PostgresBackend::connect(url());
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(ledger(), expected_ledger());
  EXPECT_EQ(velmor_tables(), 6);
  // The columns of the later migrations and the eleven indexes are there.
  EXPECT_EQ(count("SELECT count(*) AS n FROM information_schema.columns WHERE table_name = "
                  "'velmor_workflow_snapshots'"),
            16);
  EXPECT_EQ(count("SELECT count(*) AS n FROM pg_indexes WHERE indexname LIKE 'idx\\_%'"), 11);
  auto installed = connect_plain().fetch_one(
      "SELECT string_agg(installed_on::text, ',' ORDER BY version) AS t FROM _schema_migrations");

  // A second store finds everything recorded and changes nothing.
  auto again = PostgresBackend::connect(url());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(ledger(), expected_ledger());
  auto installed_again = connect_plain().fetch_one(
      "SELECT string_agg(installed_on::text, ',' ORDER BY version) AS t FROM _schema_migrations");
  EXPECT_EQ(installed->row().text("t"), installed_again->row().text("t"));
}

TEST_F(ConnectTest, ChecksumsAreSha384OfTheExactScripts) {
  for (const auto& m : migrations::embedded()) {
    EXPECT_EQ(m.checksum().size(), 48u);
    EXPECT_TRUE(m.script.ends_with(";\n")) << m.description;
  }
  ASSERT_EQ(migrations::embedded().size(), 7u);
  EXPECT_EQ(migrations::embedded()[0].description, "initial");
  EXPECT_EQ(migrations::embedded()[1].description, "observability");
  EXPECT_EQ(migrations::embedded()[2].description, "workflow events");
  EXPECT_EQ(migrations::embedded()[3].description, "claim holder prefixes");
  EXPECT_EQ(migrations::embedded()[4].description, "task search candidates");
  EXPECT_EQ(migrations::embedded()[5].description, "ready runs");
  EXPECT_EQ(migrations::embedded()[6].description, "writers keep their runs");
}

TEST_F(ConnectTest, DatabaseAtVersionOneIsBroughtUpToDate) {
  {
    auto pool = Pool::open(url());
    ASSERT_TRUE(pool);
    ASSERT_TRUE(migrations::run(**pool, migrations::embedded().first(1)));
  }
  EXPECT_EQ(ledger(), expected_ledger(1));
  auto store = PostgresBackend::connect(url());
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(ledger(), expected_ledger());
}

TEST_F(ConnectTest, HandMadeTableLackingNewColumnsGainsThem) {
  // An older shape of the snapshots table, made by hand, recorded as version 1.
  {
    auto pool = Pool::open(url());
    ASSERT_TRUE(pool);
    ASSERT_TRUE((*pool)->execute(
        "CREATE TABLE velmor_workflow_snapshots (instance_id TEXT PRIMARY KEY, status TEXT NOT "
        "NULL, current_task_id TEXT, data BYTEA NOT NULL, updated_at TIMESTAMPTZ)"));
    ASSERT_TRUE(migrations::run(**pool, migrations::embedded().first(1)));
  }
  ASSERT_TRUE(PostgresBackend::connect(url()));
  EXPECT_EQ(count("SELECT count(*) AS n FROM information_schema.columns WHERE table_name = "
                  "'velmor_workflow_snapshots' AND column_name IN ('position_kind', "
                  "'delay_wake_at')"),
            2);
  EXPECT_EQ(count("SELECT count(*) AS n FROM pg_indexes WHERE indexname = "
                  "'idx_snapshots_position'"),
            1);
}

TEST_F(ConnectTest, StoresOpeningAtOnceTakeTurns) {
  constexpr int kStores = 6;
  std::vector<std::string> errors(kStores);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] {
      auto store = PostgresBackend::connect(url());
      if (!store) errors[i] = store.error().display();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(ledger(), expected_ledger());
}

TEST_F(ConnectTest, UnknownRecordedVersionIsRefusedBeforeAnythingRuns) {
  const std::string newer = std::to_string(migrations::embedded().size() + 1);
  connect_plain().execute_script(
      "CREATE TABLE _schema_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL, "
      "installed_on TIMESTAMPTZ NOT NULL DEFAULT now(), success BOOLEAN NOT NULL, checksum BYTEA "
      "NOT NULL, execution_time BIGINT NOT NULL);"
      "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
      "VALUES (" +
      newer + ", 'from a newer build', TRUE, '\\x00', 1)");
  expect_refused("migration " + newer);
  EXPECT_EQ(velmor_tables(), 0);
}

TEST_F(ConnectTest, PartiallyAppliedMigrationIsRefused) {
  ASSERT_TRUE(PostgresBackend::connect(url()));
  ASSERT_TRUE(connect_plain().execute_script(
      "UPDATE _schema_migrations SET success = FALSE WHERE version = 2"));
  expect_refused("migration 2");
}

TEST_F(ConnectTest, ModifiedScriptIsRefusedWhenItsTurnComes) {
  {
    auto pool = Pool::open(url());
    ASSERT_TRUE(pool);
    ASSERT_TRUE(migrations::run(**pool, migrations::embedded().first(1)));
  }
  ASSERT_TRUE(connect_plain().execute_script(
      "UPDATE _schema_migrations SET checksum = '\\x00' WHERE version = 1"));
  expect_refused("migration 1");
  // Refused at version 1's turn: nothing later was applied.
  EXPECT_EQ(count("SELECT count(*) AS n FROM _schema_migrations"), 1);
}

TEST_F(ConnectTest, FailingScriptLeavesNeitherChangesNorALedgerRow) {
  const migrations::Migration set[] = {
      migrations::embedded()[0],
      {2, "broken", "CREATE TABLE velmor_half (k INT);\nSELECT no_such_column FROM velmor_half;\n"},
  };
  auto pool = Pool::open(url());
  ASSERT_TRUE(pool);
  auto run = migrations::run(**pool, set);
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().message.find("no_such_column"), std::string::npos);
  EXPECT_EQ(count("SELECT count(*) AS n FROM _schema_migrations"), 1);
  EXPECT_EQ(count("SELECT count(*) AS n FROM information_schema.tables WHERE table_name = "
                  "'velmor_half'"),
            0);
  // The pool is still usable, and the advisory lock was not left behind.
  auto locks = (*pool)->fetch_one(
      "SELECT count(*) AS n FROM pg_locks WHERE locktype = 'advisory' AND database = "
      "(SELECT oid FROM pg_database WHERE datname = current_database())");
  ASSERT_TRUE(locks);
  EXPECT_EQ(*locks->row().int64("n"), 0);
}

TEST_F(ConnectTest, UnreachableServerFailsWithTheClientsTextAndNoPassword) {
  auto store = PostgresBackend::connect("postgresql://velmor:Sup3rSecret@127.0.0.1:1/db");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, BackendError::Kind::Backend);
  EXPECT_EQ(store.error().display().find("Sup3rSecret"), std::string::npos);
  EXPECT_FALSE(store.error().message.empty());
}

TEST(AdvisoryLockKey, DependsOnlyOnTheDatabaseName) {
  EXPECT_EQ(migrations::advisory_lock_key("app"), migrations::advisory_lock_key("app"));
  EXPECT_NE(migrations::advisory_lock_key("app"), migrations::advisory_lock_key("app2"));
}

}  // namespace
}  // namespace velmor::postgres
