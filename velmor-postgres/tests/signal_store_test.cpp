// Pause and cancel requests: the status gate, the atomic checks that apply
// and consume a request, the guard check, unpause; and the event queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "store_fixture.h"

namespace velmor::postgres::testing {
namespace {

using core::ExecutionPosition;
using core::SignalKind;
using core::SignalRequest;
using core::WorkflowSnapshot;
using core::WorkflowSnapshotState;
using Rows = std::map<std::string, std::pair<std::string, std::string>>;

// Compared whole against display() of a check on a run that has request rows but no snapshot row,
// so any change to the wording of either the store's not-found prefix or the client's message
// fails both checks below.
constexpr std::string_view kNoRowsDisplay =
    "Snapshot not found: no rows returned by a query that expected to return at least one row";

// Adds helpers to StoreTest's store and clock. They build requests, count request rows, read the
// event queue as text and save runs in a named state. The tests compare whole strings and row
// counts, so these helpers fix the formats those expectations use.
class SignalStoreTest : public StoreTest {
 protected:
  // Stamps the request with the fixture clock. The repeat-request test shows that the store keeps
  // the server's time instead, so this stamp is never read back.
  SignalRequest request(std::optional<std::string> reason, std::optional<std::string> by) {
    return {std::move(reason), std::move(by), clock.now()};
  }
  // Counts every request row of the instance, whatever its kind. A stored pause and a stored
  // cancel count as 2.
  std::size_t request_rows(std::string_view instance_id) {
    return sql("SELECT kind FROM velmor_workflow_signals WHERE instance_id = $1",
               {Param::text(instance_id)})
        .size();
  }
  // The next payload of the queue as text, "none", or the error.
  std::string next_event(std::string_view instance_id, std::string_view signal_name) {
    // consume_event takes the row off the queue, so each call moves on to the next payload.
    auto got = store->consume_event(instance_id, signal_name);
    if (!got) return got.error().display();
    if (!got->has_value()) return "none";
    // The brackets keep an empty payload ("[]") apart from an empty queue ("none"). The
    // EventsComeOutOldestFirstPerQueue test relies on that.
    return "[" + std::string((*got)->view()) + "]";
  }
  template <class T>
  static std::string display(const persistence::BackendResult<T>& result) {
    // Success becomes "ok" and failure becomes the error's display text, so an accepted and a
    // refused call can sit in the same column of a case table.
    return result ? std::string("ok") : result.error().display();
  }
  // Saves a run in `state_text` standing at task "t1" after "t0".
  WorkflowSnapshot save_in_state(std::string id, std::string_view state_text) {
    auto snapshot = running_at(std::move(id), "t1", {"t0"});
    // Any other text, "InProgress" among them, leaves the run as running_at made it: in progress
    // at "t1".
    if (state_text == "Paused") {
      snapshot.mark_paused(core::PauseRequest::create("hold", "ann", clock), clock);
    } else if (state_text == "Completed") {
      snapshot.mark_completed(bytes("1"), clock);
    } else if (state_text == "Failed") {
      snapshot.mark_failed("boom", clock);
    } else if (state_text == "Cancelled") {
      snapshot.mark_cancelled(std::nullopt, std::nullopt, std::nullopt, clock);
    }
    // EXPECT rather than ASSERT, so a failed save is reported and the snapshot is still returned
    // for the caller's comparisons.
    EXPECT_TRUE(store->save_snapshot(snapshot));
    return snapshot;
  }
};

TEST_F(SignalStoreTest, StatusGateRefusesEndedRuns) {
  // Each case gives a state and the display text expected from a cancel and from a pause stored
  // against a run in that state.
  struct Case {
    std::string_view state;
    std::string cancel;
    std::string pause;
  };
  // A cancelled run still accepts a cancel but refuses a pause. Completed and failed runs refuse
  // both. Worked count for 673: Paused gives 1+1=2 rows, Cancelled gives 0+0=0, InProgress gives
  // 2, Completed gives 0.
  const std::vector<Case> cases = {
      {"InProgress", "ok", "ok"},
      {"Paused", "ok", "ok"},
      {"Cancelled", "ok", "Cannot pause workflow in state: Cancelled"},
      {"Completed", "Cannot cancel workflow in state: Completed",
       "Cannot pause workflow in state: Completed"},
      {"Failed", "Cannot cancel workflow in state: Failed",
       "Cannot pause workflow in state: Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state));
    const std::string id(c.state);
    save_in_state(id, c.state);
    EXPECT_EQ(display(store->store_signal(id, SignalKind::Cancel, request("r", "u"))), c.cancel);
    EXPECT_EQ(display(store->store_signal(id, SignalKind::Pause, request("r", "u"))), c.pause);
    // Every request that passed the gate is stored, but for one that could
    // never apply: a cancel of a cancelled run, which has ended.
    const std::size_t stored = (c.cancel == "ok" && c.state != "Cancelled") + (c.pause == "ok");
    EXPECT_EQ(request_rows(id), stored);
  }
  // An unknown instance fails with a not-found error, and the checks that follow show nothing was
  // stored for it.
  EXPECT_EQ(display(store->store_signal("nope", SignalKind::Pause, request("r", "u"))),
            "Snapshot not found: nope");
  EXPECT_EQ(request_rows("nope"), 0u);
}

// A second request of the same kind overwrites the first: one row remains, with its reason cleared
// and "bob" as requester.
TEST_F(SignalStoreTest, RepeatRequestReplacesTheStoredOneWithTheServerTime) {
  save_in_state("wf", "InProgress");
  ASSERT_TRUE(store->store_signal("wf", SignalKind::Pause, request("first", "ann")));
  // Keeps the first request's server stamp as text, so the second stamp can be shown to be later.
  auto stamped = sql("SELECT created_at::text AS at FROM velmor_workflow_signals");
  ASSERT_TRUE(store->store_signal("wf", SignalKind::Pause, request(std::nullopt, "bob")));
  ASSERT_EQ(request_rows("wf"), 1u);

  auto got = store->get_signal("wf", SignalKind::Pause);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->reason, std::nullopt);
  EXPECT_EQ((*got)->requested_by, "bob");
  // The server's clock, not the time the caller put into the request.
  EXPECT_NE((*got)->requested_at, clock.now());
  // The stamp must lie within 300 seconds of real time. The fixture clock's time is not what comes
  // back.
  const auto now = core::Clock::system().now().unix_seconds();
  EXPECT_LT(std::abs((*got)->requested_at.unix_seconds() - now), 300);
  // Checks two things: created_at was rewritten by the repeat, and the time read back matches the
  // column to the microsecond. For example, seconds*1,000,000 plus nanos/1000 must equal the
  // column's epoch microseconds exactly.
  auto restamped =
      sql("SELECT (created_at > $1::timestamptz)::text AS later, "
          "(EXTRACT(EPOCH FROM created_at) * 1000000)::bigint::text AS micros "
          "FROM velmor_workflow_signals",
          {Param::text(stamped.row().text("at"))});
  EXPECT_EQ(restamped.row().text("later"), "true");
  const auto& at = (*got)->requested_at;
  EXPECT_EQ(std::to_string(at.unix_seconds() * 1'000'000 + at.subsec_nanos() / 1000),
            restamped.row().text("micros"));

  // Only a pause is stored, so the cancel read is empty. Clearing twice succeeds, so clearing an
  // absent request is not an error.
  EXPECT_FALSE(store->get_signal("wf", SignalKind::Cancel).value().has_value());
  ASSERT_TRUE(store->clear_signal("wf", SignalKind::Pause));
  ASSERT_TRUE(store->clear_signal("wf", SignalKind::Pause));
  EXPECT_FALSE(store->get_signal("wf", SignalKind::Pause).value().has_value());
}

TEST_F(SignalStoreTest, RequestTimeIsReadWhateverTheSessionsDateStyleAndZone) {
  save_in_state("wf", "InProgress");
  ASSERT_TRUE(store->store_signal("wf", SignalKind::Cancel, request("r", "u")));
  auto expected = store->get_signal("wf", SignalKind::Cancel);
  ASSERT_TRUE(expected && expected->has_value());

  // Sessions opened from now on show time stamps in another style and zone
  // (as PGDATESTYLE and PGTZ in a client's environment would).
  sql("ALTER DATABASE " + database() + " SET DateStyle = 'SQL, DMY'");
  sql("ALTER DATABASE " + database() + " SET TimeZone = 'America/New_York'");
  // ALTER DATABASE settings reach only sessions opened after them, so a fresh backend is connected
  // to read under the new style and zone.
  auto other = PostgresBackend::connect(url(), PoolOptions{}, clock);
  ASSERT_TRUE(other) << other.error().display();
  auto got = (*other)->get_signal("wf", SignalKind::Cancel);
  ASSERT_TRUE(got) << got.error().display();
  // Equal to the request read under the default settings, so the time parse does not depend on the
  // session's DateStyle or TimeZone.
  EXPECT_EQ(*got, *expected);
}

TEST_F(SignalStoreTest, CheckAndPauseAppliesAndConsumesTheRequest) {
  auto snapshot = running_at("wf", "t1", {"t0"});
  const auto wake = clock.now().saturating_add(core::Duration::from_secs(60));
  // Parks the run at a delay waking a minute later, so the pause is applied to a delayed position,
  // not a task.
  snapshot.update_position(ExecutionPosition::AtDelay{"d", clock.now(), wake, "t2"}, clock);
  ASSERT_TRUE(store->save_snapshot(snapshot));
  // No request: false, without reading the snapshot.
  EXPECT_EQ(store->check_and_pause("wf"), persistence::BackendResult<bool>(false));

  ASSERT_TRUE(store->store_signal("wf", SignalKind::Pause, request("maintenance", "ops")));
  // The expected snapshot is built after this advance, so the pause applied by the check carries
  // the clock's time at the check.
  clock.advance(core::Duration::from_secs(3));
  auto applied = store->check_and_pause("wf");
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_TRUE(*applied);
  EXPECT_EQ(request_rows("wf"), 0u);
  // The paused row keeps its position kind but has no wake time. The unpause below restores the
  // wake.
  EXPECT_EQ(snapshot_row("wf"),
            (std::map<std::string, std::optional<std::string>>{{"status", "Paused"},
                                                               {"definition_hash", "hash"},
                                                               {"current_task_id", std::nullopt},
                                                               {"count", "1"},
                                                               {"error", std::nullopt},
                                                               {"position_kind", "AtDelay"},
                                                               {"wake", std::nullopt},
                                                               {"awaited", std::nullopt},
                                                               {"ended", "false"}}));
  auto expected = snapshot;
  expected.mark_paused(core::PauseRequest::create("maintenance", "ops", clock), clock);
  EXPECT_EQ(*store->load_snapshot("wf"), expected);
  // Not a save: no history row.
  EXPECT_EQ(sql("SELECT id FROM velmor_workflow_snapshot_history").size(), 1u);
  // The request row was consumed with the pause, so a second check finds nothing.
  EXPECT_EQ(store->check_and_pause("wf"), persistence::BackendResult<bool>(false));

  // unpause restores the in-progress columns.
  auto unpaused = store->unpause("wf");
  ASSERT_TRUE(unpaused) << unpaused.error().display();
  // unpause returns the snapshot it stored.
  EXPECT_EQ(*unpaused, *store->load_snapshot("wf"));
  EXPECT_TRUE(unpaused->state.is<WorkflowSnapshotState::InProgress>());
  auto row = snapshot_row("wf");
  EXPECT_EQ(row["status"], "InProgress");
  EXPECT_EQ(row["position_kind"], "AtDelay");
  // The wake column reads back as the delay's seconds with six decimals, e.g. "1700000060.000000"
  // for a whole-second wake.
  EXPECT_EQ(row["wake"], std::to_string(wake.unix_seconds()) + ".000000");
}

TEST_F(SignalStoreTest, RequestsWaitWhileTheRunIsNotInProgress) {
  // A cancel stored on a paused run stays and is not applied. On a cancelled run, the gate never
  // stores it, so no row is left.
  for (std::string_view state : {"Paused", "Cancelled"}) {
    SCOPED_TRACE(std::string(state));
    const std::string id(state);
    const auto before = save_in_state(id, state);
    ASSERT_TRUE(store->store_signal(id, SignalKind::Cancel, request("r", "u")));
    EXPECT_EQ(store->check_and_cancel(id, "t1"), persistence::BackendResult<bool>(false));
    EXPECT_EQ(request_rows(id), state == "Paused" ? 1u : 0u);
    EXPECT_EQ(*store->load_snapshot(id), before);
  }
  // A completed run with a request row written behind the gate's back: the
  // row is not kept, and the run is left as it is.
  const auto done = save_in_state("done", "Completed");
  // Written directly, bypassing store_signal's status gate, to show that the check removes a
  // request a completed run can never apply.
  sql("INSERT INTO velmor_workflow_signals (instance_id, kind) VALUES ('done', 'Pause')");
  EXPECT_EQ(store->check_and_pause("done"), persistence::BackendResult<bool>(false));
  EXPECT_EQ(request_rows("done"), 0u);
  EXPECT_EQ(*store->load_snapshot("done"), done);

  // A pause stored while paused survives unpause and applies at the next check;
  // so does a cancel, which ends the run and takes the pause along.
  ASSERT_TRUE(store->store_signal("Paused", SignalKind::Pause, request("again", std::nullopt)));
  ASSERT_TRUE(store->unpause("Paused"));
  // Two rows: the cancel stored in the loop above and the pause stored while paused.
  EXPECT_EQ(request_rows("Paused"), 2u);
  // The cancel applies first and ends the run. The later pause check then finds no row, because
  // the cancel removed it too.
  EXPECT_EQ(store->check_and_cancel("Paused", "t1"), persistence::BackendResult<bool>(true));
  EXPECT_EQ(store->check_and_pause("Paused"), persistence::BackendResult<bool>(false));
  EXPECT_EQ(request_rows("Paused"), 0u);
}

TEST_F(SignalStoreTest, CheckAndCancelClosesTheActiveTaskRows) {
  auto snapshot = running_at("wf", "t1");
  ASSERT_TRUE(store->save_snapshot(snapshot));
  // Completes t1 through the store, then reloads so that the snapshot saved at t2 carries that
  // completion.
  ASSERT_TRUE(store->save_task_result("wf", "t1", bytes("1")));
  snapshot = *store->load_snapshot("wf");
  snapshot.update_position(ExecutionPosition::AtTask{"t2"}, clock);
  ASSERT_TRUE(store->save_snapshot(snapshot));
  ASSERT_TRUE(store->store_signal("wf", SignalKind::Cancel, request("stop", "bob")));

  // Cancelling at t2 records t2 as the interrupted task and closes its active row.
  auto applied = store->check_and_cancel("wf", "t2");
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_TRUE(*applied);
  EXPECT_EQ(request_rows("wf"), 0u);
  auto loaded = store->load_snapshot("wf");
  ASSERT_TRUE(loaded);
  const auto* cancelled = loaded->state.get_if<WorkflowSnapshotState::Cancelled>();
  ASSERT_NE(cancelled, nullptr);
  EXPECT_EQ(cancelled->reason, "stop");
  EXPECT_EQ(cancelled->cancelled_by, "bob");
  EXPECT_EQ(cancelled->interrupted_at_task, "t2");
  EXPECT_EQ(cancelled->completed_tasks.size(), 1u);
  // current_task_id and the count keep the last save's values.
  EXPECT_EQ(snapshot_row("wf"),
            (std::map<std::string, std::optional<std::string>>{{"status", "Cancelled"},
                                                               {"definition_hash", "hash"},
                                                               {"current_task_id", "t2"},
                                                               {"count", "1"},
                                                               {"error", std::nullopt},
                                                               {"position_kind", std::nullopt},
                                                               {"wake", std::nullopt},
                                                               {"awaited", std::nullopt},
                                                               {"ended", "true"}}));
  // t1 keeps its completed row. Only the active row, t2, turns cancelled, and the check at 836
  // shows it gets a completion time.
  EXPECT_EQ(task_rows("wf"), (Rows{{"t1", {"completed", "-"}}, {"t2", {"cancelled", "-"}}}));
  auto closed =
      sql("SELECT (completed_at IS NOT NULL)::text AS set FROM velmor_workflow_tasks "
          "WHERE task_id = 't2'");
  EXPECT_EQ(closed.row().text("set"), "true");
}

TEST_F(SignalStoreTest, AFailedCancelKeepsTheRequestAndTheSnapshot) {
  const auto before = save_in_state("wf", "InProgress");
  ASSERT_TRUE(store->store_signal("wf", SignalKind::Cancel, request("stop", "bob")));
  // Closing the task rows, the cancel's last statement before the delete,
  // is refused.
  sql("ALTER TABLE velmor_workflow_tasks ADD CONSTRAINT stays_open "
      "CHECK (status <> 'cancelled')");
  auto applied = store->check_and_cancel("wf", "t1");
  // The checks that follow show nothing of the cancel survives the failure: the request row, the
  // snapshot, its status column and the task row are all as before.
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().display().starts_with("Backend error: "));
  EXPECT_EQ(request_rows("wf"), 1u);
  EXPECT_EQ(*store->load_snapshot("wf"), before);
  EXPECT_EQ(snapshot_row("wf")["status"], "InProgress");
  EXPECT_EQ(task_rows("wf"), (Rows{{"t1", {"active", "-"}}}));
}

TEST_F(SignalStoreTest, UnpauseRefusalsAndMissingSnapshots) {
  save_in_state("wf", "InProgress");
  // unpause on a run that is not paused reports with the pause error's wording and leaves the
  // status untouched.
  EXPECT_EQ(display(store->unpause("wf")),
            "Cannot pause workflow in state: Workflow is not paused (current state: "
            "\"InProgress\")");
  EXPECT_EQ(snapshot_row("wf")["status"], "InProgress");
  EXPECT_EQ(display(store->unpause("nope")), "Snapshot not found: nope");

  // A request whose snapshot row is missing: the client's no-row text.
  sql("INSERT INTO velmor_workflow_signals (instance_id, kind) VALUES ('ghost', 'Pause'), "
      "('ghost', 'Cancel')");
  EXPECT_EQ(display(store->check_and_pause("ghost")), kNoRowsDisplay);
  EXPECT_EQ(display(store->check_and_cancel("ghost", std::nullopt)), kNoRowsDisplay);
  EXPECT_EQ(request_rows("ghost"), 2u);
}

TEST_F(SignalStoreTest, ConcurrentChecksApplyARequestOnce) {
  save_in_state("wf", "InProgress");
  save_in_state("both", "InProgress");
  ASSERT_TRUE(store->store_signal("wf", SignalKind::Pause, request("p", "u")));
  ASSERT_TRUE(store->store_signal("both", SignalKind::Pause, request("p", "u")));
  ASSERT_TRUE(store->store_signal("both", SignalKind::Cancel, request("c", "u")));

  // Eight threads each race a pause check on "wf". On "both", odd-numbered threads check pause and
  // even-numbered ones check cancel.
  std::atomic<int> paused{0}, both_applied{0}, errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto one = store->check_and_pause("wf");
      if (!one) ++errors;
      if (one && *one) ++paused;
      auto other = t % 2 ? store->check_and_pause("both") : store->check_and_cancel("both", "t1");
      if (!other) ++errors;
      if (other && *other) ++both_applied;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  // Exactly one of the eight pause checks on "wf" reports it applied the request.
  EXPECT_EQ(paused.load(), 1);
  // A pause and a cancel meet on the snapshot row: the first one wins. A
  // pause leaves the cancel stored for later; a cancel ends the run and
  // takes the pause along.
  EXPECT_EQ(both_applied.load(), 1);
  EXPECT_EQ(request_rows("wf"), 0u);
  const auto status = snapshot_row("both")["status"];
  EXPECT_TRUE(status == "Paused" || status == "Cancelled") << status.value_or("NULL");
  EXPECT_EQ(request_rows("both"), status == "Paused" ? 1u : 0u);
}

// The guard check: with nothing pending, one unlocked read and no
// transaction; otherwise the checks, a cancel before a pause.
TEST_F(SignalStoreTest, GuardCheckAppliesCancelFirstAndOnlyReadsWhenNothingIsPending) {
  save_in_state("idle", "InProgress");
  // Counts are read before and after so that only this call's wire use is measured: one round trip
  // and no commit when nothing is pending.
  const WireCounts before = store->pool().counts();
  auto nothing = store->apply_pending_request("idle", "t1");
  ASSERT_TRUE(nothing) << nothing.error().display();
  EXPECT_EQ(*nothing, persistence::AppliedRequest::None);
  EXPECT_EQ(store->pool().counts().round_trips - before.round_trips, 1u);
  EXPECT_EQ(store->pool().counts().commits, before.commits);

  using persistence::AppliedRequest;
  struct Case {
    const char* id;
    std::vector<SignalKind> stored;
    const char* state;
    AppliedRequest applied;
    const char* state_after;
    std::size_t requests_left;
  };
  // "both" stores a pause and a cancel, and the cancel wins. On a paused run a pending cancel is
  // left stored and nothing is applied.
  const Case cases[] = {
      {"cancel", {SignalKind::Cancel}, "InProgress", AppliedRequest::Cancelled, "Cancelled", 0},
      {"pause", {SignalKind::Pause}, "InProgress", AppliedRequest::Paused, "Paused", 0},
      {"both", {SignalKind::Pause, SignalKind::Cancel}, "InProgress", AppliedRequest::Cancelled,
       "Cancelled", 0},
      {"paused", {SignalKind::Cancel}, "Paused", AppliedRequest::None, "Paused", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    save_in_state(c.id, c.state);
    for (SignalKind kind : c.stored) {
      ASSERT_TRUE(store->store_signal(c.id, kind, request("r", "u")));
    }
    auto applied = store->apply_pending_request(c.id, "t1");
    ASSERT_TRUE(applied) << applied.error().display();
    EXPECT_EQ(*applied, c.applied);
    auto stored = store->load_snapshot(c.id);
    EXPECT_EQ(stored->state.state_text(), c.state_after);
    EXPECT_EQ(request_rows(c.id), c.requests_left);
    // Only the cancelled cases reach these checks. They show the guard records the task passed in
    // and the requester.
    if (const auto* cancelled = stored->state.get_if<WorkflowSnapshotState::Cancelled>()) {
      EXPECT_EQ(cancelled->interrupted_at_task, "t1");
      EXPECT_EQ(cancelled->cancelled_by, "u");
    }
  }
}

// An event read in place stays queued; its token is its row's id.
TEST_F(SignalStoreTest, PeekedEventsStayQueued) {
  // Peeking an empty queue gives no event rather than an error.
  EXPECT_EQ(*store->peek_event("wf", "go"), std::nullopt);
  ASSERT_TRUE(store->send_event("wf", "go", bytes("1")));
  ASSERT_TRUE(store->send_event("wf", "go", bytes("2")));
  ASSERT_TRUE(store->send_event("wf", "stop", bytes("s")));
  auto first = store->peek_event("wf", "go");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->payload, bytes("1"));
  // The token equals the smallest id among the "go" rows, the oldest one, so peek reads the queue
  // head.
  auto id = sql("SELECT min(id) AS id FROM velmor_workflow_events WHERE signal_name = 'go'");
  EXPECT_EQ((*first)->token, static_cast<std::uint64_t>(*id.row().int64("id")));
  // A second peek returns the same token, so peeking removes nothing.
  EXPECT_EQ((*store->peek_event("wf", "go"))->token, (*first)->token);
  // Consuming takes "1" off the head, after which peek sees "2".
  EXPECT_EQ(next_event("wf", "go"), "[1]");
  EXPECT_EQ((*store->peek_event("wf", "go"))->payload, bytes("2"));
}

TEST_F(SignalStoreTest, EventsComeOutOldestFirstPerQueue) {
  for (const char* payload : {"1", "2", "3"}) {
    ASSERT_TRUE(store->send_event("wf", "go", bytes(payload)));
  }
  // Rows of other signals and other instances are sent in between, to show that each instance and
  // signal name is a queue of its own.
  ASSERT_TRUE(store->send_event("wf", "stop", bytes("s")));
  ASSERT_TRUE(store->send_event("other", "go", bytes("o")));
  ASSERT_TRUE(store->send_event("other", "empty", core::Bytes()));

  for (const char* payload : {"1", "2", "3"}) {
    auto got = store->consume_event("wf", "go");
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->view(), payload);
  }
  EXPECT_EQ(next_event("wf", "go"), "none");
  // An instance and signal that never had an event also read as empty, not as an error.
  EXPECT_EQ(next_event("never", "sent"), "none");
  EXPECT_EQ(next_event("wf", "stop"), "[s]");
  EXPECT_EQ(next_event("other", "go"), "[o]");
  // An empty payload is a payload.
  EXPECT_EQ(next_event("other", "empty"), "[]");
  EXPECT_EQ(next_event("other", "empty"), "none");
}

