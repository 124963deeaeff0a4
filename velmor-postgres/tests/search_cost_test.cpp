// What a worker's search costs, read from the server's own count of the
// buffers each statement touches (pg_stat_statements), never timed: the same
// searches on a database holding none but a few runs and on one that also
// holds, of every kind of row a search cannot act on, 10,000 or more: ended
// runs, runs at a delay due in a day, signal waits with no event of their
// signal, runs whose retry is due in an hour, runs of a workflow the worker
// does not serve (ready, parked, due), events sent to ended runs, of another
// signal, or before their run reached its wait, and requests for ended runs.
// The rows are copied in SQL from real runs' rows, as a writer that does not
// keep the derived columns would write them. The search reads the runs it
// can act on, not the stored ones: each of its statements reads at most
// twice the buffers per call, and is called as often, on the large
// database; and the runs it can act on among the many it cannot are each
// carried on by the first search that reaches them, the one that could go
// on longest first. A backlog of due runs costs a page per run drained.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../../velmor-runtime/tests/runtime_fixtures.h"
#include "pg_fixture.h"
#include "velmor/postgres/backend.h"
#include "velmor/runtime/execution/lifecycle.h"

namespace velmor::postgres::testing {
namespace {

namespace rt = velmor::runtime::testing;
using core::AvailableTask;
using core::Duration;

constexpr std::string_view kHash = "hash";
constexpr std::string_view kOtherHash = "other";
const std::vector<std::string> kServed{std::string(kHash)};
constexpr std::string_view kWorker = "worker";
constexpr int kIdleSearches = 10;
// Runs drained between two vacuums of a backlog's database.
constexpr int kUpkeepEvery = 500;

// Calls and buffers (hit or read) of one statement.
struct Reads {
  std::int64_t calls = 0;
  std::int64_t buffers = 0;
  double per_call() const { return calls == 0 ? 0.0 : static_cast<double>(buffers) / calls; }
};
using ReadsByStatement = std::map<std::string, Reads>;

// One database of the comparison, with a store whose clock is the real time
// (so that the server's now() and the worker's clock agree on what is due).
struct Place {
  std::string name;
  std::string url;
  core::ManualClock clock{core::Clock::system().now()};
  std::shared_ptr<PostgresBackend> store;
  rt::TestExecutor tasks{clock};
};

class SearchCostTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto admin = Connection::open(*server_url());
    ASSERT_TRUE(admin) << admin.error().message;
    require_statement_counts(*admin);
    if (IsSkipped() || HasFatalFailure()) return;
    admin_.emplace(std::move(*admin));
    small_.name = database();
    small_.url = url();
    large_.name = database() + "_large";
    large_.url = url_with_database(url(), large_.name);
    admin_execute("CREATE DATABASE " + large_.name);
    // The test server counts statements only in the databases that ask for
    // it (scripts/pg-test-server.sh); every session opened here from now on
    // counts its own.
    for (const Place* place : {&small_, &large_}) {
      admin_execute("ALTER DATABASE " + place->name + " SET pg_stat_statements.track = 'top'");
    }
  }

  void TearDown() override {
    for (Place* place : {&small_, &large_}) place->store.reset();
    if (!large_.name.empty())
      admin_execute("DROP DATABASE IF EXISTS " + large_.name + " WITH (FORCE)");
    admin_.reset();
    PgTest::TearDown();
  }

  // Runs `tree` as a durable run of instance `id` of the workflow `hash` on
  // the clock `at`, to the end or to its first wait.
  static void run(Place& place, const core::WorkflowContinuation& tree, const std::string& id,
                  const core::Clock& at, std::string_view hash = kHash) {
    auto outcome =
        runtime::lifecycle::run_durable(*place.store, tree, hash, id, tree.first_task_id(),
                                        rt::bytes("1"), place.tasks.executor(), at);
    ASSERT_TRUE(outcome) << outcome.error().display();
  }

  // A run of the workflow `hash` whose task "r" failed on the clock `at`,
  // its retry due `wait` later, as a worker leaves it.
  static void save_retry(Place& place, const std::string& id, const core::Clock& at,
                         core::Duration wait, std::string_view hash = kHash) {
    auto s = core::WorkflowSnapshot::with_initial_input(id, std::string(hash), rt::bytes("1"), at);
    s.update_position(core::ExecutionPosition::AtTask{"r"}, at);
    s.record_retry("r", rt::policy(3, wait), "boom", "another worker", at);
    ASSERT_TRUE(place.store->save_snapshot(s));
  }

