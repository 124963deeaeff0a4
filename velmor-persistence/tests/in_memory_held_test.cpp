// InMemoryBackend: held saves, which checkpoint a run and move its runner's
// claim along with it in one step.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "in_memory_internal.h"
#include "store_fixtures.h"
#include "velmor/persistence/in_memory.h"

namespace velmor::persistence {
namespace {

using core::Duration;
using core::ExecutionPosition;
using core::TaskClaim;
using core::WorkflowSnapshot;
using testing::at_unix;
using testing::bytes;
using testing::snapshot_at;
using testing::snapshot_at_task;
using Access = InMemoryBackendTestAccess;

constexpr std::int64_t S = 1'700'000'000;

class InMemoryHeldSaveTest : public ::testing::Test {
 protected:
  core::ManualClock clock_{at_unix(S, 500'000'000)};

  static std::optional<std::string> holder(InMemoryBackend& store, std::string_view node) {
    auto claim = Access::claim_of(store, "i1", node);
    return claim ? std::optional(claim->worker_id) : std::nullopt;
  }
};

TEST_F(InMemoryHeldSaveTest, TheHoldMovesWithTheRun) {
  // The runner "r" holds node "a" (unless the case says otherwise); the save
  // happens at S + 11 and takes a next node for 30 s.
  enum class Hold { Mine, Lapsed, TakenOver, Missing, Others, SameIdAgain };
  enum class There { Free, LiveOther, ExpiredOther, LiveMine };
  const auto now = at_unix(S);
  struct Case {
    const char* name;
    Hold hold;
    std::optional<ExecutionPosition> saved_at;  // nothing: the run completed
    There there;
    HoldAfterSave expected;
    const char* holder_of_a;     // after the save; nullptr: no claim
    const char* holder_of_next;  // likewise
  };
  const Case cases[] = {
      {"same node", Hold::Mine, ExecutionPosition::AtTask{"a"}, There::Free, HoldAfterSave::Kept,
       "r", nullptr},
      {"to a task", Hold::Mine, ExecutionPosition::AtTask{"b"}, There::Free,
       HoldAfterSave::HandedOver, nullptr, "r"},
      {"to a delay", Hold::Mine, ExecutionPosition::AtDelay{"b", now, now, std::nullopt},
       There::Free, HoldAfterSave::HandedOver, nullptr, "r"},
      {"to a signal wait", Hold::Mine,
       ExecutionPosition::AtSignal{"b", "go", std::nullopt, std::nullopt}, There::Free,
       HoldAfterSave::HandedOver, nullptr, "r"},
      {"to a fork", Hold::Mine, ExecutionPosition::AtFork{"b", {}, now}, There::Free,
       HoldAfterSave::HandedOver, nullptr, "r"},
      {"to a join", Hold::Mine, ExecutionPosition::AtJoin{"b", {}}, There::Free,
       HoldAfterSave::HandedOver, nullptr, "r"},
      {"lapsed hold that no one took over", Hold::Lapsed, ExecutionPosition::AtTask{"b"},
       There::Free, HoldAfterSave::HandedOver, nullptr, "r"},
      {"expired claim on the next node", Hold::Mine, ExecutionPosition::AtTask{"b"},
       There::ExpiredOther, HoldAfterSave::HandedOver, nullptr, "r"},
      {"live claim of another on the next node", Hold::Mine, ExecutionPosition::AtTask{"b"},
       There::LiveOther, HoldAfterSave::Surrendered, nullptr, "other"},
      {"live leftover claim of the runner's own", Hold::Mine, ExecutionPosition::AtTask{"b"},
       There::LiveMine, HoldAfterSave::Surrendered, nullptr, "r"},
      {"run completed", Hold::Mine, std::nullopt, There::Free, HoldAfterSave::Released, nullptr,
       nullptr},
      {"no claim", Hold::Missing, ExecutionPosition::AtTask{"b"}, There::Free,
       HoldAfterSave::Lost, nullptr, nullptr},
      {"claim of another", Hold::Others, ExecutionPosition::AtTask{"b"}, There::Free,
       HoldAfterSave::Lost, "other", nullptr},
      {"lapsed and taken over", Hold::TakenOver, ExecutionPosition::AtTask{"b"}, There::Free,
       HoldAfterSave::Lost, "other", nullptr},
      // Another process using the same holder id took the lapsed claim: the
      // id matches, the claim is not the one this runner took.
      {"lapsed and taken under the same id", Hold::SameIdAgain, ExecutionPosition::AtTask{"b"},
       There::Free, HoldAfterSave::Lost, "r", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.set(at_unix(S, 500'000'000));
    InMemoryBackend store(clock_);
    const auto before = snapshot_at_task("i1", "a", clock_);
    ASSERT_TRUE(store.save_snapshot(before));
    const Duration short_ttl = Duration::from_secs(10), long_ttl = Duration::from_secs(60);
    std::uint64_t token = 1;  // what a runner holding nothing would name
    switch (c.hold) {
      case Hold::Mine:
        token = (*store.claim_task("i1", "a", "r", long_ttl))->token;
        break;
      case Hold::Lapsed:
      case Hold::TakenOver:
      case Hold::SameIdAgain:
        token = (*store.claim_task("i1", "a", "r", short_ttl))->token;
        break;
      case Hold::Others:
        ASSERT_TRUE(*store.claim_task("i1", "a", "other", long_ttl));
        break;
      case Hold::Missing:
        break;
    }
    const char* there_holder = c.there == There::LiveMine ? "r" : "other";
    if (c.there != There::Free) {
      ASSERT_TRUE(*store.claim_task("i1", "b", there_holder,
                                    c.there == There::ExpiredOther ? short_ttl : long_ttl));
    }
    const auto claim_of_b = Access::claim_of(store, "i1", "b");

    clock_.set(at_unix(S + 11));
    if (c.hold == Hold::TakenOver || c.hold == Hold::SameIdAgain) {
      ASSERT_TRUE(*store.claim_task("i1", "a", c.hold == Hold::TakenOver ? "other" : "r", long_ttl));
    }
    auto saved = before;
    if (c.saved_at) {
      saved.update_position(*c.saved_at, clock_);
    } else {
      saved.mark_completed(bytes("\"done\""), clock_);
    }
    auto result =
        store.save_held(saved, RunHold{"r", "a", token, Duration::from_secs(30)}, std::nullopt);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, c.expected);

    EXPECT_EQ(*store.load_snapshot("i1"), c.expected == HoldAfterSave::Lost ? before : saved);
    EXPECT_EQ(holder(store, "a"), c.holder_of_a ? std::optional<std::string>(c.holder_of_a)
                                                : std::nullopt);
    EXPECT_EQ(holder(store, "b"), c.holder_of_next
                                      ? std::optional<std::string>(c.holder_of_next)
                                      : std::nullopt);
    if (c.expected == HoldAfterSave::HandedOver) {
      // A claim of its own, with a token never handed out before.
      const auto claim = Access::claim_of(store, "i1", "b");
      ASSERT_TRUE(claim);
      EXPECT_EQ(claim->token, result->token);
      EXPECT_GT(result->token, token);
      EXPECT_EQ(*claim, (TaskClaim{"i1", "b", "r", S + 11, S + 41, result->token}));
    } else if (c.expected == HoldAfterSave::Kept) {
      // Kept with a fresh expiry: the store's now plus the lifetime.
      EXPECT_EQ(result->token, token);
      EXPECT_EQ(Access::claim_of(store, "i1", "a")->expires_at, S + 41);
    } else if (c.expected == HoldAfterSave::Surrendered) {
      EXPECT_EQ(Access::claim_of(store, "i1", "b"), claim_of_b);  // left as it was
    }
  }
}

TEST_F(InMemoryHeldSaveTest, ARunSavedAtItsFirstNodeCanBeStoredAnew) {
  // The runner may hold a node before the run's first save.
  InMemoryBackend store(clock_);
  const auto token = (*store.claim_task("i1", "a", "r", std::nullopt))->token;
  const auto fresh = snapshot_at_task("i1", "a", clock_);
  EXPECT_EQ(store.save_held(fresh, RunHold{"r", "a", token, std::nullopt}, std::nullopt),
            HoldAfterSave::Kept);
  EXPECT_EQ(*store.load_snapshot("i1"), fresh);
  // A run with no position stands at no node: the hold is let go.
  const auto unpositioned = snapshot_at("i1", ExecutionPosition::NotStarted{}, clock_);
  EXPECT_EQ(store.save_held(unpositioned, RunHold{"r", "a", token, std::nullopt}, std::nullopt),
            HoldAfterSave::Released);
  EXPECT_EQ(Access::claim_of(store, "i1", "a"), std::nullopt);
}

TEST_F(InMemoryHeldSaveTest, AConsumedEventIsTakenWithTheSaveOrNothingIsWritten) {
  InMemoryBackend store(clock_);
  const auto waiting = snapshot_at("i1", ExecutionPosition::AtSignal{"s", "go", {}, "b"}, clock_);
  ASSERT_TRUE(store.save_snapshot(waiting));
  const auto token = (*store.claim_task("i1", "s", "r", Duration::from_secs(60)))->token;
  const RunHold hold{"r", "s", token, std::nullopt};
  ASSERT_TRUE(store.send_event("i1", "go", bytes("1")));
  ASSERT_TRUE(store.send_event("i1", "go", bytes("2")));
  ASSERT_TRUE(store.send_event("i2", "go", bytes("x")));
  const std::uint64_t first = (*store.peek_event("i1", "go"))->token;
  const std::uint64_t of_other_instance = (*store.peek_event("i2", "go"))->token;
  auto settled = waiting;
  settled.mark_task_completed("s", bytes("1"), clock_);
  settled.update_position(ExecutionPosition::AtTask{"b"}, clock_);

  // Lost: nothing is written and the event stays queued.
  EXPECT_EQ(store.save_held(settled, RunHold{"x", "s", token, std::nullopt}, first),
            HoldAfterSave::Lost);
  EXPECT_EQ((*store.peek_event("i1", "go"))->token, first);

  // An event of another instance is not this run's to take.
  auto foreign = store.save_held(settled, hold, of_other_instance);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(),
            "Backend error: event " + std::to_string(of_other_instance) +
                " of instance \"i1\" is no longer queued");
  EXPECT_EQ(*store.consume_event("i2", "go"), std::optional(bytes("x")));