TEST_F(SignalStoreTest, ConsumersSkipRowsThatAreLockedElsewhere) {
  ASSERT_TRUE(store->send_event("wf", "go", bytes("first")));
  ASSERT_TRUE(store->send_event("wf", "go", bytes("second")));
  // Another consumer holds the oldest row.
  sql("BEGIN");
  sql("SELECT id FROM velmor_workflow_events ORDER BY id LIMIT 1 FOR UPDATE");
  EXPECT_EQ(next_event("wf", "go"), "[second]");
  // Only locked rows are left: none, without waiting.
  EXPECT_EQ(next_event("wf", "go"), "none");
  sql("ROLLBACK");
  // Once the lock is released, the skipped oldest row is delivered.
  EXPECT_EQ(next_event("wf", "go"), "[first]");
}

TEST_F(SignalStoreTest, ConcurrentConsumersNeverShareAPayload) {
  constexpr int kEvents = 40;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(store->send_event("wf", "go", bytes(std::to_string(i))));
  }
  std::mutex mu;
  std::vector<std::string> received;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  // Six threads drain 40 events at once. Each payload must reach exactly one thread.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        auto got = store->consume_event("wf", "go");
        if (!got) {
          ++errors;
          return;
        }
        if (!got->has_value()) {
          // Rows locked by the other consumers are skipped; stop only when
          // the queue is really empty.
          auto left = store->pool().execute("SELECT id FROM velmor_workflow_events");
          // A thread stops on an error or on an empty table. Otherwise it retries, since the rows
          // it saw were only locked by other consumers.
          if (!left || left->empty()) return;
          continue;
        }
        std::scoped_lock lock(mu);
        received.emplace_back((*got)->view());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  std::sort(received.begin(), received.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kEvents; ++i) expected.push_back(std::to_string(i));
  std::sort(expected.begin(), expected.end());
  // Sorting both lists before comparing catches any payload delivered twice or never, whatever the
  // order of arrival.
  EXPECT_EQ(received, expected);
}

}  // namespace
}  // namespace velmor::postgres::testing