  // A run of the workflow `hash` standing ready at task "a", as a runner
  // leaves it when it stops before the task.
  static void save_ready(Place& place, const std::string& id, std::string_view hash) {
    auto s = core::WorkflowSnapshot::with_initial_input(id, std::string(hash), rt::bytes("1"),
                                                         place.clock);
    s.update_position(core::ExecutionPosition::AtTask{"a"}, place.clock);
    ASSERT_TRUE(place.store->save_snapshot(s));
  }

  static void sql(const Place& place, const std::string& statement) {
    auto conn = Connection::open(place.url);
    ASSERT_TRUE(conn) << conn.error().message;
    auto done = conn->execute(statement);
    ASSERT_TRUE(done) << done.error().message;
  }

  // The template runs each database holds, made by running them: one ended,
  // one at a delay due in a day, one awaiting a signal with a timeout in a
  // day and one with no timeout, none with an event, one whose retry is due
  // in an hour; and of another workflow one ready at a task, one at a delay
  // due in a day and one at a delay that is due.
  void make_templates(Place& place) {
    const auto day = rt::secs(86'400);
    const core::ManualClock hour_ago{place.clock.now().saturating_add_millis(-3'600'000)};
    run(place, *rt::task("a"), "ended", place.clock);
    run(place, *rt::task("a", rt::delay("nap", day, rt::task("b"))), "delay", place.clock);
    run(place, *rt::task("a", rt::await_signal("wait", "go", day, rt::task("b"))), "wait-timeout",
        place.clock);
    run(place, *rt::task("a", rt::await_signal("wait", "go", std::nullopt, rt::task("b"))), "wait",
        place.clock);
    save_retry(place, "retry", place.clock, rt::secs(3600));
    save_ready(place, "other-ready", kOtherHash);
    run(place, *rt::task("a", rt::delay("nap", day, rt::task("b"))), "other-delay", place.clock,
        kOtherHash);
    run(place, *rt::task("a", rt::delay("nap", rt::secs(60), rt::task("b"))), "other-due",
        hour_ago, kOtherHash);
  }

  // Grows a database by copying the templates' rows (`copies`: SQL VALUES
  // of template id and number of copies), each copy named by its template,
  // `tag` and its number, and naming itself in its document.
  static void copy_templates(const Place& place, const std::string& tag,
                             const std::string& copies) {
    sql(place,
        "INSERT INTO velmor_workflow_snapshots (instance_id, status, definition_hash, "
        "current_task_id, completed_task_count, data, error, started_at, completed_at, "
        "updated_at, position_kind, delay_wake_at, awaited_signal) "
        "SELECT s.instance_id || '-" +
            tag +
            "' || g, s.status, s.definition_hash, s.current_task_id, "
            "s.completed_task_count, convert_to(replace(convert_from(s.data, 'UTF8'), "
            "'\"instance_id\":\"' || s.instance_id || '\"', "
            "'\"instance_id\":\"' || s.instance_id || '-" +
            tag +
            "' || g || '\"'), 'UTF8'), s.error, "
            "s.started_at, s.completed_at, s.updated_at - g * INTERVAL '1 millisecond', "
            "s.position_kind, s.delay_wake_at, s.awaited_signal "
            "FROM velmor_workflow_snapshots s "
            "JOIN (VALUES " +
            copies +
            ") AS t(id, copies) ON s.instance_id = t.id, "
            "generate_series(1, t.copies) AS g");
  }

  // Both databases hold a base of 1,000 ended runs, 1,000 at a delay due in
  // a day and 1,000 events to ended runs, so that their indexes are as deep
  // (a search pays for its descents into them, a level deeper for every few
  // hundredfold rows); the large one holds the rows the search
  // cannot act on besides: 75,000 runs, 40,000 events and 10,000 requests
  // for ended runs (which are not kept). Then statistics are gathered, as
  // autovacuum would once that many rows were written.
  void grow() {
    for (const Place* place : {&small_, &large_}) {
      copy_templates(*place, "base-", "('ended', 1000), ('delay', 1000)");
      sql(*place,
          "INSERT INTO velmor_workflow_events (instance_id, signal_name, payload) "
          "SELECT 'ended-base-' || g, 'go', '\\x31'::BYTEA FROM generate_series(1, 1000) AS g");
    }
    copy_templates(large_, "",
                   "('ended', 20000), ('delay', 10000), ('wait-timeout', 5000), ('wait', 5000), "
                   "('retry', 10000), ('other-ready', 10000), ('other-delay', 10000), "
                   "('other-due', 20)");
    sql(large_,
        "INSERT INTO velmor_workflow_events (instance_id, signal_name, payload) "
        "SELECT 'ended-' || g, 'go', '\\x31'::BYTEA FROM generate_series(1, 20000) AS g "
        "UNION ALL SELECT w || g, 'stop', '\\x31'::BYTEA FROM generate_series(1, 5000) AS g, "
        "(VALUES ('wait-'), ('wait-timeout-')) AS t(w) "
        "UNION ALL SELECT 'delay-' || g, 'go', '\\x31'::BYTEA FROM generate_series(1, 10000) AS g");
    sql(large_,
        "INSERT INTO velmor_workflow_signals (instance_id, kind) "
        "SELECT 'ended-' || g, 'Cancel' FROM generate_series(1, 10000) AS g");
    for (const Place* place : {&small_, &large_}) sql(*place, "ANALYZE");
  }

  // The statements run on `place`'s database so far, by text. A statement's
  // text is its constants' places (`$n`) when the server first meets it as
  // it parses it, but its source text, constants and all, when its entry was
  // made as it ended (an entry a full table dropped meanwhile, as the other
  // tests running beside this one fill it): both are counted as one, with
  // every constant and place written `$`.
  static std::string statement_key(std::string_view text) {
    // A quoted text, a place, a number or a truth value.
    static const std::regex kConstant(
        R"('(?:[^']|'')*'|\$[0-9]+|\b[0-9]+\b|\b(?:true|false)\b)", std::regex::icase);
    return std::regex_replace(std::string(text), kConstant, "$$");
  }

  ReadsByStatement statements(const Place& place) {
    auto rows = admin_->execute(
        "SELECT s.query, sum(s.calls)::BIGINT AS calls, "
        "sum(s.shared_blks_hit + s.shared_blks_read)::BIGINT AS buffers "
        "FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid "
        "WHERE d.datname = $1 GROUP BY s.query",
        {Param::text(place.name)});
    EXPECT_TRUE(rows) << rows.error().message;
    ReadsByStatement out;
    for (std::size_t i = 0; rows && i < rows->size(); ++i) {
      const Row row = rows->row(i);
      Reads& reads = out[statement_key(row.text("query"))];
      reads.calls += *row.int64("calls");
      reads.buffers += *row.int64("buffers");
    }
    return out;
  }

  // One search as a worker's poll makes it, its statements' reads added to
  // `searched`.
  std::vector<AvailableTask> search(Place& place, ReadsByStatement& searched) {
    const ReadsByStatement before = statements(place);
    auto found = place.store->find_available_tasks(kWorker, 1, kServed);
    EXPECT_TRUE(found) << found.error().display();
    for (const auto& [query, after] : statements(place)) {
      const auto was = before.find(query);
      const Reads old = was == before.end() ? Reads{} : was->second;
      if (after.calls == old.calls) continue;
      searched[query].calls += after.calls - old.calls;
      searched[query].buffers += after.buffers - old.buffers;
    }
    return found ? *found : std::vector<AvailableTask>{};
  }

  // Searches with nothing to act on, then with one run of each kind the
  // search can act on, made in this order: at a task no one holds, at a
  // delay that is due, awaiting a signal whose timeout passed, at a task
  // whose retry is due, awaiting a signal whose event arrived. Each is
  // carried on by the next search, the first to reach it (the worker then
  // claims the task it was offered), the one that could go on longest
  // first: the delay and the timeout fell due an hour ago, the others since
  // they were written or signalled. The reads of every search, by statement.
  ReadsByStatement searches(Place& place, const std::string& round) {
    ReadsByStatement searched;
    for (int i = 0; i < kIdleSearches; ++i) {
      EXPECT_TRUE(search(place, searched).empty()) << "nothing is ready";
    }
    core::ManualClock hour_ago{place.clock.now().saturating_add_millis(-3'600'000)};
    const std::string ready = round + "ready";
    place.tasks.on("p", [&](const core::Bytes& input) {
      EXPECT_TRUE(place.store->store_signal(ready, core::SignalKind::Pause,
                                            {std::nullopt, std::nullopt, place.clock.now()}));
      return input;
    });
    run(place, *rt::task("p", rt::task("b")), ready, place.clock);
    EXPECT_TRUE(place.store->unpause(ready));
    run(place, *rt::task("a", rt::delay("nap", rt::secs(60), rt::task("b"))), round + "due",
        hour_ago);
    run(place, *rt::task("a", rt::await_signal("wait", "go", rt::secs(60), rt::task("b"))),
        round + "timed-out", hour_ago);
    save_retry(place, round + "retried", hour_ago, rt::secs(60));
    run(place, *rt::task("a", rt::await_signal("wait", "go", std::nullopt, rt::task("b"))),
        round + "signalled", place.clock);
    EXPECT_TRUE(place.store->send_event(round + "signalled", "go", rt::bytes("\"sent\"")));

    const std::pair<const char*, const char*> kinds[] = {
        {"due", "b"}, {"timed-out", "b"}, {"ready", "b"}, {"retried", "r"}, {"signalled", "b"}};
    for (const auto& [kind, task] : kinds) {
      SCOPED_TRACE(kind);
      const auto found = search(place, searched);
      EXPECT_EQ(found.size(), 1u);
      if (found.size() != 1) continue;
      EXPECT_EQ(found[0].instance_id, round + kind);
      EXPECT_EQ(found[0].task_id, task);
      EXPECT_TRUE(place.store->claim_task(found[0].instance_id, task, kWorker, rt::secs(300)));
    }
    return searched;
  }

  // The ids of the search's candidate statements run on `place`'s
  // database so far.
  std::vector<std::int64_t> candidate_statements(const Place& place) {
    auto rows = admin_->execute(
        "SELECT s.queryid FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid "
        "WHERE d.datname = $1 AND s.query LIKE '%FROM velmor_workflow_snapshots s "
        "WHERE s.definition_hash%'",
        {Param::text(place.name)});
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; rows && i < rows->size(); ++i) {
      ids.push_back(*rows->row(i).int64("queryid"));
    }
    return ids;
  }

