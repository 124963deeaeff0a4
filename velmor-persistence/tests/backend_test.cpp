// The shared default check and unpause operations, run on an in-memory store
// through its own primitive operations.
#include "velmor/persistence/backend.h"

#include <gtest/gtest.h>

#include "store_fixtures.h"
#include "velmor/persistence/in_memory.h"

namespace velmor::persistence {
namespace {

using core::SignalKind;
using core::WorkflowSnapshotState;
using testing::request_by;
using testing::snapshot_at_task;
using testing::snapshot_in_state;

// Counts saves so the tests can tell that a refusal saved nothing.
class CountingStore final : public SignalStore {
 public:
  // The inner in-memory store shares the test's clock, and every primitive below forwards to it
  // unchanged.
  explicit CountingStore(const core::Clock& clock) : inner_(clock) {}
  // Incremented only by save_snapshot. Tests read it before and after a call to see whether that
  // call wrote a snapshot.
  int saves = 0;

  BackendResult<void> save_snapshot(const core::WorkflowSnapshot& s) override {
    ++saves;
    return inner_.save_snapshot(s);
  }
  BackendResult<void> save_task_result(std::string_view i, std::string_view t,
                                       core::Bytes o) override {
    return inner_.save_task_result(i, t, std::move(o));
  }
  BackendResult<core::WorkflowSnapshot> load_snapshot(std::string_view i) override {
    return inner_.load_snapshot(i);
  }
  BackendResult<void> store_signal(std::string_view i, SignalKind k,
                                   const core::SignalRequest& r) override {
    return inner_.store_signal(i, k, r);
  }
  BackendResult<std::optional<core::SignalRequest>> get_signal(std::string_view i,
                                                               SignalKind k) override {
    return inner_.get_signal(i, k);
  }
  BackendResult<void> clear_signal(std::string_view i, SignalKind k) override {
    return inner_.clear_signal(i, k);
  }
  BackendResult<void> send_event(std::string_view i, std::string_view n, core::Bytes p) override {
    return inner_.send_event(i, n, std::move(p));
  }
  BackendResult<std::optional<core::Bytes>> consume_event(std::string_view i,
                                                          std::string_view n) override {
    return inner_.consume_event(i, n);
  }
  // The store's own checks are never what these tests exercise.
  BackendResult<bool> check_and_cancel(std::string_view, std::optional<std::string_view>) override {
    // ADD_FAILURE fails the test but lets it go on. A default operation that dispatches to this
    // override is reported without aborting the test.
    ADD_FAILURE() << "own check_and_cancel called";
    return false;
  }
  BackendResult<bool> check_and_pause(std::string_view) override {
    ADD_FAILURE() << "own check_and_pause called";
    return false;
  }
  BackendResult<core::WorkflowSnapshot> unpause(std::string_view) override {
    ADD_FAILURE() << "own unpause called";
    return std::unexpected(BackendError::backend("unused"));
  }

 private:
  InMemoryBackend inner_;
};

class DefaultOperationsTest : public ::testing::Test {
 protected:
  core::ManualClock clock_;
  // clock_ is declared first, so it is already constructed when store_ takes a reference to it.
  CountingStore store_{clock_};
};

TEST_F(DefaultOperationsTest, CheckAndCancelAppliesSavesAndClears) {
  ASSERT_TRUE(store_.save_snapshot(snapshot_at_task("i1", "t1", clock_)));
  // No cancel request is stored yet, so the check changes nothing and reports false.
  EXPECT_EQ(default_check_and_cancel(store_, clock_, "i1", "t1"), false);

  ASSERT_TRUE(store_.store_signal("i1", SignalKind::Cancel, request_by("ann", clock_)));
  // With ann's request stored, the check marks the run Cancelled with the requester and the given
  // task, saves it, and clears the signal.
  EXPECT_EQ(default_check_and_cancel(store_, clock_, "i1", "t1"), true);
  auto stored = *store_.load_snapshot("i1");
  auto cancelled = stored.state.get_if<WorkflowSnapshotState::Cancelled>();
  ASSERT_NE(cancelled, nullptr);
  EXPECT_EQ(cancelled->cancelled_by, "ann");
  EXPECT_EQ(cancelled->interrupted_at_task, "t1");
  EXPECT_FALSE(*store_.get_signal("i1", SignalKind::Cancel));
}

TEST_F(DefaultOperationsTest, CheckAndPauseOnAnEndedRunKeepsTheRequest) {
  ASSERT_TRUE(store_.save_snapshot(snapshot_at_task("i1", "t1", clock_)));
  ASSERT_TRUE(store_.store_signal("i1", SignalKind::Pause, request_by("ben", clock_)));
  // Overwriting the run as Completed after the pause request was stored leaves a request aimed at
  // an ended run.
  ASSERT_TRUE(store_.save_snapshot(snapshot_in_state("i1", "Completed", clock_)));
  // Captured after setup, so any later difference can only come from the check itself.
  const int saves = store_.saves;
  EXPECT_EQ(default_check_and_pause(store_, clock_, "i1"), false);
  EXPECT_EQ(store_.saves, saves);
  // The refused request is left in place rather than cleared.
  EXPECT_TRUE(*store_.get_signal("i1", SignalKind::Pause));
}

TEST_F(DefaultOperationsTest, CheckAndPauseAppliesTheRequest) {
  ASSERT_TRUE(store_.save_snapshot(snapshot_at_task("i1", "t1", clock_)));
  ASSERT_TRUE(store_.store_signal("i1", SignalKind::Pause, request_by("cy", clock_)));
  EXPECT_EQ(default_check_and_pause(store_, clock_, "i1"), true);
  // request_by("cy") yields a request whose reason the test expects as "because cy". The Paused
  // state records both that reason and the requester.
  EXPECT_EQ((*store_.load_snapshot("i1")).state.pause_details(),
            std::pair(std::optional<std::string>("because cy"), std::optional<std::string>("cy")));
  EXPECT_FALSE(*store_.get_signal("i1", SignalKind::Pause));
}

TEST_F(DefaultOperationsTest, Unpause) {
  ASSERT_TRUE(store_.save_snapshot(snapshot_at_task("i1", "t1", clock_)));
  const int saves = store_.saves;
  auto refused = default_unpause(store_, clock_, "i1");
  ASSERT_FALSE(refused);
  // An InProgress run is refused through cannot_pause with the not_paused text, the same message
  // errors_test checks.
  EXPECT_EQ(refused.error().display(),
            "Cannot pause workflow in state: Workflow is not paused (current state: "
            "\"InProgress\")");
  EXPECT_EQ(store_.saves, saves);

  // An unknown instance fails with not_found before anything could be saved.
  auto missing = default_unpause(store_, clock_, "ghost");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Snapshot not found: ghost");

  ASSERT_TRUE(store_.save_snapshot(snapshot_in_state("i2", "Paused", clock_)));
  auto unpaused = default_unpause(store_, clock_, "i2");
  ASSERT_TRUE(unpaused);
  EXPECT_TRUE(unpaused->state.is<WorkflowSnapshotState::InProgress>());
  // The snapshot returned by unpause is exactly the one that was stored.
  EXPECT_EQ(*store_.load_snapshot("i2"), *unpaused);
}

}  // namespace
}  // namespace velmor::persistence
