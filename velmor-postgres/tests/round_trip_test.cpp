// What a durable step and a worker's task cost on the wire: client round
// trips and commits, counted by the pool. Counts, not times: speed belongs to
// the benchmarks.
#include <gtest/gtest.h>

#include <string>

#include "store_fixture.h"

namespace velmor::postgres::testing {
namespace {

using core::ExecutionPosition;
using persistence::AppliedRequest;
using persistence::HoldAfterSave;
using persistence::RunHold;

class RoundTripTest : public StoreTest {
 protected:
  // Round trips and commits spent by `work`.
  template <class Work>
  WireCounts spent(Work&& work) {
    const WireCounts before = store->pool().counts();
    work();
    const WireCounts after = store->pool().counts();
    return {after.round_trips - before.round_trips, after.commits - before.commits};
  }

  static constexpr core::Duration kTtl = core::Duration::from_secs(60);
};

// A held checkpoint between its two guard checks, with nothing pending: three
// round trips, one commit.
TEST_F(RoundTripTest, AHeldCheckpointBetweenItsGuardChecks) {
  auto snapshot = running_at("wf", "t1");
  ASSERT_TRUE(store->save_snapshot(snapshot));
  auto claimed = store->claim_task("wf", "t1", "runner", kTtl);
  ASSERT_TRUE(claimed && *claimed);
  snapshot.mark_task_completed("t1", bytes("\"one\""), clock);
  snapshot.update_position(ExecutionPosition::AtTask{"t2"}, clock);

  const WireCounts step = spent([&] {
    auto before = store->apply_pending_request("wf", "t1");
    ASSERT_TRUE(before && *before == AppliedRequest::None);
    auto saved =
        store->save_held(snapshot, RunHold{"runner", "t1", (*claimed)->token, kTtl}, std::nullopt);
    ASSERT_TRUE(saved && *saved == HoldAfterSave::HandedOver);
    auto after = store->apply_pending_request("wf", std::nullopt);
    ASSERT_TRUE(after && *after == AppliedRequest::None);
  });
  EXPECT_LE(step.round_trips, 3u);
  EXPECT_EQ(step.commits, 1u);
  RecordProperty("round_trips", std::to_string(step.round_trips));
}

// The held save reads, inside its own transaction, whether a request waits
// for the run: the guard check after a checkpoint goes by that reading, so a
// step of a held walk costs one round trip and one commit.
TEST_F(RoundTripTest, AHeldSaveTellsWhetherARequestWaits) {
  auto snapshot = running_at("wf", "t1");
  ASSERT_TRUE(store->save_snapshot(snapshot));
  auto claimed = store->claim_task("wf", "t1", "runner", kTtl);
  ASSERT_TRUE(claimed && *claimed);
  snapshot.mark_task_completed("t1", bytes("\"one\""), clock);
  snapshot.update_position(ExecutionPosition::AtTask{"t2"}, clock);

  std::uint64_t token = 0;
  const WireCounts step = spent([&] {
    auto saved =
        store->save_held(snapshot, RunHold{"runner", "t1", (*claimed)->token, kTtl}, std::nullopt);
    ASSERT_TRUE(saved && *saved == HoldAfterSave::HandedOver);
    EXPECT_FALSE(saved->request_pending);
    token = saved->token;
  });
  EXPECT_EQ(step.round_trips, 1u);
  EXPECT_EQ(step.commits, 1u);

  ASSERT_TRUE(store->store_signal("wf", core::SignalKind::Cancel, {"r", "me", clock.now()}));
  auto again = store->save_held(snapshot, RunHold{"runner", "t2", token, kTtl}, std::nullopt);
  ASSERT_TRUE(again && *again == HoldAfterSave::Kept);
  EXPECT_TRUE(again->request_pending);
}

// A worker's task from the search to the final save that releases the run:
// one round trip for each store call.
TEST_F(RoundTripTest, AWorkersTaskFromSearchToRelease) {
  auto snapshot = running_at("wf", "t1");
  ASSERT_TRUE(store->save_snapshot(snapshot));

  const WireCounts task = spent([&] {
    auto found = store->find_available_tasks("w1", 1, {});
    ASSERT_TRUE(found && found->size() == 1u);
    auto claimed = store->claim_task("wf", "t1", "w1", kTtl);
    ASSERT_TRUE(claimed && *claimed);
    auto loaded = store->load_snapshot("wf");
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(store->apply_pending_request("wf", "t1"));
    loaded->mark_task_completed("t1", bytes("1"), clock);
    loaded->update_position(ExecutionPosition::AtTask{"t2"}, clock);
    auto handed =
        store->save_held(*loaded, RunHold{"w1", "t1", (*claimed)->token, kTtl}, std::nullopt);
    ASSERT_TRUE(handed && *handed == HoldAfterSave::HandedOver);
    ASSERT_TRUE(store->apply_pending_request("wf", std::nullopt));
    loaded->mark_task_completed("t2", bytes("2"), clock);
    loaded->mark_completed(bytes("2"), clock);
    auto released =
        store->save_held(*loaded, RunHold{"w1", "t2", handed->token, kTtl}, std::nullopt);
    ASSERT_TRUE(released && *released == HoldAfterSave::Released);
  });
  EXPECT_EQ(task.round_trips, 7u);
  EXPECT_EQ(task.commits, 3u);  // the claim and the two saves
  RecordProperty("round_trips", std::to_string(task.round_trips));
}

}  // namespace
}  // namespace velmor::postgres::testing
