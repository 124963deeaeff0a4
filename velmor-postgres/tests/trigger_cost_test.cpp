// What the runs table's triggers cost this build's own writes, read from the
// server's own count of the time each statement took (pg_stat_statements),
// in one run: blocks of the same work, a durable engine's runs as the
// runtime carries them (chains of task steps, runs that end, runs that park
// at a signal wait, get their signal and are resumed), alternate between the
// triggers as the migrations leave them and the triggers switched off. The
// triggers serve writers that do not keep the derived columns themselves
// (older builds, changes made by hand): this build's writes keep them in
// their own statements, so the triggers must cost them next to nothing.
// Per pair of blocks the time with the triggers is compared to the time
// without, and the median of the pairs is judged: a block slowed by a busy
// machine moves no verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../velmor-runtime/tests/runtime_fixtures.h"
#include "pg_fixture.h"
#include "velmor/postgres/backend.h"
#include "velmor/runtime/claim_keeper.h"
#include "velmor/runtime/execution/lifecycle.h"

namespace velmor::postgres::testing {
namespace {

namespace rt = velmor::runtime::testing;
namespace lifecycle = runtime::lifecycle;

// Small blocks, many of them: the two blocks of a pair run a few
// milliseconds apart, so that the load of a busy machine weighs on both
// alike, and the median of many pairs is steady.
constexpr int kChains = 1;
constexpr int kChainSteps = 10;
constexpr int kSignalled = 1;
constexpr int kPairs = 300;
// The most the triggers may add, with them over without: to the statements
// that write the runs table, and to every statement of the work.
constexpr double kMaxRunsTableWrites = 1.2;
constexpr double kMaxAllStatements = 1.08;

constexpr const char* kTables[] = {"velmor_workflow_snapshots", "velmor_workflow_events",
                                   "velmor_workflow_signals"};

// Server time, in milliseconds, of one block's statements.
struct ServerTime {
  double runs_table_writes = 0;
  double all = 0;
};

// The value below which `share` of the values lie.
double quantile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

class TriggerCostTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto admin = Connection::open(*server_url());
    ASSERT_TRUE(admin) << admin.error().message;
    require_statement_counts(*admin);
    if (IsSkipped() || HasFatalFailure()) return;
    // The test server counts statements only in the databases that ask for
    // it (scripts/pg-test-server.sh): the sessions opened from here on count.
    const std::string track =
        "ALTER DATABASE \"" + database() + "\" SET pg_stat_statements.track = 'top'";
    ASSERT_TRUE(admin->execute(track)) << track;
    admin_.emplace(std::move(*admin));
    auto opened = PostgresBackend::connect(url(), PoolOptions{}, clock_);
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = std::move(*opened);
    keeper_.emplace(store_, clock_);
    plain_.emplace(connect_plain());
  }

  void TearDown() override {
    keeper_.reset();
    store_.reset();
    plain_.reset();
    admin_.reset();
    PgTest::TearDown();
  }

  void switch_triggers(bool on) {
    for (const char* table : kTables) {
      const std::string statement = std::string("ALTER TABLE ") + table +
                                    (on ? " ENABLE TRIGGER USER" : " DISABLE TRIGGER USER");
      ASSERT_TRUE(plain_->execute(statement)) << statement;
    }
  }

  // One block of work, named by `tag`: chains of task steps, each run to its
  // end, and runs that park at a signal wait, get their signal and are
  // resumed to their end.
  void work(const std::string& tag) {
    const runtime::RunHolder holder{"engine", core::Duration::from_secs(60)};
    auto chain = rt::task("t" + std::to_string(kChainSteps - 1));
    for (int step = kChainSteps - 2; step >= 0; --step) {
      chain = rt::task("t" + std::to_string(step), std::move(chain));
    }
    auto waits = rt::task("a", rt::await_signal("wait", "go", std::nullopt, rt::task("b")));
    for (int i = 0; i < kChains; ++i) {
      const std::string id = tag + "-chain-" + std::to_string(i);
      auto ran = lifecycle::run_held(*keeper_, holder, *chain, "hash", id, chain->first_task_id(),
                                     rt::bytes("1"), tasks_.executor(), clock_);
      ASSERT_TRUE(ran) << ran.error().display();
      ASSERT_EQ(ran->first.variant_name(), "Completed");
    }
    for (int i = 0; i < kSignalled; ++i) {
      const std::string id = tag + "-signalled-" + std::to_string(i);
      auto parked =
          lifecycle::run_held(*keeper_, holder, *waits, "hash", id, waits->first_task_id(),
                              rt::bytes("1"), tasks_.executor(), clock_);
      ASSERT_TRUE(parked) << parked.error().display();
      ASSERT_EQ(parked->first.variant_name(), "AwaitingSignal");
      ASSERT_TRUE(store_->send_event(id, "go", rt::bytes("\"sent\"")));
      auto resumed =
          lifecycle::resume_held(*keeper_, holder, *waits, "hash", id, tasks_.executor(), clock_);
      ASSERT_TRUE(resumed) << resumed.error().display();
      ASSERT_EQ(resumed->first.variant_name(), "Completed");
    }
  }

