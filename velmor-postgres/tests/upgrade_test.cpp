// A database of an earlier release, written by that release's statements,
// upgraded by this build's first store while a process of an older build
// still writes to it: every run standing at a signal wait goes on exactly
// when an event of the signal it awaits has arrived, whoever wrote its row
// and whenever the event came.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "helpers.h"
#include "pg_fixture.h"
#include "velmor/persistence/serialization/json.h"
#include "velmor/postgres/backend.h"
#include "velmor/postgres/migrations.h"

namespace velmor::postgres {
namespace {

using core::AvailableTask;
using core::Bytes;
using core::ExecutionPosition;
using core::WorkflowSnapshot;

// The previous release's save, which keeps the awaited signal's column.
constexpr std::string_view kPreviousSave =
    "INSERT INTO velmor_workflow_snapshots "
    "(instance_id, status, definition_hash, current_task_id, completed_task_count, data, error, "
    "position_kind, delay_wake_at, awaited_signal, completed_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $9, $10, $11, "
    "CASE WHEN $8 THEN now() ELSE NULL END, now()) "
    "ON CONFLICT (instance_id) DO UPDATE SET "
    "status = $2, definition_hash = $3, current_task_id = $4, completed_task_count = $5, "
    "data = $6, error = $7, position_kind = $9, delay_wake_at = $10, awaited_signal = $11, "
    "completed_at = CASE WHEN $8 THEN now() ELSE velmor_workflow_snapshots.completed_at END, "
    "updated_at = now()";

// The save of the release before it, from before that column existed.
constexpr std::string_view kOlderSave =
    "INSERT INTO velmor_workflow_snapshots "
    "(instance_id, status, definition_hash, current_task_id, completed_task_count, data, error, "
    "position_kind, delay_wake_at, completed_at, updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $9, $10, "
    "CASE WHEN $8 THEN now() ELSE NULL END, now()) "
    "ON CONFLICT (instance_id) DO UPDATE SET "
    "status = $2, definition_hash = $3, current_task_id = $4, completed_task_count = $5, "
    "data = $6, error = $7, position_kind = $9, delay_wake_at = $10, "
    "completed_at = CASE WHEN $8 THEN now() ELSE velmor_workflow_snapshots.completed_at END, "
    "updated_at = now()";

// Both releases send an event so.
constexpr std::string_view kOldSend =
    "INSERT INTO velmor_workflow_events (instance_id, signal_name, payload) VALUES ($1, $2, $3)";

// The save of the release of the sixth migration, which keeps every derived
// column but the queued events' part, and counts its writes in write_count.
constexpr std::string_view kReadyRunsSave =
    "INSERT INTO velmor_workflow_snapshots "
    "(instance_id, status, definition_hash, current_task_id, completed_task_count, data, error, "
    "position_kind, delay_wake_at, awaited_signal, ready_at, write_count, completed_at, "
    "updated_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $9, $10, $11, "
    "CASE WHEN $13::BOOLEAN THEN GREATEST(now(), $12::TIMESTAMPTZ) ELSE $12::TIMESTAMPTZ END, 1, "
    "CASE WHEN $8 THEN now() ELSE NULL END, now()) "
    "ON CONFLICT (instance_id) DO UPDATE SET "
    "status = $2, definition_hash = $3, current_task_id = $4, completed_task_count = $5, "
    "data = $6, error = $7, position_kind = $9, delay_wake_at = $10, awaited_signal = $11, "
    "ready_at = CASE WHEN $13::BOOLEAN THEN GREATEST(now(), $12::TIMESTAMPTZ) "
    "ELSE $12::TIMESTAMPTZ END, "
    "write_count = COALESCE(velmor_workflow_snapshots.write_count, 0) + 1, "
    "completed_at = CASE WHEN $8 THEN now() ELSE velmor_workflow_snapshots.completed_at END, "
    "updated_at = now()";

// The pause and unpause of the releases before the sixth migration.
constexpr std::string_view kPreviousRewriteRunning =
    "UPDATE velmor_workflow_snapshots "
    "SET data = $1, status = $2, current_task_id = $3, "
    "completed_task_count = $4, position_kind = $5, "
    "delay_wake_at = $6, awaited_signal = $7, updated_at = now() "
    "WHERE instance_id = $8";

// A request as a build that did not look at the run's status stored it (or
// as one is made by hand).
constexpr std::string_view kUncheckedRequest =
    "INSERT INTO velmor_workflow_signals (instance_id, kind) VALUES ($1, $2)";

Bytes b(std::string_view text) {
  return Bytes::copy_of(text);
}

class UpgradeTest : public testing::PgTest {
 protected:
  // A run standing at signal wait "s" for `signal`, going on to task "t2".
  WorkflowSnapshot waiting(std::string id, std::string signal) {
    auto s = WorkflowSnapshot::with_initial_input(std::move(id), "hash", b("\"in\""), clock_);
    s.update_position(ExecutionPosition::AtSignal{"s", std::move(signal), std::nullopt, "t2"},
                      clock_);
    return s;
  }