  // The reads of the statements `ids` on `place`'s database so far, read
  // without their texts: cheap however many statements the server counts.
  Reads reads_of(const Place& place, const std::vector<std::int64_t>& ids) {
    std::vector<std::optional<std::int64_t>> listed(ids.begin(), ids.end());
    auto rows = admin_->execute(
        "SELECT COALESCE(sum(s.calls), 0)::BIGINT AS calls, "
        "COALESCE(sum(s.shared_blks_hit + s.shared_blks_read), 0)::BIGINT AS buffers "
        "FROM pg_stat_statements(false) s JOIN pg_database d ON d.oid = s.dbid "
        "WHERE d.datname = $1 AND s.queryid = ANY($2)",
        {Param::text(place.name), Param::int64_array(listed)});
    EXPECT_TRUE(rows) << rows.error().message;
    if (!rows) return {};
    return {*rows->row().int64("calls"), *rows->row().int64("buffers")};
  }

  std::optional<Connection> admin_;
  Place small_;
  Place large_;
};

TEST_F(SearchCostTest, ASearchReadsTheRunsItCanActOnNotTheStoredRuns) {
  for (Place* place : {&small_, &large_}) {
    auto opened = PostgresBackend::connect(place->url, PoolOptions{}, place->clock);
    ASSERT_TRUE(opened) << opened.error().display();
    place->store = std::move(*opened);
    make_templates(*place);
  }
  grow();

  // A session's cached plan for a statement is custom at first and may turn
  // generic later: both must serve the search.
  for (const char* mode : {"force_custom_plan", "force_generic_plan"}) {
    SCOPED_TRACE(mode);
    std::map<const Place*, ReadsByStatement> read;
    for (Place* place : {&small_, &large_}) {
      sql(*place, "ALTER DATABASE " + place->name + " SET plan_cache_mode = " + mode);
      auto opened = PostgresBackend::connect(place->url, PoolOptions{}, place->clock);
      ASSERT_TRUE(opened) << opened.error().display();
      place->store = std::move(*opened);
      read[place] = searches(*place, std::string(mode) + "-");
    }

    const ReadsByStatement& small = read[&small_];
    const ReadsByStatement& large = read[&large_];
    EXPECT_GE(large.size(), 4u) << "the searches ran no statements";
    for (const auto& [query, reads] : large) {
      SCOPED_TRACE(query);
      const auto found = small.find(query);
      ASSERT_NE(found, small.end()) << "run on the large database only";
      std::printf(
          "%s: %5.1f buffers per call on the small database, %5.1f on the large, %3lld "
          "calls: %.60s\n",
          mode, found->second.per_call(), reads.per_call(), static_cast<long long>(reads.calls),
          query.c_str());
      EXPECT_EQ(reads.calls, found->second.calls);
      EXPECT_LE(reads.per_call(), 2 * found->second.per_call());
    }
    EXPECT_EQ(small.size(), large.size());
  }
}