  // Someone else took the event: the save is refused as a whole.
  EXPECT_EQ(*store.consume_event("i1", "go"), std::optional(bytes("1")));
  auto gone = store.save_held(settled, hold, first);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, BackendError::Kind::Backend);
  EXPECT_EQ(gone.error().display(), "Backend error: event " + std::to_string(first) +
                                       " of instance \"i1\" is no longer queued");
  EXPECT_EQ(*store.load_snapshot("i1"), waiting);
  EXPECT_EQ(holder(store, "s"), "r");
  EXPECT_EQ(holder(store, "b"), std::nullopt);

  // The next event, taken with the save that records it.
  const std::uint64_t second = (*store.peek_event("i1", "go"))->token;
  settled.mark_task_completed("s", bytes("2"), clock_);
  EXPECT_EQ(store.save_held(settled, hold, second), HoldAfterSave::HandedOver);
  EXPECT_EQ(*store.load_snapshot("i1"), settled);
  EXPECT_EQ(*store.peek_event("i1", "go"), std::nullopt);
  EXPECT_FALSE(Access::has_event_queue(store, "i1", "go"));
}

TEST_F(InMemoryHeldSaveTest, AnEventIsFoundByItsTokenBehindOthers) {
  InMemoryBackend store(clock_);
  ASSERT_TRUE(store.save_snapshot(snapshot_at_task("i1", "a", clock_)));
  const auto held = (*store.claim_task("i1", "a", "r", std::nullopt))->token;
  ASSERT_TRUE(store.send_event("i1", "other", bytes("o")));
  ASSERT_TRUE(store.send_event("i1", "go", bytes("1")));
  const std::uint64_t token = (*store.peek_event("i1", "go"))->token;
  ASSERT_TRUE(store.send_event("i1", "go", bytes("2")));
  EXPECT_EQ(store.save_held(snapshot_at_task("i1", "a", clock_),
                            RunHold{"r", "a", held, std::nullopt}, token),
            HoldAfterSave::Kept);
  EXPECT_EQ(*store.consume_event("i1", "go"), std::optional(bytes("2")));
  EXPECT_EQ(*store.consume_event("i1", "other"), std::optional(bytes("o")));
}

