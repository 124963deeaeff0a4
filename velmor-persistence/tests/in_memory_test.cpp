// InMemoryBackend: snapshots, pause and cancel requests, events, poisoning.
#include "velmor/persistence/in_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include "in_memory_internal.h"
#include "store_fixtures.h"

namespace velmor::persistence {
namespace {

using core::ExecutionPosition;
using core::SignalKind;
using core::WorkflowSnapshotState;
using testing::bytes;
using testing::request_by;
using testing::snapshot_at_task;
using testing::snapshot_in_state;

// Each test gets a fresh store on a ManualClock, so stored times move only when a test advances
// the clock.
class InMemoryStoreTest : public ::testing::Test {
 protected:
  core::ManualClock clock_;
  InMemoryBackend store_{clock_};

  void save(const core::WorkflowSnapshot& s) { ASSERT_TRUE(store_.save_snapshot(s)); }
  // A missing snapshot is a non-fatal failure; returning a default snapshot lets the test reach
  // its remaining checks.
  core::WorkflowSnapshot load(std::string_view id) {
    auto s = store_.load_snapshot(id);
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : core::WorkflowSnapshot{};
  }
};

// Changing the saved object afterwards, or a loaded copy, must not reach the store: the stored run
// stays in progress after both changes.
TEST_F(InMemoryStoreTest, SnapshotsAreCopiedInAndOut) {
  auto s = snapshot_at_task("i1", "t1", clock_);
  save(s);
  s.mark_failed("changed after saving", clock_);
  auto loaded = load("i1");
  loaded.mark_completed(bytes("1"), clock_);
  EXPECT_TRUE(load("i1").state.is<WorkflowSnapshotState::InProgress>());

  auto missing = store_.load_snapshot("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Snapshot not found: nope");
}

// On an in-progress run the result is added; on a completed run the call still succeeds but the
// stored snapshot stays exactly as saved; an unknown id is an error.
TEST_F(InMemoryStoreTest, SaveTaskResultAppliesOnlyToInProgress) {
  save(snapshot_at_task("i1", "t1", clock_));
  ASSERT_TRUE(store_.save_task_result("i1", "branch-a", bytes("7")));
  EXPECT_EQ(load("i1").get_task_result_bytes("branch-a"), bytes("7"));

  auto done = snapshot_in_state("i2", "Completed", clock_);
  save(done);
  ASSERT_TRUE(store_.save_task_result("i2", "late", bytes("8")));
  EXPECT_EQ(load("i2"), done);

  auto missing = store_.save_task_result("i3", "t", bytes("9"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Snapshot not found: i3");
}

// Table of what store_signal does per state: a pause is stored only for a running workflow,
// accepted without storing for one already paused, and refused once ended; a cancel is stored for
// running or paused runs, accepted without storing when already cancelled, and refused for
// completed or failed runs.
TEST_F(InMemoryStoreTest, StoreSignalGate) {
  struct Case {
    const char* state;
    SignalKind kind;
    const char* error;  // nullptr: accepted
    bool stored;
  };
  const Case cases[] = {
      {"InProgress", SignalKind::Pause, nullptr, true},
      {"InProgress", SignalKind::Cancel, nullptr, true},
      {"Paused", SignalKind::Pause, nullptr, false},
      {"Paused", SignalKind::Cancel, nullptr, true},
      {"Cancelled", SignalKind::Pause, "Cannot pause workflow in state: Cancelled", false},
      {"Cancelled", SignalKind::Cancel, nullptr, false},
      {"Completed", SignalKind::Pause, "Cannot pause workflow in state: Completed", false},
      {"Completed", SignalKind::Cancel, "Cannot cancel workflow in state: Completed", false},
      {"Failed", SignalKind::Pause, "Cannot pause workflow in state: Failed", false},
      {"Failed", SignalKind::Cancel, "Cannot cancel workflow in state: Failed", false},
      {"missing", SignalKind::Pause, "Snapshot not found: id-missing", false},
      {"missing", SignalKind::Cancel, "Snapshot not found: id-missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.kind == SignalKind::Pause ? " pause" : " cancel"));
    // Ids are "id-" plus the state name; the "missing" case never saves, so "id-missing" has no
    // snapshot.
    const std::string id = std::string("id-") + c.state;
    if (std::string_view(c.state) != "missing") save(snapshot_in_state(id, c.state, clock_));
    auto request = request_by("carol", clock_);
    auto result = store_.store_signal(id, c.kind, request);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), c.error);
    } else {
      EXPECT_TRUE(result);
    }
    // Read back even after a refusal, to show a refused or redundant request leaves nothing
    // stored.
    auto stored = store_.get_signal(id, c.kind);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->has_value(), c.stored);
    if (c.stored) {
      EXPECT_EQ(**stored, request);
    }
  }
}

// A second pause request replaces the first; the instance's entry holds both kinds and goes only
// once both are cleared, and clearing an absent request still succeeds.
TEST_F(InMemoryStoreTest, NewRequestReplacesOldAndClearingRemovesTheEntry) {
  save(snapshot_at_task("i1", "t1", clock_));
  ASSERT_TRUE(store_.store_signal("i1", SignalKind::Pause, request_by("a", clock_)));
  ASSERT_TRUE(store_.store_signal("i1", SignalKind::Pause, request_by("b", clock_)));
  ASSERT_TRUE(store_.store_signal("i1", SignalKind::Cancel, request_by("c", clock_)));
  EXPECT_EQ((*store_.get_signal("i1", SignalKind::Pause))->requested_by, "b");

  ASSERT_TRUE(store_.clear_signal("i1", SignalKind::Pause));
  // Only the pause is cleared, so the pending cancel keeps the entry alive.
  EXPECT_TRUE(InMemoryBackendTestAccess::has_request_entry(store_, "i1"));
  ASSERT_TRUE(store_.clear_signal("i1", SignalKind::Cancel));
  EXPECT_FALSE(InMemoryBackendTestAccess::has_request_entry(store_, "i1"));
  EXPECT_TRUE(store_.clear_signal("i1", SignalKind::Cancel));
  EXPECT_FALSE(*store_.get_signal("i1", SignalKind::Cancel));
}

TEST_F(InMemoryStoreTest, StoreSignalHoldsTheStateUntilTheRequestIsStored) {
  // A run must not end between the gate's look at its state and the insert of
  // the request. Hold the request map so that store_signal stops right before
  // its insert: the snapshot lock must stay held all the while, which keeps
  // every state change out.
  save(snapshot_at_task("i1", "t1", clock_));
  // held tells the main thread the holder owns the request map's write lock; release lets the
  // holder give it up.
  std::binary_semaphore held{0}, release{0};
  std::thread holder([&] {
    InMemoryBackendTestAccess::with_signals_write(store_, [&] {
      held.release();
      release.acquire();
    });
  });
  // The signaller starts only once the request map is held, so store_signal is sure to block on
  // its insert.
  held.acquire();
  std::atomic<bool> stored{false};
  std::thread signaller([&] {
    EXPECT_TRUE(store_.store_signal("i1", SignalKind::Cancel, request_by("dave", clock_)));
    stored = true;
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls until store_signal has taken the snapshot lock, with a 10-second cap against a hang.
  while (!InMemoryBackendTestAccess::snapshots_busy(store_) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  // The extra 50 ms gives a wrong implementation time to drop the snapshot lock or finish; both
  // checks must still hold afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(InMemoryBackendTestAccess::snapshots_busy(store_));
  EXPECT_FALSE(stored);
  // Freeing the request map lets store_signal insert and return, so stored is true after the
  // joins.
  release.release();
  holder.join();
  signaller.join();
  EXPECT_TRUE(stored);
}

TEST_F(InMemoryStoreTest, CheckAndCancelAppliesAPendingRequestOnce) {
  save(snapshot_at_task("i1", "t1", clock_));
  // With no request pending the call returns false and changes nothing.
  EXPECT_EQ(store_.check_and_cancel("i1", "t1"), false);  // nothing pending

  ASSERT_TRUE(store_.store_signal("i1", SignalKind::Cancel, request_by("erin", clock_)));
  EXPECT_EQ(store_.check_and_cancel("i1", "t1"), true);
  const auto stored = load("i1");
  auto cancelled = stored.state.get_if<WorkflowSnapshotState::Cancelled>();
  ASSERT_NE(cancelled, nullptr);
  // Reason and cancelled_by come from the stored request's details; interrupted_at_task is the
  // task passed to check_and_cancel.
  EXPECT_EQ(cancelled->reason, "because erin");
  EXPECT_EQ(cancelled->cancelled_by, "erin");
  EXPECT_EQ(cancelled->interrupted_at_task, "t1");
  EXPECT_FALSE(*store_.get_signal("i1", SignalKind::Cancel));
  // The cancel was the only request, so applying it also removes the instance's entry.
  EXPECT_FALSE(InMemoryBackendTestAccess::has_request_entry(store_, "i1"));
  // A second call finds no request, since the first one consumed it.
  EXPECT_EQ(store_.check_and_cancel("i1", std::nullopt), false);
}

// Only the pause request is applied and removed; the paused state keeps the position the run was
// at.
TEST_F(InMemoryStoreTest, CheckAndPausePausesWithTheRequestersDetails) {
  save(snapshot_at_task("i1", "t1", clock_));
  ASSERT_TRUE(store_.store_signal("i1", SignalKind::Pause, request_by("fay", clock_)));
  ASSERT_TRUE(store_.store_signal("i1", SignalKind::Cancel, request_by("gus", clock_)));
  EXPECT_EQ(store_.check_and_pause("i1"), true);
  const auto stored = load("i1");
  auto paused = stored.state.get_if<WorkflowSnapshotState::Paused>();
  ASSERT_NE(paused, nullptr);
  EXPECT_EQ(paused->reason, "because fay");
  EXPECT_EQ(paused->paused_by, "fay");
  EXPECT_EQ(paused->position, ExecutionPosition(ExecutionPosition::AtTask{"t1"}));
  EXPECT_FALSE(*store_.get_signal("i1", SignalKind::Pause));
  EXPECT_TRUE(*store_.get_signal("i1", SignalKind::Cancel));  // the other kind stays
}

// A cancel for a paused run is stored but not applied while the run stays paused; after unpause
// the same request cancels it.
TEST_F(InMemoryStoreTest, ACancelForAPausedRunWaitsForTheUnpause) {
  save(snapshot_in_state("i1", "Paused", clock_));
  ASSERT_TRUE(store_.store_signal("i1", SignalKind::Cancel, request_by("hal", clock_)));
  EXPECT_EQ(store_.check_and_cancel("i1", std::nullopt), false);
  EXPECT_TRUE(*store_.get_signal("i1", SignalKind::Cancel));

  auto unpaused = store_.unpause("i1");
  ASSERT_TRUE(unpaused);
  EXPECT_TRUE(unpaused->state.is<WorkflowSnapshotState::InProgress>());
  EXPECT_EQ(store_.check_and_cancel("i1", std::nullopt), true);
  auto state = load("i1").state;
  ASSERT_TRUE(state.is<WorkflowSnapshotState::Cancelled>());
  EXPECT_EQ(state.get_if<WorkflowSnapshotState::Cancelled>()->cancelled_by, "hal");
}

// The run ended after the request was stored: the check returns false, keeps the request and
// leaves the snapshot as saved.
TEST_F(InMemoryStoreTest, ChecksOnAnEndedRunKeepTheRequest) {
  save(snapshot_at_task("i1", "t1", clock_));
  ASSERT_TRUE(store_.store_signal("i1", SignalKind::Pause, request_by("ida", clock_)));
  auto done = snapshot_in_state("i1", "Completed", clock_);
  save(done);
  EXPECT_EQ(store_.check_and_pause("i1"), false);
  EXPECT_TRUE(*store_.get_signal("i1", SignalKind::Pause));
  EXPECT_EQ(load("i1"), done);
}

// A cancel ends the run, so a pause request left with it goes too.
TEST_F(InMemoryStoreTest, ApplyPendingRequestPrefersCancelAndKeepsWhatItDidNotApply) {
  struct Case {
    const char* state;
    bool pause, cancel;  // requests stored beforehand
    AppliedRequest expected;
    const char* state_after;
    bool pause_left, cancel_left;
  };
  // With both kinds pending on a running workflow, the cancel wins and both are cleared; a paused
  // run keeps its cancel, and an ended run keeps both untouched.
  const Case cases[] = {
      {"InProgress", false, false, AppliedRequest::None, "InProgress", false, false},
      {"InProgress", true, false, AppliedRequest::Paused, "Paused", false, false},
      {"InProgress", false, true, AppliedRequest::Cancelled, "Cancelled", false, false},
      {"InProgress", true, true, AppliedRequest::Cancelled, "Cancelled", false, false},
      {"Paused", false, true, AppliedRequest::None, "Paused", false, true},
      {"Completed", true, true, AppliedRequest::None, "Completed", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.pause ? " pause" : "") + (c.cancel ? " cancel" : ""));
    // A fresh store per case, so requests from earlier cases do not carry over.
    InMemoryBackend store(clock_);
    // Requests are stored while the run is in progress, then the state is set.
    ASSERT_TRUE(store.save_snapshot(snapshot_at_task("i1", "t1", clock_)));
    if (c.pause) {
      ASSERT_TRUE(store.store_signal("i1", SignalKind::Pause, request_by("p", clock_)));
    }
    if (c.cancel) {
      ASSERT_TRUE(store.store_signal("i1", SignalKind::Cancel, request_by("c", clock_)));
    }
    ASSERT_TRUE(store.save_snapshot(snapshot_in_state("i1", c.state, clock_)));

    EXPECT_EQ(store.apply_pending_request("i1", "t1"), c.expected);
    auto after = *store.load_snapshot("i1");
    EXPECT_EQ(after.state.state_text(), c.state_after);
    if (auto* cancelled = after.state.get_if<WorkflowSnapshotState::Cancelled>()) {
      EXPECT_EQ(cancelled->cancelled_by, "c");
      EXPECT_EQ(cancelled->interrupted_at_task, "t1");
    }
    EXPECT_EQ(store.get_signal("i1", SignalKind::Pause)->has_value(), c.pause_left);
    EXPECT_EQ(store.get_signal("i1", SignalKind::Cancel)->has_value(), c.cancel_left);
  }
  // An unknown instance gives None, not an error.
  EXPECT_EQ(store_.apply_pending_request("ghost", std::nullopt), AppliedRequest::None);
}

// For a running, completed or cancelled run, unpause fails with a message naming the current state
// and leaves the snapshot exactly as saved.
TEST_F(InMemoryStoreTest, UnpauseRefusalsChangeNothing) {
  for (const char* state : {"InProgress", "Completed", "Cancelled"}) {
    auto s = snapshot_in_state(std::string("i-") + state, state, clock_);
    save(s);
    auto result = store_.unpause(s.instance_id);
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error().display(),
        std::string("Cannot pause workflow in state: Workflow is not paused (current state: \"") +
            state + "\")");
    EXPECT_EQ(load(s.instance_id), s);
  }
  auto missing = store_.unpause("ghost");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Snapshot not found: ghost");
}

// The position and last completed task held from before the pause come back, and the returned
// snapshot equals what is now stored.
TEST_F(InMemoryStoreTest, UnpauseRestoresThePositionAndReturnsTheStoredSnapshot) {
  auto s = snapshot_at_task("i1", "t2", clock_);
  s.mark_task_completed("t1", bytes("1"), clock_);
  s.update_position(ExecutionPosition::AtTask{"t2"}, clock_);
  s.mark_paused(core::PauseRequest::create("hold", "jo", clock_), clock_);
  save(s);
  clock_.advance(core::Duration::from_secs(5));
  auto unpaused = store_.unpause("i1");
  ASSERT_TRUE(unpaused);
  auto in_progress = unpaused->state.get_if<WorkflowSnapshotState::InProgress>();
  ASSERT_NE(in_progress, nullptr);
  EXPECT_EQ(in_progress->position, ExecutionPosition(ExecutionPosition::AtTask{"t2"}));
  EXPECT_EQ(in_progress->last_completed_task_id, "t1");
  EXPECT_EQ(load("i1"), *unpaused);
}

// Events queue per instance and name, oldest first, with no snapshot required.
TEST_F(InMemoryStoreTest, EventsComeOutOldestFirstPerInstanceAndName) {
  auto consume = [&](std::string_view id, std::string_view name) {
    auto r = store_.consume_event(id, name);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  };
  ASSERT_TRUE(store_.send_event("i1", "approve", bytes("1")));  // no snapshot needed
  ASSERT_TRUE(store_.send_event("i1", "reject", bytes("x")));
  ASSERT_TRUE(store_.send_event("i2", "approve", bytes("y")));
  ASSERT_TRUE(store_.send_event("i1", "approve", bytes("2")));

  EXPECT_EQ(consume("i1", "approve"), std::optional(bytes("1")));
  EXPECT_EQ(consume("i1", "approve"), std::optional(bytes("2")));
  // Draining a queue removes its entry instead of leaving an empty one behind.
  EXPECT_FALSE(InMemoryBackendTestAccess::has_event_queue(store_, "i1", "approve"));
  EXPECT_EQ(consume("i1", "approve"), std::optional<core::Bytes>());
  // A pair that never had events yields an empty optional, not an error.
  EXPECT_EQ(consume("never", "used"), std::optional<core::Bytes>());
  EXPECT_EQ(consume("i1", "reject"), std::optional(bytes("x")));
  EXPECT_EQ(consume("i2", "approve"), std::optional(bytes("y")));
}

// Peeking returns the oldest event without removing it; repeated peeks give the same token, and
// each queued event gets a token of its own, distinct across instances.
TEST_F(InMemoryStoreTest, PeekingLeavesTheOldestEventQueuedUnderATokenOfItsOwn) {
  EXPECT_EQ(*store_.peek_event("i1", "approve"), std::nullopt);
  ASSERT_TRUE(store_.send_event("i1", "approve", bytes("1")));
  ASSERT_TRUE(store_.send_event("i2", "approve", bytes("y")));
  ASSERT_TRUE(store_.send_event("i1", "approve", bytes("2")));

  auto first = *store_.peek_event("i1", "approve");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, bytes("1"));
  EXPECT_NE(first->token, 0u);
  auto again = *store_.peek_event("i1", "approve");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->token, first->token);  // still the same event, still queued