  // Saves `snapshot` as an old build does: `statement` is kPreviousSave or
  // kOlderSave.
  void old_save(Connection& conn, std::string_view statement, const WorkflowSnapshot& snapshot) {
    auto document = persistence::serialization::json::JsonCodec::encode(snapshot);
    ASSERT_TRUE(document);
    const helpers::DerivedColumns c = helpers::derive_columns(snapshot);
    Params params{Param::text(snapshot.instance_id),
                  Param::text(c.status),
                  Param::text(snapshot.definition_hash),
                  Param::optional_text(c.current_task_id),
                  Param::int32(c.completed_task_count),
                  Param::bytes(*document),
                  Param::optional_text(c.error),
                  Param::boolean(c.terminal),
                  Param::optional_text(c.position_kind),
                  Param::optional_timestamp(c.delay_wake_at)};
    if (statement == kPreviousSave) params.push_back(Param::optional_text(c.awaited_signal));
    auto saved = conn.execute(statement, params);
    ASSERT_TRUE(saved) << saved.error().message;
  }

  // Saves `snapshot` as the release of the sixth migration does.
  void ready_runs_save(Connection& conn, const WorkflowSnapshot& snapshot) {
    auto document = persistence::serialization::json::JsonCodec::encode(snapshot);
    ASSERT_TRUE(document);
    const helpers::DerivedColumns c = helpers::derive_columns(snapshot);
    auto saved = conn.execute(
        kReadyRunsSave,
        {Param::text(snapshot.instance_id), Param::text(c.status),
         Param::text(snapshot.definition_hash), Param::optional_text(c.current_task_id),
         Param::int32(c.completed_task_count), Param::bytes(*document),
         Param::optional_text(c.error), Param::boolean(c.terminal),
         Param::optional_text(c.position_kind), Param::optional_timestamp(c.delay_wake_at),
         Param::optional_text(c.awaited_signal), Param::optional_timestamp(c.ready_from),
         Param::boolean(c.ready_since_write)});
    ASSERT_TRUE(saved) << saved.error().message;
  }

  // Pauses or unpauses `snapshot` as the releases before the sixth migration
  // do.
  void previous_rewrite(Connection& conn, const WorkflowSnapshot& snapshot) {
    auto document = persistence::serialization::json::JsonCodec::encode(snapshot);
    ASSERT_TRUE(document);
    const helpers::DerivedColumns c = helpers::derive_columns(snapshot);
    auto written = conn.execute(
        kPreviousRewriteRunning,
        {Param::bytes(*document), Param::text(c.status), Param::optional_text(c.current_task_id),
         Param::int32(c.completed_task_count), Param::optional_text(c.position_kind),
         Param::optional_timestamp(c.delay_wake_at), Param::optional_text(c.awaited_signal),
         Param::text(snapshot.instance_id)});
    ASSERT_TRUE(written) << written.error().message;
  }