// A backlog of runs that fell due together, parked behind a run parked
// earlier at a delay due in a day: a worker asking for one task at a time
// carries each on once, and the search's candidates cost about a page per
// run drained, 5,000 runs as 500: at most twice as much per run.
class BacklogTest : public SearchCostTest {
 protected:
  // `analysed`: the tables are analysed once the backlog is written and as
  // it drains, as autovacuum would; otherwise never, as in a new database's
  // first minute, where the planner takes a backlog for a handful of rows
  // (vacuumed all the same, which counts a table's rows but keeps no
  // statistics of its columns).
  void drain(bool analysed) {
    std::map<const Place*, double> page;
    std::map<const Place*, double> per_run;
    for (auto [place, backlog] : {std::pair{&small_, 500}, std::pair{&large_, 5000}}) {
      SCOPED_TRACE(backlog);
      auto opened = PostgresBackend::connect(place->url, PoolOptions{}, place->clock);
      ASSERT_TRUE(opened) << opened.error().display();
      place->store = std::move(*opened);
      const core::ManualClock hour_ago{place->clock.now().saturating_add_millis(-3'600'000)};
      run(*place, *rt::task("a", rt::delay("nap", rt::secs(86'400), rt::task("b"))), "tomorrow",
          hour_ago);
      run(*place, *rt::task("a", rt::delay("nap", rt::secs(60), rt::task("b"))), "due", hour_ago);
      copy_templates(*place, "", "('due', " + std::to_string(backlog) + ")");
      sql(*place, "DELETE FROM velmor_workflow_snapshots WHERE instance_id = 'due'");
      if (analysed) sql(*place, "ANALYZE");

      std::set<std::string> drained;
      std::vector<std::int64_t> candidate_ids;
      Reads drain;
      // The candidates' reads of the searches that read a whole page, the
      // first aside (it meets tables no search has written to yet).
      Reads whole_pages;
      for (int i = 0; i <= backlog; ++i) {
        // The upkeep autovacuum does (at its default thresholds, about every
        // 10% to 20% of a table's rows changed): a drained run's old index
        // entry stays in the index until a vacuum, and later searches step
        // over it.
        if (i % kUpkeepEvery == kUpkeepEvery - 1) {
          sql(*place, analysed ? "VACUUM ANALYZE" : "VACUUM");
        }
        const Reads before = reads_of(*place, candidate_ids);
        auto found = place->store->find_available_tasks(kWorker, 1, kServed);
        ASSERT_TRUE(found) << found.error().display();
        if (i == 0) candidate_ids = candidate_statements(*place);
        const Reads after = reads_of(*place, candidate_ids);
        drain.calls += after.calls - before.calls;
        drain.buffers += after.buffers - before.buffers;
        if (i > 0 && backlog - i >= 16) {
          whole_pages.calls += after.calls - before.calls;
          whole_pages.buffers += after.buffers - before.buffers;
        }
        if (found->empty()) break;
        ASSERT_EQ((*found)[0].task_id, "b");
        EXPECT_TRUE(drained.insert((*found)[0].instance_id).second) << (*found)[0].instance_id;
        auto carried = place->store->load_snapshot((*found)[0].instance_id);
        ASSERT_TRUE(carried) << carried.error().display();
        carried->mark_completed(rt::bytes("1"), place->clock);
        ASSERT_TRUE(place->store->save_snapshot(*carried));
      }
      EXPECT_EQ(drained.size(), static_cast<std::size_t>(backlog));
      EXPECT_FALSE(drained.contains("tomorrow"));
      auto conn = Connection::open(place->url);
      ASSERT_TRUE(conn) << conn.error().message;
      auto left = conn->fetch_one(
          "SELECT count(*) FILTER (WHERE status = 'Completed') AS done, "
          "count(*) FILTER (WHERE status = 'InProgress') AS parked FROM velmor_workflow_snapshots");
      ASSERT_TRUE(left) << left.error().message;
      EXPECT_EQ(*left->row().int64("done"), backlog);
      EXPECT_EQ(*left->row().int64("parked"), 1);

      page[place] = whole_pages.per_call();
      per_run[place] = static_cast<double>(drain.buffers) / backlog;
      std::printf(
          "a backlog of %d runs: %.1f candidate buffers per search of a whole page, %.1f per run "
          "drained (%lld calls)\n",
          backlog, page[place], per_run[place], static_cast<long long>(drain.calls));
    }
    EXPECT_LE(per_run[&large_], 2 * per_run[&small_]);
  }
};

TEST_F(BacklogTest, DrainingABacklogCostsAPageARun) { drain(true); }

TEST_F(BacklogTest, DrainingABacklogNeverAnalysedCostsAPageARun) { drain(false); }

}  // namespace
}  // namespace velmor::postgres::testing