  EXPECT_EQ(*store_.consume_event("i1", "approve"), std::optional(bytes("1")));
  auto second = *store_.peek_event("i1", "approve");
  auto other = *store_.peek_event("i2", "approve");
  ASSERT_TRUE(second && other);
  EXPECT_EQ(second->payload, bytes("2"));
  EXPECT_NE(second->token, first->token);
  EXPECT_NE(other->token, first->token);
  EXPECT_NE(other->token, second->token);
}

// An empty payload still counts as an event: consume returns an engaged optional holding empty
// bytes, not nullopt.
TEST_F(InMemoryStoreTest, AnEmptyPayloadIsAnEvent) {
  ASSERT_TRUE(store_.send_event("i1", "ping", core::Bytes{}));
  EXPECT_EQ(*store_.consume_event("i1", "ping"), std::optional(core::Bytes{}));
}

// Poisoning: a writer that fails inside its section poisons that map's lock
// for good; operations needing the lock fail, the other maps work on.
constexpr const char* kPoisoned =
    "Backend error: Lock error: poisoned lock: another task failed inside";

// For each map in turn: poison it twice, then every operation must fail with kPoisoned if it uses
// that map and succeed otherwise; store_signal needs both the snapshot and request maps, and
// find_available_tasks is expected to fail whichever map is poisoned.
TEST_F(InMemoryStoreTest, APoisonedMapFailsEveryOperationThatNeedsIt) {
  using Map = InMemoryBackendTestAccess::Map;
  struct Case {
    Map map;
    const char* name;
  };
  for (const auto& c : {Case{Map::Snapshots, "snapshots"}, Case{Map::Claims, "claims"},
                        Case{Map::Signals, "signals"}, Case{Map::Events, "events"}}) {
    SCOPED_TRACE(c.name);
    InMemoryBackend store(clock_);
    ASSERT_TRUE(store.save_snapshot(snapshot_at_task("i1", "t1", clock_)));
    InMemoryBackendTestAccess::panic_inside_write(store, c.map);
    InMemoryBackendTestAccess::panic_inside_write(store, c.map);  // stays poisoned

    // needs_map true means the call must fail with the poisoned-lock message; false means it must
    // succeed.
    auto expect = [&](auto result, bool needs_map) {
      if (needs_map) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), kPoisoned);
      } else {
        EXPECT_TRUE(result) << result.error().display();
      }
    };
    const bool snapshots = c.map == Map::Snapshots, claims = c.map == Map::Claims,
               signals = c.map == Map::Signals, events = c.map == Map::Events;
    expect(store.load_snapshot("i1"), snapshots);
    expect(store.save_snapshot(snapshot_at_task("i2", "t1", clock_)), snapshots);
    expect(store.save_task_result("i1", "t0", bytes("0")), snapshots);
    expect(store.store_signal("i1", SignalKind::Pause, request_by("k", clock_)),
           snapshots || signals);
    expect(store.get_signal("i1", SignalKind::Pause), signals);
    expect(store.clear_signal("i1", SignalKind::Pause), signals);
    expect(store.send_event("i1", "s", bytes("1")), events);
    expect(store.consume_event("i1", "s"), events);
    expect(store.peek_event("i1", "s"), events);
    expect(store.check_and_cancel("i1", std::nullopt), signals);
    expect(store.apply_pending_request("i1", std::nullopt), signals);
    // A sound snapshot map refuses to unpause a running workflow.
    EXPECT_EQ(store.unpause("i1").error().kind,
              snapshots ? BackendError::Kind::Backend : BackendError::Kind::CannotPause);
    // With the claim map poisoned only claim_task fails; here it is called with no claim duration.
    expect(store.claim_task("i1", "t1", "w", std::nullopt), claims);
    expect(store.find_available_tasks("w", 1, {}), true);
  }
}