  std::int64_t requests(std::string_view id) {
    auto rows = connect_plain().fetch_one(
        "SELECT count(*) AS n FROM velmor_workflow_signals WHERE instance_id = $1",
        {Param::text(id)});
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? *rows->row().int64("n") : -1;
  }

  static void old_send(Connection& conn, std::string_view id, std::string_view signal,
                       std::string_view payload) {
    auto sent =
        conn.execute(kOldSend, {Param::text(id), Param::text(signal), Param::bytes(b(payload))});
    ASSERT_TRUE(sent) << sent.error().message;
  }

  // The runs one search carries on, as "id/task".
  std::vector<std::string> carried_on() {
    auto found = store_->find_available_tasks("w1", 10, {});
    EXPECT_TRUE(found) << found.error().display();
    std::vector<std::string> out;
    for (const AvailableTask& t : found ? *found : std::vector<AvailableTask>{}) {
      out.push_back(t.instance_id + "/" + t.task_id);
      // Taken by the worker: no later search offers it again.
      EXPECT_TRUE(
          store_->claim_task(t.instance_id, t.task_id, "w1", core::Duration::from_secs(600)));
    }
    return out;
  }

  // The result the run's wait recorded.
  std::optional<Bytes> received(std::string_view id) {
    auto s = store_->load_snapshot(id);
    EXPECT_TRUE(s) << s.error().display();
    return s ? s->get_task_result_bytes("s") : std::nullopt;
  }