// Every fenced operation passes for the claim a runner took and for no
// other: not once the claim was taken over, not for the same holder id's
// later claim (another process using the id), not for a missing one.
TEST_F(InMemoryHeldSaveTest, FencedOperationsPassOnlyForTheClaimTaken) {
  enum class After { Nothing, TakenOver, SameIdAgain, Released };
  const struct {
    const char* name;
    After after;
    bool passes;
  } cases[] = {
      {"the claim taken", After::Nothing, true},
      {"taken over by another", After::TakenOver, false},
      {"claimed again under the same id", After::SameIdAgain, false},
      {"released", After::Released, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.set(at_unix(S));
    InMemoryBackend store(clock_);
    ASSERT_TRUE(store.save_snapshot(snapshot_at_task("i1", "a", clock_)));
    const auto mine = **store.claim_task("i1", "a", "r", Duration::from_secs(10));
    const HeldClaim held{"i1", "a", "r", mine.token};
    clock_.set(at_unix(S + 20));  // lapsed, but still the runner's until taken
    switch (c.after) {
      case After::Nothing:
        break;
      case After::TakenOver:
        ASSERT_TRUE(*store.claim_task("i1", "a", "w", std::nullopt));
        break;
      case After::SameIdAgain:
        ASSERT_TRUE(*store.claim_task("i1", "a", "r", std::nullopt));
        break;
      case After::Released:
        ASSERT_TRUE(store.release_task_claim("i1", "a", "r"));
        break;
    }
    const auto stored_claim = Access::claim_of(store, "i1", "a");

    EXPECT_EQ(*store.save_branch_result(held, "x", bytes("1")), c.passes);
    EXPECT_EQ(store.load_snapshot("i1")->state.get_if<core::WorkflowSnapshotState::InProgress>()
                  ->completed_tasks.contains("x"),
              c.passes);
    EXPECT_EQ(*store.renew_claim(held, Duration::from_secs(30)), c.passes);
    if (c.passes) {
      // Renewed from the store's now, not from the stored expiry.
      EXPECT_EQ(Access::claim_of(store, "i1", "a")->expires_at, S + 50);
    } else {
      EXPECT_EQ(Access::claim_of(store, "i1", "a"), stored_claim);
    }
    EXPECT_EQ(*store.release_claim(held), c.passes);
    EXPECT_EQ(Access::claim_of(store, "i1", "a"), c.passes ? std::nullopt : stored_claim);
  }
}

// A claim whose holder is known to be gone is taken over only while it is
// still exactly that claim.
TEST_F(InMemoryHeldSaveTest, TakingOverAGoneHoldersClaim) {
  InMemoryBackend store(clock_);
  const auto gone = **store.claim_task("i1", "a", "dead", Duration::from_secs(30));
  EXPECT_EQ(*store.live_claim("i1", "a"), gone);
  EXPECT_EQ(*store.live_claim("i1", "b"), std::nullopt);

  const auto taken = *store.take_over_claim(gone, "r", Duration::from_secs(60));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->worker_id, "r");
  EXPECT_GT(taken->token, gone.token);
  EXPECT_EQ(*store.live_claim("i1", "a"), taken);
  // The same gone claim again: it is no longer there to take.
  EXPECT_EQ(*store.take_over_claim(gone, "other", Duration::from_secs(60)), std::nullopt);
  EXPECT_EQ(holder(store, "a"), "r");
  clock_.advance(Duration::from_secs(61));
  EXPECT_EQ(*store.live_claim("i1", "a"), std::nullopt);  // expired
}