// A clock that fails when the store reads it: a panic while a snapshot is
// being changed under the write lock, the way a date-time overflow would.
class FailingClock final : public core::Clock {
 public:
  // Panics while fail is set; otherwise returns one fixed instant, so snapshots saved with this
  // clock do not depend on real time.
  core::DateTime now() const override {
    if (fail) core::panic("date-time out of range");
    return testing::at_unix(1'700'000'000);
  }
  void sleep_until(core::DateTime) const override {}
  // Clear during the first save, so setup uses a working clock and only the later call sees the
  // panic.
  std::atomic<bool> fail{false};
};

TEST(InMemoryPoisoning, APanicInsideASnapshotChangePoisonsTheSnapshots) {
  FailingClock clock;
  InMemoryBackend store(clock);
  ASSERT_TRUE(store.save_snapshot(snapshot_at_task("i1", "t1", clock)));
  // The panic escapes save_task_result as core::Panic; turning fail off afterwards does not help,
  // as the snapshot map stays poisoned.
  clock.fail = true;
  EXPECT_THROW((void)store.save_task_result("i1", "t1", bytes("1")), core::Panic);
  clock.fail = false;

  auto loaded = store.load_snapshot("i1");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), kPoisoned);
  // The task search uses the snapshot map too, so it fails; send_event uses only the event map and
  // still works.
  auto search = store.find_available_tasks("w", 1, {});
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().display(), kPoisoned);
  EXPECT_TRUE(store.send_event("i1", "s", bytes("1")));  // other maps are sound
}

}  // namespace
}  // namespace velmor::persistence