  core::ManualClock clock_{*core::DateTime::from_unix(1'700'000'000)};
  std::shared_ptr<PostgresBackend> store_;
};

TEST_F(UpgradeTest, SignalWaitsGoOnWhenTheirEventArrivesWhoeverWroteThem) {
  Connection old = connect_plain();
  {
    auto pool = Pool::open(url());
    ASSERT_TRUE(pool);
    ASSERT_TRUE(migrations::run(**pool, migrations::embedded().first(5)));
  }
  // Written by the previous release: a wait whose event arrived, one with an
  // event of another signal queued, a row from before the awaited signal's
  // column with an event of another signal queued, and two waits for "a"
  // that an older build will move to a wait for "b".
  old_save(old, kPreviousSave, waiting("arrived", "go"));
  old_send(old, "arrived", "go", "1");
  old_save(old, kPreviousSave, waiting("other", "go"));
  old_send(old, "other", "stop", "2");
  old_save(old, kOlderSave, waiting("older", "go"));
  old_send(old, "older", "stop", "3");
  old_save(old, kPreviousSave, waiting("moved", "a"));
  old_save(old, kPreviousSave, waiting("moved-early", "a"));

  // This build's first store upgrades the database.
  auto opened = PostgresBackend::connect(url(), PoolOptions{}, clock_);
  ASSERT_TRUE(opened) << opened.error().display();
  store_ = std::move(*opened);
  EXPECT_EQ(carried_on(), std::vector<std::string>{"arrived/t2"});
  EXPECT_EQ(received("arrived"), b("1"));

  // An older build's process, still running, moves both waits to "b" with
  // the save that knows no awaited signal; an event of "b" had already come
  // for one of them, and one of "a" comes for the other.
  old_send(old, "moved-early", "b", "4");
  old_save(old, kOlderSave, waiting("moved", "b"));
  old_save(old, kOlderSave, waiting("moved-early", "b"));
  old_send(old, "moved", "a", "5");
  EXPECT_EQ(carried_on(), std::vector<std::string>{"moved-early/t2"});
  EXPECT_EQ(received("moved-early"), b("4"));
  EXPECT_TRUE(carried_on().empty());

  // The awaited events arrive, sent by either build.
  old_send(old, "moved", "b", "6");
  ASSERT_TRUE(store_->send_event("other", "go", b("7")));
  ASSERT_TRUE(store_->send_event("older", "go", b("8")));
  EXPECT_EQ(carried_on(), (std::vector<std::string>{"moved/t2", "other/t2", "older/t2"}));
  EXPECT_EQ(received("moved"), b("6"));
  EXPECT_EQ(received("other"), b("7"));
  EXPECT_EQ(received("older"), b("8"));
  EXPECT_TRUE(carried_on().empty());
}

// A database of the release of the sixth migration, upgraded by this build's
// first store while processes of that release and of the releases before it
// still write to it: a run moved on by any of them, or changed by hand, is
// found where it stands, an event they send reaches a waiting run, and a run
// they end keeps no requests.
TEST_F(UpgradeTest, OlderBuildsWritesAreServedAfterTheSeventhMigration) {
  Connection old = connect_plain();
  {
    auto pool = Pool::open(url());
    ASSERT_TRUE(pool);
    ASSERT_TRUE(migrations::run(**pool, migrations::embedded().first(6)));
  }
  const auto at_task = [&](const std::string& id) {
    auto s = WorkflowSnapshot::with_initial_input(id, "hash", b("\"in\""), clock_);
    s.update_position(ExecutionPosition::AtTask{"t1"}, clock_);
    return s;
  };
  for (const char* id : {"event-first", "ends"}) ready_runs_save(old, at_task(id));
  ASSERT_TRUE(old.execute(kUncheckedRequest, {Param::text("ends"), Param::text("Pause")}));

  auto opened = PostgresBackend::connect(url(), PoolOptions{}, clock_);
  ASSERT_TRUE(opened) << opened.error().display();
  store_ = std::move(*opened);
  // The seventh migration's statements can be run again by hand.
  ASSERT_TRUE(old.execute_script(migrations::embedded()[6].script));

  // The release of the sixth migration moves a run to a wait whose event came
  // before, writes a run's first row at a wait whose event came before, and
  // ends a run with a request pending.
  old_send(old, "event-first", "go", "1");
  ready_runs_save(old, waiting("event-first", "go"));
  old_send(old, "first-row", "go", "2");
  ready_runs_save(old, waiting("first-row", "go"));
  auto ended = at_task("ends");
  ended.mark_completed(b("\"done\""), clock_);
  ready_runs_save(old, ended);
  EXPECT_EQ(requests("ends"), 0);
  // A request such a build, or a hand, stores for a run that has ended is
  // not kept.
  ASSERT_TRUE(old.execute(kUncheckedRequest, {Param::text("ends"), Param::text("Cancel")}));
  EXPECT_EQ(requests("ends"), 0);
  EXPECT_EQ(carried_on(), (std::vector<std::string>{"event-first/t2", "first-row/t2"}));

  // A release before the sixth migration pauses a run at a wait, and
  // unpauses it once its event has come.
  auto paused = waiting("paused", "go");
  ready_runs_save(old, paused);
  paused.mark_paused(core::PauseRequest::create(std::nullopt, std::nullopt, clock_), clock_);
  previous_rewrite(old, paused);
  old_send(old, "paused", "go", "3");
  EXPECT_TRUE(carried_on().empty());
  paused.mark_unpaused(clock_);
  previous_rewrite(old, paused);
  EXPECT_EQ(carried_on(), std::vector<std::string>{"paused/t2"});
  EXPECT_EQ(received("paused"), b("3"));

  // A hand moves a run to a delay that is due, setting its status with the
  // document.
  auto by_hand = at_task("by-hand");
  ASSERT_TRUE(store_->save_snapshot(by_hand));
  by_hand.mark_task_completed("t1", b("\"t1\""), clock_);
  by_hand.update_position(
      ExecutionPosition::AtDelay{"d", clock_.now(), clock_.now(), std::string("t2")}, clock_);
  auto document = persistence::serialization::json::JsonCodec::encode(by_hand);
  ASSERT_TRUE(document);
  ASSERT_TRUE(old.execute("UPDATE velmor_workflow_snapshots SET data = $1, status = status "
                          "WHERE instance_id = 'by-hand'",
                          {Param::bytes(*document)}));
  EXPECT_EQ(carried_on(), std::vector<std::string>{"by-hand/t2"});
  EXPECT_TRUE(carried_on().empty());
}

}  // namespace
}  // namespace velmor::postgres
