// PostgresBackend::save_held: a checkpoint that moves the runner's claim with
// the run, in one transaction, or writes nothing at all.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.h"

namespace velmor::postgres::testing {
namespace {

using core::ExecutionPosition;
using core::WorkflowSnapshot;
using persistence::BackendError;
using persistence::HoldAfterSave;
using persistence::RunHold;

class HeldSaveTest : public StoreTest {
 protected:
  // A run at t1 with its claim held by w1, as a runner holds it; the
  // claim's token in `token`.
  WorkflowSnapshot held_at_t1(const std::string& id) {
    auto snapshot = running_at(id, "t1");
    EXPECT_TRUE(store->save_snapshot(snapshot));
    auto claimed = store->claim_task(id, "t1", "w1", kTtl);
    EXPECT_TRUE(claimed && *claimed);
    token = claimed && *claimed ? (*claimed)->token : 0;
    return snapshot;
  }
  RunHold hold_of_t1(bool starts_afresh = false) const {
    return RunHold{"w1", "t1", token, kTtl, starts_afresh};
  }

  // Seconds from the server's now() (or the time `from`, as the server
  // wrote it) to the claim's expiry.
  double expires_in(std::string_view id, std::string_view task,
                    std::optional<std::string> from = std::nullopt) {
    auto rows =
        sql("SELECT EXTRACT(EPOCH FROM expires_at - COALESCE($3::TIMESTAMPTZ, now()))"
            "::TEXT AS v FROM velmor_task_claims WHERE instance_id = $1 AND task_id = $2",
            {Param::text(id), Param::text(task), from ? Param::text(*from) : Param::null()});
    return rows.empty() || rows.row().is_null("v") ? -1e9
                                                   : std::stod(std::string(rows.row().text("v")));
  }
  std::size_t requests(std::string_view id) {
    return static_cast<std::size_t>(
        *sql("SELECT count(*) AS n FROM velmor_workflow_signals WHERE instance_id = $1",
             {Param::text(id)})
             .row()
             .int64("n"));
  }

  // "t1:w1 t2:w9": the instance's claims.
  std::string claims(std::string_view id) {
    auto rows = sql(
        "SELECT COALESCE(string_agg(task_id || ':' || worker_id, ' ' ORDER BY task_id), '') AS v "
        "FROM velmor_task_claims WHERE instance_id = $1",
        {Param::text(id)});
    return std::string(rows.row().text("v"));
  }
  std::int64_t history_rows(std::string_view id) {
    return *sql("SELECT count(*) AS n FROM velmor_workflow_snapshot_history "
                "WHERE instance_id = $1",
                {Param::text(id)})
                .row()
                .int64("n");
  }