// A save that ends the run, or starts it afresh, takes the run's pending
// requests along; any other save leaves them for the guard check.
TEST_F(InMemoryHeldSaveTest, RequestsGoWithTheRunTheyWereMadeFor) {
  const core::SignalRequest request{"why", "me", at_unix(S)};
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryBackend store(clock_);
    auto snapshot = snapshot_at_task("i1", "a", clock_);
    ASSERT_TRUE(store.save_snapshot(snapshot));
    const auto token = (*store.claim_task("i1", "a", "r", std::nullopt))->token;
    ASSERT_TRUE(store.store_signal("i1", core::SignalKind::Pause, request));
    ASSERT_TRUE(store.store_signal("i1", core::SignalKind::Cancel, request));
    if (c.end == 1) snapshot.mark_completed(bytes("1"), clock_);
    if (c.end == 2) snapshot.mark_failed("boom", clock_);
    if (c.end == 3) snapshot.mark_cancelled(std::nullopt, std::nullopt, std::nullopt, clock_);
    auto saved = store.save_held(snapshot, RunHold{"r", "a", token, std::nullopt, c.starts_afresh},
                                 std::nullopt);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->request_pending, c.kept);
    EXPECT_EQ(store.get_signal("i1", core::SignalKind::Pause)->has_value(), c.kept);
    EXPECT_EQ(store.get_signal("i1", core::SignalKind::Cancel)->has_value(), c.kept);
  }
}