  // The work of one block, with the triggers on or off, and the server time
  // its statements took.
  ServerTime block(const std::string& tag, bool triggers) {
    switch_triggers(triggers);
    auto reset = admin_->execute(
        "SELECT pg_stat_statements_reset(0, (SELECT oid FROM pg_database WHERE datname = $1), 0)",
        {Param::text(database())});
    EXPECT_TRUE(reset) << reset.error().message;
    work(tag);
    auto rows = admin_->execute(
        "SELECT COALESCE(sum(s.total_exec_time) FILTER (WHERE s.query ~* "
        "'^\\s*(INSERT\\s+INTO|UPDATE)\\s+velmor_workflow_snapshots\\M'), 0) AS writes, "
        "COALESCE(sum(s.total_exec_time), 0) AS all_statements "
        "FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid WHERE d.datname = $1",
        {Param::text(database())});
    EXPECT_TRUE(rows) << rows.error().message;
    if (!rows || rows->empty()) return {};
    const Row row = rows->row();
    return {std::stod(std::string(row.text("writes"))),
            std::stod(std::string(row.text("all_statements")))};
  }

  core::ManualClock clock_{core::Clock::system().now()};
  rt::TestExecutor tasks_{clock_};
  std::shared_ptr<PostgresBackend> store_;
  std::optional<runtime::ClaimKeeper> keeper_;
  std::optional<Connection> plain_;
  std::optional<Connection> admin_;
};

TEST_F(TriggerCostTest, TheTriggersCostThisBuildsWritesNextToNothing) {
  // Every statement prepared and every cache warm before anything counts.
  block("warm-up", true);
  std::vector<double> writes;
  std::vector<double> all;
  double writes_on = 0;
  double writes_off = 0;
  double all_on = 0;
  double all_off = 0;
  for (int pair = 0; pair < kPairs; ++pair) {
    // The order alternates, so that a table growing as the blocks go favours
    // neither side.
    const bool on_first = pair % 2 == 0;
    const std::string tag = "pair-" + std::to_string(pair);
    ServerTime on;
    ServerTime off;
    if (on_first) {
      on = block(tag + "-on", true);
      off = block(tag + "-off", false);
    } else {
      off = block(tag + "-off", false);
      on = block(tag + "-on", true);
    }
    if (HasFatalFailure()) return;
    ASSERT_GT(off.runs_table_writes, 0) << "no statement wrote the runs table";
    writes.push_back(on.runs_table_writes / off.runs_table_writes);
    all.push_back(on.all / off.all);
    writes_on += on.runs_table_writes;
    writes_off += off.runs_table_writes;
    all_on += on.all;
    all_off += off.all;
  }
  switch_triggers(true);
  const double writes_ratio = quantile(writes, 0.5);
  const double all_ratio = quantile(all, 0.5);
  std::printf(
      "server time with the triggers over without, %d pairs of blocks: statements that write "
      "the runs table %.3f (median; quartiles %.3f to %.3f; sums %.1f ms over %.1f ms), all "
      "statements %.3f (median; quartiles %.3f to %.3f; sums %.1f ms over %.1f ms)\n",
      kPairs, writes_ratio, quantile(writes, 0.25), quantile(writes, 0.75), writes_on,
      writes_off, all_ratio, quantile(all, 0.25), quantile(all, 0.75), all_on, all_off);
  EXPECT_LE(writes_ratio, kMaxRunsTableWrites);
  EXPECT_LE(all_ratio, kMaxAllStatements);
}

}  // namespace
}  // namespace velmor::postgres::testing
