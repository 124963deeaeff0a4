// Snapshot rows, their derived columns, the history and the task rows.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "helpers.h"
#include "store_fixture.h"

namespace velmor::postgres::testing {
namespace {

using core::ExecutionPosition;
using core::WorkflowSnapshot;
using core::WorkflowSnapshotState;
using Row_ = std::map<std::string, std::optional<std::string>>;

using SnapshotStoreTest = StoreTest;

// Turns a result into "ok" on success or into its error's display text, so one EXPECT_EQ can check
// either outcome against the expected refusal message.
template <class T>
std::string shown(const persistence::BackendResult<T>& result) {
  return result ? std::string("ok") : result.error().display();
}

// Round-trips a snapshot that carries a retry record and a task deadline, checks its derived
// columns, then saves it again to check that each save appends one history row numbered from 1
// while started_at stays at the first save's time.
TEST_F(SnapshotStoreTest, SaveThenLoadGivesTheSameSnapshotAndAppendsHistory) {
  auto snapshot = running_at("order-42", "charge", {"validate"});
  core::RetryPolicy policy{2, core::Duration::from_secs(1), 2.0f, std::nullopt};
  snapshot.record_retry("charge", policy, "ValueError: card declined", "w1", clock);
  // The retry and the 30'500 ms (30.5 s) deadline put state into the document beyond its position,
  // so the equality check after loading covers that state too.
  snapshot.set_task_deadline("charge", core::Duration::from_millis(30'500), clock);
  ASSERT_TRUE(store->save_snapshot(snapshot));

  auto loaded = store->load_snapshot("order-42");
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, snapshot);
  // A run in progress at task "charge": no error, no wake or awaited signal because the position
  // is AtTask, and ended is false.
  EXPECT_EQ(snapshot_row("order-42"), (Row_{{"status", "InProgress"},
                                            {"definition_hash", "hash"},
                                            {"current_task_id", "charge"},
                                            {"count", "1"},
                                            {"error", std::nullopt},
                                            {"position_kind", "AtTask"},
                                            {"wake", std::nullopt},
                                            {"awaited", std::nullopt},
                                            {"ended", "false"}}));
  // Both times are set by the first save and compare equal; the check at 233 shows that a later
  // save moves only updated_at.
  auto first = sql("SELECT (started_at = updated_at)::text AS same FROM velmor_workflow_snapshots");
  EXPECT_EQ(first.row().text("same"), "true");

  // The same snapshot again: a second history row, started_at kept.
  ASSERT_TRUE(store->save_snapshot(snapshot));
  // Ordered by id, so row i is save i+1; both rows must carry that version number, the same status
  // and task, and the document bytes exactly as to_json produces them.
  auto history =
      sql("SELECT version, status, current_task_id, data FROM velmor_workflow_snapshot_history "
          "WHERE instance_id = 'order-42' ORDER BY id");
  ASSERT_EQ(history.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(history.row(i).text("version"), std::to_string(i + 1));
    EXPECT_EQ(history.row(i).text("status"), "InProgress");
    EXPECT_EQ(history.row(i).text("current_task_id"), "charge");
    EXPECT_EQ(history.row(i).bytes("data")->view(), snapshot.to_json().view());
  }
  auto times =
      sql("SELECT (started_at < updated_at)::text AS later FROM velmor_workflow_snapshots");
  EXPECT_EQ(times.row().text("later"), "true");
}

// Saves one snapshot per position kind and per end state, then compares every derived column with
// a table; definition_hash is added to each expected row at 353 instead of being written into
// every entry.
TEST_F(SnapshotStoreTest, DerivedColumnsFollowTheState) {
  // Unix seconds plus nanoseconds: 123'456'000 ns is 123456 µs, which the wake column shows as the
  // fraction in "1736940600.123456".
  const auto wake = at_unix(1'736'940'600, 123'456'000);
  // Every case starts running at t1 after t0 and then moves to its own position, so any difference
  // between rows comes only from that position or end state.
  auto base = [&](std::string id) { return running_at(std::move(id), "t1", {"t0"}); };
  auto at = [&](std::string id, ExecutionPosition position) {
    auto s = base(std::move(id));
    s.update_position(std::move(position), clock);
    return s;
  };
  // Paused while at a delay: the row reads Paused and keeps position_kind AtDelay, but its wake
  // column is null, unlike the running delay case.
  auto paused = at("paused", ExecutionPosition::AtDelay{"d", clock.now(), wake, "next"});
  paused.mark_paused(core::PauseRequest::create("hold", std::nullopt, clock), clock);
  // End states clear position_kind and set ended; count reads "0" for the completed and failed
  // runs but "1" for the cancelled one.
  auto completed = base("completed");
  completed.mark_completed(bytes("1"), clock);
  auto failed = base("failed");
  failed.mark_failed("ValueError: bad", clock);
  auto cancelled = base("cancelled");
  cancelled.mark_cancelled("stop", "bob", "t1", clock);

  const std::string wake_text = "1736940600.123456";
  struct Case {
    WorkflowSnapshot snapshot;
    Row_ expected;
  };
  // The fork carries a wake time, yet its wake column stays null; in this table only AtDelay and
  // the AtSignal with a timeout fill wake, and only AtSignal fills awaited, with the signal name.
  std::vector<Case> cases = {
      {at("not-started", ExecutionPosition::NotStarted{}),
       {{"status", "InProgress"},
        {"current_task_id", {}},
        {"count", "1"},
        {"error", {}},
        {"position_kind", "NotStarted"},
        {"wake", {}},
        {"awaited", {}},
        {"ended", "false"}}},
      {at("delay", ExecutionPosition::AtDelay{"d", clock.now(), wake, "next"}),
       {{"status", "InProgress"},
        {"current_task_id", {}},
        {"count", "1"},
        {"error", {}},
        {"position_kind", "AtDelay"},
        {"wake", wake_text},
        {"awaited", {}},
        {"ended", "false"}}},
      {at("signal-timeout", ExecutionPosition::AtSignal{"s", "go", wake, std::nullopt}),
       {{"status", "InProgress"},
        {"current_task_id", {}},
        {"count", "1"},
        {"error", {}},
        {"position_kind", "AtSignal"},
        {"wake", wake_text},
        {"awaited", "go"},
        {"ended", "false"}}},
      {at("signal", ExecutionPosition::AtSignal{"s", "go", std::nullopt, std::nullopt}),
       {{"status", "InProgress"},
        {"current_task_id", {}},
        {"count", "1"},
        {"error", {}},
        {"position_kind", "AtSignal"},
        {"wake", {}},
        {"awaited", "go"},
        {"ended", "false"}}},
      {at("fork", ExecutionPosition::AtFork{"f", {}, wake}),
       {{"status", "InProgress"},
        {"current_task_id", {}},
        {"count", "1"},
        {"error", {}},
        {"position_kind", "AtFork"},
        {"wake", {}},
        {"awaited", {}},
        {"ended", "false"}}},
      {at("join", ExecutionPosition::AtJoin{"j", {}}),
       {{"status", "InProgress"},
        {"current_task_id", {}},
        {"count", "1"},
        {"error", {}},
        {"position_kind", "AtJoin"},
        {"wake", {}},
        {"awaited", {}},
        {"ended", "false"}}},
      {paused,
       {{"status", "Paused"},
        {"current_task_id", {}},
        {"count", "1"},
        {"error", {}},
        {"position_kind", "AtDelay"},
        {"wake", {}},
        {"awaited", {}},
        {"ended", "false"}}},
      {completed,
       {{"status", "Completed"},
        {"current_task_id", {}},
        {"count", "0"},
        {"error", {}},
        {"position_kind", {}},
        {"wake", {}},
        {"awaited", {}},
        {"ended", "true"}}},
      {failed,
       {{"status", "Failed"},
        {"current_task_id", {}},
        {"count", "0"},
        {"error", "ValueError: bad"},
        {"position_kind", {}},
        {"wake", {}},
        {"awaited", {}},
        {"ended", "true"}}},
      {cancelled,
       {{"status", "Cancelled"},
        {"current_task_id", {}},
        {"count", "1"},
        {"error", {}},
        {"position_kind", {}},
        {"wake", {}},
        {"awaited", {}},
        {"ended", "true"}}},
  };
  for (auto& c : cases) {
    // Labels any failure inside the loop with the case's instance id.
    SCOPED_TRACE(c.snapshot.instance_id);
    ASSERT_TRUE(store->save_snapshot(c.snapshot));
    // The loop takes cases by reference, so this adds the hash to the stored expectation before it
    // is compared.
    c.expected["definition_hash"] = "hash";
    EXPECT_EQ(snapshot_row(c.snapshot.instance_id), c.expected);
    // The kind computed from the snapshot itself must match the stored column, including the null
    // shown for runs that have ended.
    EXPECT_EQ(helpers::position_kind(c.snapshot), c.expected["position_kind"]);
    // No task row is opened unless the run stands at a task.
    EXPECT_TRUE(task_rows(c.snapshot.instance_id).empty());
  }
}

// Checks that both a wake time at the first value and DateTime::max() survive a save and a load,
// and that the column still holds at least the wake's whole seconds.
TEST_F(SnapshotStoreTest, WakeTimesBeyondYear9999AreStored) {
  // A very long delay: the runtime saturates its wake time at the end of the
  // date-time range, far past the four-digit years.
  for (const auto wake : {at_unix(253'402'300'800), core::DateTime::max()}) {
    auto snapshot = running_at("wf", "a");
    snapshot.update_position(ExecutionPosition::AtDelay{"d", clock.now(), wake, std::nullopt},
                             clock);
    auto saved = store->save_snapshot(snapshot);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(*store->load_snapshot("wf"), snapshot);
    // The check is >= against the whole Unix seconds sent as numeric text, so a column value
    // clamped below the wake fails, while fractional seconds above it still pass.
    auto row =
        sql("SELECT (EXTRACT(EPOCH FROM delay_wake_at) >= $1::numeric)::text AS kept "
            "FROM velmor_workflow_snapshots",
            {Param::text(std::to_string(wake.unix_seconds()))});
    EXPECT_EQ(row.row().text("kept"), "true");
  }
}

// Follows task rows through a run: opened active by a save, completed by a task result, failed or
// cancelled along with the run, and reopened by a later save that reaches the task again.
TEST_F(SnapshotStoreTest, TaskRowsOpenCompleteAndClose) {
  using Rows = std::map<std::string, std::pair<std::string, std::string>>;
  auto snapshot = running_at("wf", "a");
  ASSERT_TRUE(store->save_snapshot(snapshot));
  // Each entry maps a task id to its status and its error, where "-" stands for no error text.
  EXPECT_EQ(task_rows("wf"), (Rows{{"a", {"active", "-"}}}));

  // The result completes a; reloading keeps that result in the document before the run moves on to
  // b.
  ASSERT_TRUE(store->save_task_result("wf", "a", bytes("1")));
  snapshot = *store->load_snapshot("wf");
  snapshot.update_position(ExecutionPosition::AtTask{"b"}, clock);
  ASSERT_TRUE(store->save_snapshot(snapshot));
  // A save standing at a completed task leaves it completed.
  auto at_a = snapshot;
  // Standing at a again after it has completed must not reopen it.
  at_a.update_position(ExecutionPosition::AtTask{"a"}, clock);
  ASSERT_TRUE(store->save_snapshot(at_a));
  EXPECT_EQ(task_rows("wf"), (Rows{{"a", {"completed", "-"}}, {"b", {"active", "-"}}}));

  // The copy still stands at b, so the failure and its error text land on b's row while a stays
  // completed.
  auto failed = snapshot;
  failed.mark_failed("ValueError: bad", clock);
  ASSERT_TRUE(store->save_snapshot(failed));
  EXPECT_EQ(task_rows("wf"),
            (Rows{{"a", {"completed", "-"}}, {"b", {"failed", "ValueError: bad"}}}));

  // A new run reaching b again reopens it, keeping the old error.
  ASSERT_TRUE(store->save_snapshot(snapshot));
  EXPECT_EQ(task_rows("wf"),
            (Rows{{"a", {"completed", "-"}}, {"b", {"active", "ValueError: bad"}}}));
  auto reopened =
      sql("SELECT (completed_at IS NOT NULL)::text AS kept FROM velmor_workflow_tasks "
          "WHERE task_id = 'b'");
  EXPECT_EQ(reopened.row().text("kept"), "true");

  auto cancelled = snapshot;
  // Cancelled at b with no reason and no actor: b reads cancelled, and the error kept from the
  // failed run is no longer shown.
  cancelled.mark_cancelled(std::nullopt, std::nullopt, "b", clock);
  ASSERT_TRUE(store->save_snapshot(cancelled));
  EXPECT_EQ(task_rows("wf"), (Rows{{"a", {"completed", "-"}}, {"b", {"cancelled", "-"}}}));
}

// Each checkpoint marks the task whose result it records as completed, so a
// run that fails or is cancelled later reports its finished tasks as done.
TEST_F(SnapshotStoreTest, ACheckpointMarksTheTaskItCompleted) {
  using Rows = std::map<std::string, std::pair<std::string, std::string>>;
  // Here the result is recorded inside the document with mark_task_completed, not by
  // save_task_result, and the save itself must turn it into a completed row.
  auto snapshot = running_at("wf", "a");
  ASSERT_TRUE(store->save_snapshot(snapshot));
  snapshot.mark_task_completed("a", bytes("1"), clock);
  snapshot.update_position(ExecutionPosition::AtTask{"b"}, clock);
  ASSERT_TRUE(store->save_snapshot(snapshot));
  EXPECT_EQ(task_rows("wf"), (Rows{{"a", {"completed", "-"}}, {"b", {"active", "-"}}}));
  // Kept so the check at 442 can show that three further saves never move a's completion time.
  auto first_done = sql("SELECT completed_at FROM velmor_workflow_tasks WHERE task_id = 'a'");

  // The walk's way to a delay: b's checkpoint, then the delay's own result
  // as the run parks. Later saves leave a's time as it was.
  snapshot.mark_task_completed("b", bytes("2"), clock);
  snapshot.update_position(ExecutionPosition::AtTask{"d"}, clock);
  ASSERT_TRUE(store->save_snapshot(snapshot));
  // Recording d's result before parking at the delay means the later failure finds no active task:
  // all three rows read completed.
  snapshot.mark_task_completed("d", bytes("3"), clock);
  snapshot.update_position(ExecutionPosition::AtDelay{"d", clock.now(), clock.now(), "c"}, clock);
  ASSERT_TRUE(store->save_snapshot(snapshot));
  auto failed = snapshot;
  failed.mark_failed("ValueError: bad", clock);
  ASSERT_TRUE(store->save_snapshot(failed));
  EXPECT_EQ(task_rows("wf"), (Rows{{"a", {"completed", "-"}},
                               {"b", {"completed", "-"}},
                               {"d", {"completed", "-"}}}));
  EXPECT_EQ(sql("SELECT completed_at FROM velmor_workflow_tasks WHERE task_id = 'a'")
                .row()
                .text("completed_at"),
            first_done.row().text("completed_at"));
}

// A stored document that names another instance than its row is refused on
// every read, and nothing is written to either instance.
TEST_F(SnapshotStoreTest, ADocumentNamingAnotherInstanceIsRefusedOnEveryRead) {
  // Instance b's document is planted into a's row; each call that reads a's document must fail
  // with the same message and write nothing to either instance.
  auto theirs = running_at("b", "t1");
  ASSERT_TRUE(store->save_snapshot(theirs));
  ASSERT_TRUE(store->save_snapshot(running_at("a", "t1")));
  auto paused = theirs;
  paused.mark_paused(core::PauseRequest::create(std::nullopt, std::nullopt, clock), clock);
  const auto plant = [&](const WorkflowSnapshot& document) {
    sql("UPDATE velmor_workflow_snapshots SET data = $1 WHERE instance_id = 'a'",
        {Param::bytes(document.to_json())});
  };
  // Pending Cancel and Pause signals for a; the count of 2 at 476 shows that none of the refused
  // calls used them up.
  sql("INSERT INTO velmor_workflow_signals (instance_id, kind) VALUES ('a', 'Cancel'), "
      "('a', 'Pause')");
  const std::string refused =
      "Serialization error: the snapshot stored for instance \"a\" names instance \"b\"";

  plant(theirs);
  EXPECT_EQ(shown(store->load_snapshot("a")), refused);
  EXPECT_EQ(shown(store->save_task_result("a", "t1", bytes("1"))), refused);
  EXPECT_EQ(shown(store->check_and_cancel("a", "t1")), refused);
  EXPECT_EQ(shown(store->check_and_pause("a")), refused);
  EXPECT_EQ(shown(store->apply_pending_request("a", "t1")),
            refused);
  // unpause is given a paused copy of b's document, and it must still fail on the instance
  // mismatch.
  plant(paused);
  EXPECT_EQ(shown(store->unpause("a")), refused);

  EXPECT_EQ(*store->load_snapshot("b"), theirs);
  EXPECT_EQ(sql("SELECT kind FROM velmor_workflow_signals").size(), 2u);
  // One history row each for the saves at 452 and 453; none of the refused calls added one.
  EXPECT_EQ(*sql("SELECT count(*) AS n FROM velmor_workflow_snapshot_history").row().int64("n"),
            2);
}

// Checks that started_at is set once per instance id and kept across runs, that every end-state
// save moves completed_at (even a repeated one), and that history versions go on counting across
// runs.
TEST_F(SnapshotStoreTest, CompletedAtAndStartedAtAcrossRuns) {
  auto first = running_at("wf", "a");
  ASSERT_TRUE(store->save_snapshot(first));
  first.mark_completed(bytes("1"), clock);
  ASSERT_TRUE(store->save_snapshot(first));
  EXPECT_EQ(task_rows("wf")["a"].first, "completed");
  // A temporary copy of both times, so later checks can compare against them in SQL.
  sql("CREATE TEMP TABLE seen AS SELECT started_at, completed_at FROM velmor_workflow_snapshots");

  // A second terminal save moves completed_at.
  ASSERT_TRUE(store->save_snapshot(first));
  auto moved =
      sql("SELECT (s.completed_at > seen.completed_at)::text AS later "
          "FROM velmor_workflow_snapshots s, seen");
  EXPECT_EQ(moved.row().text("later"), "true");
  // Brings seen up to the completion time of the second end-state save, which is the baseline for
  // the check at 510.
  sql("UPDATE seen SET completed_at = (SELECT completed_at FROM velmor_workflow_snapshots)");

  // A new run under the same id keeps started_at and the earlier completed_at
  // until it ends; the history goes on counting.
  auto failed_before = running_at("wf", "x");
  failed_before.mark_failed("boom", clock);
  // This failed run ends a run between the two in-progress ones, so completed_at moves again
  // before the second run starts.
  ASSERT_TRUE(store->save_snapshot(failed_before));
  auto second = running_at("wf", "a");
  ASSERT_TRUE(store->save_snapshot(second));
  auto kept =
      sql("SELECT (s.started_at = seen.started_at)::text AS started, "
          "(s.completed_at > seen.completed_at)::text AS completed, "
          "(s.error IS NULL)::text AS no_error "
          "FROM velmor_workflow_snapshots s, seen");
  EXPECT_EQ(kept.row().text("started"), "true");
  EXPECT_EQ(kept.row().text("completed"), "true");  // the failed save in between ended a run
  // The new in-progress run clears the error that the failed run left.
  EXPECT_EQ(kept.row().text("no_error"), "true");
  // Saves at 483, 485, 490, 501 and 503 make five history rows: "1,2,3,4,5".
  auto versions =
      sql("SELECT string_agg(version::text, ',' ORDER BY id) AS v "
          "FROM velmor_workflow_snapshot_history");
  EXPECT_EQ(versions.row().text("v"), "1,2,3,4,5");
}

// A check constraint makes the final statement of the save fail; the row, the history and the
// loaded document must all remain as the first save left them, and the error must be of kind
// Backend.
TEST_F(SnapshotStoreTest, AFailedStatementLeavesNothingOfTheSave) {
  ASSERT_TRUE(store->save_snapshot(running_at("wf", "a")));
  // The task statement, the last of the save, is refused for this task id.
  sql("ALTER TABLE velmor_workflow_tasks ADD CONSTRAINT no_boom CHECK (task_id <> 'boom')");
  auto saved = store->save_snapshot(running_at("wf", "boom", {"a"}));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, persistence::BackendError::Kind::Backend);
  EXPECT_TRUE(saved.error().display().starts_with("Backend error: ")) << saved.error().display();
  EXPECT_EQ(snapshot_row("wf")["current_task_id"], "a");
  EXPECT_EQ(sql("SELECT id FROM velmor_workflow_snapshot_history").size(), 1u);
  EXPECT_EQ(*store->load_snapshot("wf"), running_at("wf", "a"));

  // The pool's connection is usable again afterwards.
  auto other = store->save_snapshot(running_at("wf", "b", {"a"}));
  EXPECT_TRUE(other) << other.error().display();
}

// An unknown id gives "Snapshot not found" from both the load and the task result, and no task row
// is opened for it.
TEST_F(SnapshotStoreTest, MissingInstancesAreNotFound) {
  auto loaded = store->load_snapshot("nope");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "Snapshot not found: nope");
  auto result = store->save_task_result("nope", "a", bytes("1"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Snapshot not found: nope");
  EXPECT_TRUE(task_rows("nope").empty());
}

// Task results rewrite only the stored document and the task row: count, position columns and the
// history stay as the last save_snapshot left them, and two results for a leave the second one.
TEST_F(SnapshotStoreTest, TaskResultsChangeOnlyTheDocumentAndCounts) {
  auto snapshot = running_at("wf", "a");
  snapshot.update_position(ExecutionPosition::AtDelay{"d", clock.now(), clock.now(), "a"}, clock);
  ASSERT_TRUE(store->save_snapshot(snapshot));
  // expected applies mark_task_completed with the advanced clock, so the loaded document must
  // match a result recorded 5 s after the save.
  clock.advance(core::Duration::from_secs(5));

  ASSERT_TRUE(store->save_task_result("wf", "a", bytes("1")));
  ASSERT_TRUE(store->save_task_result("wf", "a", bytes("2")));
  auto loaded = store->load_snapshot("wf");
  ASSERT_TRUE(loaded);
  auto expected = snapshot;
  expected.mark_task_completed("a", bytes("2"), clock);
  EXPECT_EQ(*loaded, expected);
  auto row = snapshot_row("wf");
  EXPECT_EQ(row["count"], "1");
  // Position columns are the last save's.
  EXPECT_EQ(row["position_kind"], "AtDelay");
  EXPECT_TRUE(row["wake"].has_value());
  EXPECT_EQ(task_rows("wf")["a"].first, "completed");
  auto history = sql("SELECT count(*)::text AS n FROM velmor_workflow_snapshot_history");
  EXPECT_EQ(history.row().text("n"), "1");

  // An ended run keeps its document; the task row is still completed.
  auto done = *loaded;
  done.mark_completed(bytes("2"), clock);
  ASSERT_TRUE(store->save_snapshot(done));
  ASSERT_TRUE(store->save_task_result("wf", "late", bytes("3")));
  EXPECT_EQ(*store->load_snapshot("wf"), done);
  EXPECT_EQ(task_rows("wf")["late"].first, "completed");
}

// Bytes that are not JSON give a Serialization error ending with the parser's position;
// save_task_result returns an equal error and leaves task a active.
TEST_F(SnapshotStoreTest, UnreadableDocumentIsASerializationErrorAndChangesNothing) {
  ASSERT_TRUE(store->save_snapshot(running_at("wf", "a")));
  sql("UPDATE velmor_workflow_snapshots SET data = 'not json'::bytea");
  auto loaded = store->load_snapshot("wf");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, persistence::BackendError::Kind::Serialization);
  EXPECT_TRUE(loaded.error().display().starts_with("Serialization error: "));
  EXPECT_TRUE(loaded.error().display().ends_with(" at line 1 column 2"))
      << loaded.error().display();

  auto result = store->save_task_result("wf", "a", bytes("1"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), loaded.error());
  EXPECT_EQ(task_rows("wf")["a"].first, "active");
}

// Six threads each save the same snapshot five times, so 30 history rows; sorted by version they
// must read exactly 1 to 30, with no two saves taking the same number and none skipped.
TEST_F(SnapshotStoreTest, ConcurrentSavesNumberTheHistoryWithoutGaps) {
  auto snapshot = running_at("wf", "a");
  constexpr int kThreads = 6;
  constexpr int kSaves = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kSaves; ++i) EXPECT_TRUE(store->save_snapshot(snapshot));
    });
  }
  for (auto& t : threads) t.join();
  auto versions = sql("SELECT version FROM velmor_workflow_snapshot_history ORDER BY version");
  ASSERT_EQ(versions.size(), static_cast<std::size_t>(kThreads * kSaves));
  for (std::size_t i = 0; i < versions.size(); ++i) {
    EXPECT_EQ(versions.row(i).text("version"), std::to_string(i + 1));
  }
}

}  // namespace
}  // namespace velmor::postgres::testing