  static constexpr core::Duration kTtl = core::Duration::from_secs(60);
  std::uint64_t token = 0;
};

// Where the run stands after the save decides what the runner holds.
TEST_F(HeldSaveTest, TheClaimMovesWithTheRun) {
  struct Case {
    const char* name;
    // How the checkpoint changes the run standing at t1.
    void (*step)(WorkflowSnapshot&, const core::Clock&);
    // A claim on t2 that someone holds already.
    const char* t2_claim;
    HoldAfterSave expected;
    const char* claims_after;
  };
  const Case cases[] = {
      {"stays at t1", [](WorkflowSnapshot&, const core::Clock&) {}, nullptr, HoldAfterSave::Kept,
       "t1:w1"},
      {"moves to a free t2",
       [](WorkflowSnapshot& s, const core::Clock& c) {
         s.update_position(ExecutionPosition::AtTask{"t2"}, c);
       },
       nullptr, HoldAfterSave::HandedOver, "t2:w1"},
      {"moves to a t2 whose claim expired",
       [](WorkflowSnapshot& s, const core::Clock& c) {
         s.update_position(ExecutionPosition::AtTask{"t2"}, c);
       },
       "now() - INTERVAL '1 second'", HoldAfterSave::HandedOver, "t2:w1"},
      {"moves to a t2 someone holds",
       [](WorkflowSnapshot& s, const core::Clock& c) {
         s.update_position(ExecutionPosition::AtTask{"t2"}, c);
       },
       "now() + INTERVAL '1 hour'", HoldAfterSave::Surrendered, "t2:w9"},
      {"parks at a delay",
       [](WorkflowSnapshot& s, const core::Clock& c) {
         s.update_position(ExecutionPosition::AtDelay{"d", c.now(), c.now(), "t2"}, c);
       },
       nullptr, HoldAfterSave::HandedOver, "d:w1"},
      {"ends", [](WorkflowSnapshot& s, const core::Clock& c) { s.mark_completed(bytes("1"), c); },
       nullptr, HoldAfterSave::Released, ""},
      {"is paused",
       [](WorkflowSnapshot& s, const core::Clock& c) {
         s.mark_paused(core::PauseRequest::create(std::nullopt, std::nullopt, c), c);
       },
       nullptr, HoldAfterSave::Released, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "run" + std::to_string(n++);
    auto snapshot = held_at_t1(id);
    if (c.t2_claim != nullptr) {
      sql("INSERT INTO velmor_task_claims (instance_id, task_id, worker_id, expires_at) "
          "VALUES ($1, 't2', 'w9', " +
              std::string(c.t2_claim) + ")",
          {Param::text(id)});
    }
    snapshot.mark_task_completed("t1", bytes("\"one\""), clock);
    c.step(snapshot, clock);

    // The claim kept, or taken on the next node, lasts a lifetime from the
    // server's now (the client's clock is far behind).
    clock.set(*core::DateTime::from_unix(1'000'000'000));
    auto saved = store->save_held(snapshot, hold_of_t1(), std::nullopt);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(*saved, c.expected);
    EXPECT_EQ(claims(id), c.claims_after);
    if (c.expected == HoldAfterSave::Kept || c.expected == HoldAfterSave::HandedOver) {
      const std::string node = c.expected == HoldAfterSave::Kept ? "t1" : c.claims_after;
      EXPECT_NEAR(expires_in(id, node.substr(0, node.find(':'))), 60.0, 5.0);
      EXPECT_EQ(saved->token == token, c.expected == HoldAfterSave::Kept);
    }
    // Written as a save writes it: the row, one more history row, the task
    // rows (t1 completed by this checkpoint).
    EXPECT_EQ(*store->load_snapshot(id), snapshot);
    EXPECT_EQ(history_rows(id), 2);
    EXPECT_EQ(task_rows(id)["t1"].first, "completed");
  }
}

// A runner whose claim lapsed and was taken over (by another, or by another
// process under the same id), or is gone, writes nothing.
// A save that waits for the snapshot row (another session holds it) longer
// than its claim's lifetime commits the claim it keeps or takes with a
// lifetime counted from the commit, not from when it began: else that claim
// would lapse the moment the save commits, and a search waiting for the
// same row would take the run. A claim of someone else's on the next node
// stays as it was. The lifetime is judged from the moment the row was let
// go, as the server saw it, however long the test then takes to look.
TEST_F(HeldSaveTest, ASaveThatWaitedForALockKeepsItsClaimALifetimeFromItsCommit) {
  const struct {
    const char* name;
    bool moves_on;
    bool t2_held;
    HoldAfterSave expected;
  } cases[] = {
      {"kept", false, false, HoldAfterSave::Kept},
      {"handed over", true, false, HoldAfterSave::HandedOver},
      {"surrendered", true, true, HoldAfterSave::Surrendered},
  };
  const core::Duration ttl = core::Duration::from_secs(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("waited-") + c.name;
    auto snapshot = held_at_t1(id);
    if (c.t2_held) {
      sql("INSERT INTO velmor_task_claims (instance_id, task_id, worker_id, expires_at) "
          "VALUES ($1, 't2', 'w9', now() + INTERVAL '1 hour')",
          {Param::text(id)});
    }
    if (c.moves_on) {
      snapshot.mark_task_completed("t1", bytes("\"one\""), clock);
      snapshot.update_position(ExecutionPosition::AtTask{"t2"}, clock);
    }
    Connection locker = connect_plain();
    ASSERT_TRUE(locker.execute_script("BEGIN"));
    ASSERT_TRUE(locker.execute("SELECT 1 FROM velmor_workflow_snapshots WHERE instance_id = $1 "
                               "FOR UPDATE",
                               {Param::text(id)}));
    std::string let_go_at;
    std::thread unlock([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      auto now = locker.fetch_one("SELECT clock_timestamp()::TEXT AS at");
      if (now) let_go_at = std::string(now->row().text("at"));
      (void)locker.execute_script("COMMIT");
    });
    auto saved = store->save_held(snapshot, RunHold{"w1", "t1", token, ttl}, std::nullopt);
    unlock.join();
    ASSERT_TRUE(saved) << saved.error().display();
    ASSERT_FALSE(let_go_at.empty());
    EXPECT_EQ(*saved, c.expected);
    const std::string node = c.moves_on ? "t2" : "t1";
    if (c.t2_held) {
      EXPECT_GT(expires_in(id, node), 3000.0);  // w9's hour, untouched
    } else {
      EXPECT_GE(expires_in(id, node, let_go_at), 1.0);  // a lifetime from then, at least
    }
  }
}

TEST_F(HeldSaveTest, ARunnerThatLostItsClaimWritesNothing) {
  int n = 0;
  for (const char* takeover :
       {"UPDATE velmor_task_claims SET worker_id = 'w2'",
        "UPDATE velmor_task_claims SET claimed_at = claimed_at + INTERVAL '1 microsecond'",
        "DELETE FROM velmor_task_claims"}) {
    SCOPED_TRACE(takeover);
    const std::string id = "lost" + std::to_string(n++);
    auto stored = held_at_t1(id);
    sql(std::string(takeover) + " WHERE instance_id = $1", {Param::text(id)});
    const std::string claims_before = claims(id);

    auto snapshot = stored;
    snapshot.mark_task_completed("t1", bytes("1"), clock);
    snapshot.update_position(ExecutionPosition::AtTask{"t2"}, clock);
    auto saved = store->save_held(snapshot, hold_of_t1(), std::nullopt);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(*saved, HoldAfterSave::Lost);
    EXPECT_EQ(*store->load_snapshot(id), stored);
    EXPECT_EQ(history_rows(id), 1);
    EXPECT_EQ(claims(id), claims_before);
  }
  // The refusal left the pool's connection fit for work.
  EXPECT_TRUE(store->save_snapshot(running_at("after", "t1")));
}

// An event taken at a signal wait leaves the queue with the save that records
// it, and only then: a save that fails keeps it queued, and an event taken
// by someone else meanwhile stops the save.
TEST_F(HeldSaveTest, AConsumedEventLeavesTheQueueWithTheSave) {
  auto waiting = running_at("wf", "t1");
  waiting.update_position(ExecutionPosition::AtSignal{"s", "go", std::nullopt, "t2"}, clock);
  ASSERT_TRUE(store->save_snapshot(waiting));
  auto claimed = store->claim_task("wf", "s", "w1", kTtl);
  ASSERT_TRUE(claimed && *claimed);
  const RunHold at_s{"w1", "s", (*claimed)->token, kTtl};
  ASSERT_TRUE(store->send_event("wf", "go", bytes("\"yes\"")));
  ASSERT_TRUE(store->send_event("wf", "go", bytes("\"again\"")));

  auto event = store->peek_event("wf", "go");
  ASSERT_TRUE(event && *event);
  EXPECT_EQ((*event)->payload, bytes("\"yes\""));
  auto settled = waiting;
  settled.mark_task_completed("s", (*event)->payload, clock);
  settled.update_position(ExecutionPosition::AtTask{"t2"}, clock);

  // A failing write: nothing lands, the event stays queued, the claim stays.
  sql("ALTER TABLE velmor_workflow_tasks ADD CONSTRAINT no_t2 CHECK (task_id <> 't2')");
  auto refused = store->save_held(settled, at_s, (*event)->token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, BackendError::Kind::Backend);
  EXPECT_EQ(claims("wf"), "s:w1");
  EXPECT_EQ((*store->peek_event("wf", "go"))->token, (*event)->token);
  sql("ALTER TABLE velmor_workflow_tasks DROP CONSTRAINT no_t2");

  auto saved = store->save_held(settled, at_s, (*event)->token);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, HoldAfterSave::HandedOver);
  EXPECT_EQ((*store->peek_event("wf", "go"))->payload, bytes("\"again\""));

  // The same token again: the event is gone, so nothing is written.
  auto again = settled;
  again.update_position(ExecutionPosition::AtTask{"t3"}, clock);
  auto gone = store->save_held(again, RunHold{"w1", "t2", saved->token, kTtl}, (*event)->token);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(),
            "Backend error: event " + std::to_string((*event)->token) +
                " of instance \"wf\" is no longer queued");
  EXPECT_EQ(*store->load_snapshot("wf"), settled);
  EXPECT_EQ(claims("wf"), "t2:w1");
}

// A save that takes an event at a signal wait and reaches another wait of
// the same signal finds the run ready only when a further event is queued:
// the one it takes is not counted as arrived, or every search would read a
// run with nothing to take.
TEST_F(HeldSaveTest, AnEventTakenAtOneWaitIsNotCountedForTheNext) {
  for (const bool second_event : {false, true}) {
    SCOPED_TRACE(second_event ? "another event queued" : "only the taken event");
    const std::string id = second_event ? "two" : "one";
    auto waiting = running_at(id, "t1");
    waiting.update_position(ExecutionPosition::AtSignal{"s1", "go", std::nullopt, "s2"}, clock);
    ASSERT_TRUE(store->save_snapshot(waiting));
    auto claimed = store->claim_task(id, "s1", "w1", kTtl);
    ASSERT_TRUE(claimed && *claimed);
    ASSERT_TRUE(store->send_event(id, "go", bytes("1")));
    if (second_event) {
      ASSERT_TRUE(store->send_event(id, "go", bytes("2")));
    }
    auto event = store->peek_event(id, "go");
    ASSERT_TRUE(event && *event);

    auto next_wait = waiting;
    next_wait.mark_task_completed("s1", (*event)->payload, clock);
    next_wait.update_position(ExecutionPosition::AtSignal{"s2", "go", std::nullopt, "t2"}, clock);
    auto saved =
        store->save_held(next_wait, RunHold{"w1", "s1", (*claimed)->token, kTtl}, (*event)->token);
    ASSERT_TRUE(saved) << saved.error().display();
    auto ready =
        sql("SELECT (ready_at IS NOT NULL)::TEXT AS ready, "
            "(ready_at = (SELECT created_at FROM velmor_workflow_events "
            "WHERE instance_id = $1))::TEXT AS from_queued "
            "FROM velmor_workflow_snapshots WHERE instance_id = $1",
            {Param::text(id)});
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready.row().text("ready"), second_event ? "true" : "false");
    if (second_event) {
      EXPECT_EQ(ready.row().text("from_queued"), "true");
    }
  }
}

// After the first save of a run, a held save leaves the row's status and
// workflow as they are, as its runner left them. A writer that holds no claim
// may have changed them meanwhile: the save then lands whole all the same.
TEST_F(HeldSaveTest, ASaveLandsWholeOnARowChangedWithoutAClaim) {
  const struct {
    const char* name;
    void (*change)(WorkflowSnapshot&, const core::Clock&);
  } cases[] = {
      {"paused",
       [](WorkflowSnapshot& s, const core::Clock& c) {
         s.mark_paused(core::PauseRequest::create(std::nullopt, std::nullopt, c), c);
       }},
      {"failed", [](WorkflowSnapshot& s, const core::Clock& c) { s.mark_failed("boom", c); }},
      {"another workflow",
       [](WorkflowSnapshot& s, const core::Clock&) { s.definition_hash = "x"; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "changed" + std::to_string(n++);
    auto snapshot = held_at_t1(id);
    auto changed = snapshot;
    c.change(changed, clock);
    ASSERT_TRUE(store->save_snapshot(changed));

    snapshot.mark_task_completed("t1", bytes("1"), clock);
    snapshot.update_position(ExecutionPosition::AtTask{"t2"}, clock);
    auto saved = store->save_held(snapshot, hold_of_t1(), std::nullopt);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(*saved, HoldAfterSave::HandedOver);
    EXPECT_EQ(*store->load_snapshot(id), snapshot);
    auto row = snapshot_row(id);
    EXPECT_EQ(row["status"], "InProgress");
    EXPECT_EQ(row["definition_hash"], "hash");
    EXPECT_EQ(row["error"], std::nullopt);
    EXPECT_EQ(row["current_task_id"], "t2");
  }
}

// A save that ends the run, or starts it afresh, removes the run's pending
// requests in its own transaction; any other save leaves them to the guard
// check, and reads that they are there.
TEST_F(HeldSaveTest, RequestsGoWithTheRunTheyWereMadeFor) {
  const core::SignalRequest request{"why", "me", clock.now()};
  const struct {
    const char* name;
    bool starts_afresh;
    int end;  // 0: still running, 1: completed, 2: failed, 3: cancelled
    bool kept;
  } cases[] = {
      {"a step", false, 0, true},
      {"completed", false, 1, false},
      {"failed", false, 2, false},
      {"cancelled", false, 3, false},
      {"started afresh", true, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "req" + std::to_string(n++);
    auto snapshot = held_at_t1(id);
    ASSERT_TRUE(store->store_signal(id, core::SignalKind::Pause, request));
    ASSERT_TRUE(store->store_signal(id, core::SignalKind::Cancel, request));
    if (c.end == 1) snapshot.mark_completed(bytes("1"), clock);
    if (c.end == 2) snapshot.mark_failed("boom", clock);
    if (c.end == 3) snapshot.mark_cancelled(std::nullopt, std::nullopt, std::nullopt, clock);
    auto saved = store->save_held(snapshot, hold_of_t1(c.starts_afresh), std::nullopt);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(saved->request_pending, c.kept);
    EXPECT_EQ(requests(id), c.kept ? 2u : 0u);
  }
}

// The fenced operations of a holder pass for the very claim it took, judged
// and timed by the server's clock whatever the client's says.
TEST_F(HeldSaveTest, FencedClaimOperationsPassOnlyForTheClaimTaken) {
  clock.set(*core::DateTime::from_unix(1'000'000'000));  // the client's clock is years behind
  auto snapshot = held_at_t1("f");
  const persistence::HeldClaim mine{"f", "t1", "w1", token};
  const persistence::HeldClaim stale{"f", "t1", "w1", token - 1};
  const persistence::HeldClaim other{"f", "t1", "w2", token};
  EXPECT_NEAR(expires_in("f", "t1"), 60.0, 5.0);

  for (const auto* wrong : {&stale, &other}) {
    EXPECT_FALSE(*store->renew_claim(*wrong, core::Duration::from_secs(600)));
    EXPECT_FALSE(*store->save_branch_result(*wrong, "x", bytes("1")));
    EXPECT_FALSE(*store->release_claim(*wrong));
  }
  EXPECT_NEAR(expires_in("f", "t1"), 60.0, 5.0);
  EXPECT_EQ(*store->load_snapshot("f"), snapshot);

  EXPECT_TRUE(*store->renew_claim(mine, core::Duration::from_secs(600)));
  EXPECT_NEAR(expires_in("f", "t1"), 600.0, 5.0);
  EXPECT_TRUE(*store->save_branch_result(mine, "x", bytes("1")));
  EXPECT_EQ(store->load_snapshot("f")->get_task_result_bytes("x"), bytes("1"));
  EXPECT_TRUE(*store->renew_claim(mine, std::nullopt));
  EXPECT_EQ(sql("SELECT count(*) AS n FROM velmor_task_claims WHERE expires_at IS NULL")
                .row()
                .int64("n"),
            1);

  // A claim taken over from a gone holder gets a token of its own.
  auto live = *store->live_claim("f", "t1");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->token, token);
  EXPECT_EQ(live->worker_id, "w1");
  auto taken = *store->take_over_claim(*live, "w3", kTtl);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->worker_id, "w3");
  EXPECT_GT(taken->token, token);
  EXPECT_NEAR(expires_in("f", "t1"), 60.0, 5.0);
  EXPECT_FALSE(*store->take_over_claim(*live, "w4", kTtl));  // no longer that claim
  EXPECT_FALSE(*store->release_claim(mine));
  EXPECT_TRUE(*store->release_claim({"f", "t1", "w3", taken->token}));
  EXPECT_EQ(*store->live_claim("f", "t1"), std::nullopt);
}

}  // namespace
}  // namespace velmor::postgres::testing