// A runner whose claim lapsed saves while another worker takes the claim
// over and reads the run. Either the save comes first (and the taker finds
// the run moved on) or the takeover does (and the save writes nothing): the
// run never has two runners that both believe they carry it on from "a".
TEST_F(InMemoryHeldSaveTest, ASaveRacingATakeoverOfItsLapsedClaim) {
  constexpr int kRounds = 2000;  // the window is narrow
  for (int round = 0; round < kRounds; ++round) {
    clock_.set(at_unix(S));
    InMemoryBackend store(clock_);
    const auto before = snapshot_at_task("i1", "a", clock_);
    ASSERT_TRUE(store.save_snapshot(before));
    const auto token = (*store.claim_task("i1", "a", "r", Duration::from_secs(1)))->token;
    clock_.set(at_unix(S + 2));
    auto moved = before;
    moved.update_position(ExecutionPosition::AtTask{"b"}, clock_);

    std::barrier start(2);
    BackendResult<HeldSave> saved = HeldSave{HoldAfterSave::Kept};
    BackendResult<std::optional<TaskClaim>> taken = std::nullopt;
    std::optional<WorkflowSnapshot> seen_by_taker;
    std::thread runner([&] {
      start.arrive_and_wait();
      saved =
          store.save_held(moved, RunHold{"r", "a", token, Duration::from_secs(1)}, std::nullopt);
    });
    std::thread taker([&] {
      start.arrive_and_wait();
      taken = store.claim_task("i1", "a", "taker", Duration::from_secs(60));
      if (taken && *taken) seen_by_taker = *store.load_snapshot("i1");
    });
    runner.join();
    taker.join();
    ASSERT_TRUE(saved && taken);
    ASSERT_TRUE(seen_by_taker);  // the lapsed claim or the released node: free either way
    if (*saved == HoldAfterSave::Lost) {
      EXPECT_EQ(*seen_by_taker, before);
      EXPECT_EQ(*store.load_snapshot("i1"), before);
      EXPECT_EQ(holder(store, "b"), std::nullopt);
    } else {
      EXPECT_EQ(*saved, HoldAfterSave::HandedOver);
      EXPECT_EQ(*seen_by_taker, moved) << "the save wrote over a run taken over";
      EXPECT_EQ(*store.load_snapshot("i1"), moved);
      EXPECT_EQ(holder(store, "b"), "r");
    }
    EXPECT_EQ(holder(store, "a"), "taker");
  }
}

// A runner hands its run on to node "b" while a competitor claims "b" and a
// worker searches: exactly one of the two holds "b", and the run is never
// offered, since it is held at every instant.
TEST_F(InMemoryHeldSaveTest, AHandOverRacingAClaimOnTheNextNodeAndASearch) {
  constexpr int kRounds = 500;
  for (int round = 0; round < kRounds; ++round) {
    InMemoryBackend store(clock_);
    const auto before = snapshot_at_task("i1", "a", clock_);
    ASSERT_TRUE(store.save_snapshot(before));
    const auto token = (*store.claim_task("i1", "a", "r", Duration::from_secs(60)))->token;
    auto moved = before;
    moved.update_position(ExecutionPosition::AtTask{"b"}, clock_);

    std::barrier start(3);
    BackendResult<HeldSave> saved = HeldSave{HoldAfterSave::Kept};
    BackendResult<std::optional<TaskClaim>> competed = std::nullopt;
    std::atomic<bool> offered{false};
    std::thread runner([&] {
      start.arrive_and_wait();
      saved =
          store.save_held(moved, RunHold{"r", "a", token, Duration::from_secs(60)}, std::nullopt);
    });
    std::thread competitor([&] {
      start.arrive_and_wait();
      competed = store.claim_task("i1", "b", "other", Duration::from_secs(60));
    });
    std::thread searcher([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 3; ++i) {
        auto found = store.find_available_tasks("w", 5, {});
        if (!found || !found->empty()) offered = true;
      }
    });
    runner.join();
    competitor.join();
    searcher.join();
    ASSERT_TRUE(saved && competed);
    EXPECT_NE(*saved == HoldAfterSave::HandedOver, competed->has_value());
    EXPECT_EQ(*saved == HoldAfterSave::HandedOver ? HoldAfterSave::HandedOver
                                                   : HoldAfterSave::Surrendered,
              *saved);
    EXPECT_EQ(holder(store, "b"), competed->has_value() ? "other" : "r");
    EXPECT_EQ(holder(store, "a"), std::nullopt);
    EXPECT_EQ(*store.load_snapshot("i1"), moved);
    EXPECT_FALSE(offered.load());
  }
}

}  // namespace
}  // namespace velmor::persistence
