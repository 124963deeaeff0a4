// PostgresBackend::save_held: a checkpoint that moves the runner's claim with
// the run, in one transaction, or writes nothing at all.
#include <gtest/gtest.h>

#include <string>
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
  // A run at t1 with its claim held by w1, as a runner holds it.
  WorkflowSnapshot held_at_t1(const std::string& id) {
    auto snapshot = running_at(id, "t1");
    EXPECT_TRUE(store->save_snapshot(snapshot));
    auto claimed = store->claim_task(id, "t1", "w1", kTtl);
    EXPECT_TRUE(claimed && *claimed);
    return snapshot;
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

    auto saved = store->save_held(snapshot, RunHold{"w1", "t1", kTtl}, std::nullopt);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(*saved, c.expected);
    EXPECT_EQ(claims(id), c.claims_after);
    // Written as a save writes it: the row, one more history row, the task
    // rows (t1 completed by this checkpoint).
    EXPECT_EQ(*store->load_snapshot(id), snapshot);
    EXPECT_EQ(history_rows(id), 2);
    EXPECT_EQ(task_rows(id)["t1"].first, "completed");
  }
}

// A runner whose claim lapsed and was taken over, or is gone, writes nothing.
TEST_F(HeldSaveTest, ARunnerThatLostItsClaimWritesNothing) {
  for (const char* takeover : {"UPDATE velmor_task_claims SET worker_id = 'w2'",
                               "DELETE FROM velmor_task_claims"}) {
    SCOPED_TRACE(takeover);
    const std::string id = takeover[0] == 'U' ? "taken" : "gone";
    auto stored = held_at_t1(id);
    sql(std::string(takeover) + " WHERE instance_id = $1", {Param::text(id)});
    const std::string claims_before = claims(id);

    auto snapshot = stored;
    snapshot.mark_task_completed("t1", bytes("1"), clock);
    snapshot.update_position(ExecutionPosition::AtTask{"t2"}, clock);
    auto saved = store->save_held(snapshot, RunHold{"w1", "t1", kTtl}, std::nullopt);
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
  ASSERT_TRUE(store->claim_task("wf", "s", "w1", kTtl));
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
  auto refused = store->save_held(settled, RunHold{"w1", "s", kTtl}, (*event)->token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, BackendError::Kind::Backend);
  EXPECT_EQ(claims("wf"), "s:w1");
  EXPECT_EQ((*store->peek_event("wf", "go"))->token, (*event)->token);
  sql("ALTER TABLE velmor_workflow_tasks DROP CONSTRAINT no_t2");

  auto saved = store->save_held(settled, RunHold{"w1", "s", kTtl}, (*event)->token);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, HoldAfterSave::HandedOver);
  EXPECT_EQ((*store->peek_event("wf", "go"))->payload, bytes("\"again\""));

  // The same token again: the event is gone, so nothing is written.
  auto again = settled;
  again.update_position(ExecutionPosition::AtTask{"t3"}, clock);
  auto gone = store->save_held(again, RunHold{"w1", "t2", kTtl}, (*event)->token);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(),
            "Backend error: event " + std::to_string((*event)->token) +
                " of instance \"wf\" is no longer queued");
  EXPECT_EQ(*store->load_snapshot("wf"), settled);
  EXPECT_EQ(claims("wf"), "t2:w1");
}

}  // namespace
}  // namespace velmor::postgres::testing
