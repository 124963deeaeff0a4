// HeldRun: taking a run over, the claim carried along with each save, a hold
// lost or surrendered, giving a run up between steps, the heartbeat that
// keeps the claim about one lifetime ahead, and events read in place.

#include "velmor/runtime/held_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "runtime_fixtures.h"
#include "velmor/core/holder.h"
#include "velmor/runtime/messages.h"
#include "worker_store.h"

namespace velmor::runtime {
namespace {

using core::ExecutionPosition;
using core::WorkflowSnapshot;
using core::WorkflowSnapshotState;
using persistence::BackendError;
using namespace testing;

const std::string kNotHeld = "Backend error: " + std::string(messages::kRunNotHeld);
const std::string kHeldByParent = "Backend error: " + std::string(messages::kRunHeldByParent);

// Run with both forms of the held save: the inner store's own, and the
// contract's steps one by one on the logging store.
class HeldRunTest : public ::testing::TestWithParam<bool> {
 protected:
  HeldRunTest() {
    store->held_in_steps = GetParam();
    stand_at("a");
  }

  std::unique_ptr<HeldRun> held_run(std::optional<core::Duration> ttl = secs(300)) {
    return std::make_unique<HeldRun>(keeper, RunHolder{"me", ttl});
  }
  // The stored run moved to `task` (every task before it done), as another
  // runner would leave it.
  void stand_at(const std::string& task, const std::string& id = "i1") {
    auto s = store->inner.load_snapshot(id);
    auto snapshot = s ? *s : WorkflowSnapshot::with_initial_input(id, "hash", bytes("in"), clock);
    for (char done = 'a'; std::string(1, done) < task; ++done) {
      snapshot.mark_task_completed(std::string(1, done), bytes("out"), clock);
    }
    snapshot.update_position(ExecutionPosition::AtTask{task}, clock);
    ASSERT_TRUE(store->inner.save_snapshot(snapshot));
  }
  WorkflowSnapshot stored(const std::string& id = "i1") { return *store->inner.load_snapshot(id); }
  WorkflowSnapshot moved_to(const std::string& task) {
    auto s = stored();
    s.mark_task_completed("a", bytes("out"), clock);
    s.update_position(ExecutionPosition::AtTask{task}, clock);
    return s;
  }
  // Whether a live claim keeps `node` from another runner (probed without
  // leaving a claim behind).
  bool held(const std::string& node, const std::string& id = "i1") {
    auto claim = store->inner.claim_task(id, node, "probe", secs(1));
    if (claim && *claim) {
      EXPECT_TRUE(store->inner.release_task_claim(id, node, "probe"));
    }
    return claim && !*claim;
  }
  void claim_for_other(const std::string& node) {
    auto claim = store->inner.claim_task("i1", node, "other", secs(300));
    ASSERT_TRUE(claim && *claim);
  }

  core::ManualClock clock{at_unix(1'700'000'000)};
  std::shared_ptr<WorkerStore> store = std::make_shared<WorkerStore>(clock);
  KeeperThreadsEnded threads_ended{store};
  ClaimKeeper keeper{store, clock, millis(1)};
};

INSTANTIATE_TEST_SUITE_P(BothSaveForms, HeldRunTest, ::testing::Bool());

TEST_P(HeldRunTest, TakeOverHoldsTheRunWhereItStandsOrLeavesItToItsHolder) {
  auto run = held_run();
  auto taken = run->take_over("i1", "a", HeldRun::Intent::Resume);
  ASSERT_TRUE(taken) << taken.error().display();
  EXPECT_EQ(taken->taken, HeldRun::Taken::Held);
  ASSERT_TRUE(taken->snapshot);
  EXPECT_EQ(taken->snapshot->standing_node(), "a");
  EXPECT_EQ(run->node(), "a");
  EXPECT_TRUE(held("a"));

  // A second runner finds it held: it holds nothing and reads nothing.
  auto second = held_run();
  auto elsewhere = second->take_over("i1", "a", HeldRun::Intent::StartAfresh);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->taken, HeldRun::Taken::HeldElsewhere);
  EXPECT_FALSE(elsewhere->snapshot);
  EXPECT_FALSE(second->node());
  second.reset();
  EXPECT_TRUE(held("a"));  // the first runner's claim survives the second's end

  run.reset();  // the end of a hold releases its claim
  EXPECT_FALSE(held("a"));
}

TEST_P(HeldRunTest, TakeOverOfARunThatStandsNowhere) {
  auto ended = stored();
  ended.mark_completed(bytes("done"), clock);
  ASSERT_TRUE(store->inner.save_snapshot(ended));
  {
    // Resumed: nothing to hold; the ended run is handed back.
    auto run = held_run();
    auto taken = run->take_over("i1", "a", HeldRun::Intent::Resume);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->taken, HeldRun::Taken::Free);
    ASSERT_TRUE(taken->snapshot);
    EXPECT_TRUE(taken->snapshot->state.is<WorkflowSnapshotState::Completed>());
    EXPECT_FALSE(run->node());
  }
  {
    // Run afresh: held at the node it starts at.
    auto run = held_run();
    auto taken = run->take_over("i1", "a", HeldRun::Intent::StartAfresh);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->taken, HeldRun::Taken::Held);
    EXPECT_EQ(run->node(), "a");
  }
  {
    // Never stored.
    auto run = held_run();
    auto fresh = run->take_over("new", "a", HeldRun::Intent::StartAfresh);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->taken, HeldRun::Taken::Held);
    EXPECT_FALSE(fresh->snapshot);
    EXPECT_TRUE(held("a", "new"));
    auto other = held_run();
    auto free = other->take_over("ghost", "a", HeldRun::Intent::Resume);
    ASSERT_TRUE(free);
    EXPECT_EQ(free->taken, HeldRun::Taken::Free);
    EXPECT_FALSE(free->snapshot);
  }
}

// Starting afresh, a run that someone else started or carried on between
// the first look and the claim is theirs: nothing is held or replaced.
TEST_P(HeldRunTest, StartingAfreshLeavesARunThatChangedMeanwhileToItsRunner) {
  const struct {
    const char* name;
    const char* instance;
    bool stored_before;
  } cases[] = {{"finished meanwhile", "i1", true},
               {"started and finished meanwhile", "new", false}};
  std::size_t claims = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store->inner.load_snapshot(c.instance).has_value(), c.stored_before);
    store->before_op("claim_task", ++claims, [&] {
      stand_at("a", c.instance);
      auto done = stored(c.instance);
      done.mark_completed(bytes("theirs"), clock);
      ASSERT_TRUE(store->inner.save_snapshot(done));
    });
    auto run = held_run();
    auto taken = run->take_over(c.instance, "a", HeldRun::Intent::StartAfresh);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->taken, HeldRun::Taken::Overtaken);
    ASSERT_TRUE(taken->snapshot);
    EXPECT_TRUE(taken->snapshot->state.is<WorkflowSnapshotState::Completed>());
    EXPECT_FALSE(run->node());
    EXPECT_FALSE(held("a", c.instance));
  }
}

TEST_P(HeldRunTest, TakeOverFollowsARunThatMovesOnMeanwhile) {
  // Between our read and our claim the holder moves the run on to "b" and
  // lets "a" go: holding "a" would hold nothing.
  store->before_op("claim_task", 1, [&] { stand_at("b"); });
  auto run = held_run();
  auto taken = run->take_over("i1", "a", HeldRun::Intent::Resume);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->taken, HeldRun::Taken::Held);
  EXPECT_EQ(taken->snapshot->standing_node(), "b");
  EXPECT_EQ(run->node(), "b");
  EXPECT_FALSE(held("a"));
  EXPECT_TRUE(held("b"));

  // A run that keeps moving is left to whoever moves it.
  stand_at("a", "i2");
  for (std::size_t n = 3; n <= 5; ++n) {
    std::string next(1, static_cast<char>('a' + n - 2));
    store->before_op("claim_task", n, [this, next] { stand_at(next, "i2"); });
  }
  auto chased = held_run();
  auto gone = chased->take_over("i2", "a", HeldRun::Intent::Resume);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->taken, HeldRun::Taken::HeldElsewhere);
  EXPECT_FALSE(chased->node());
  for (auto node : {"a", "b", "c", "d"}) EXPECT_FALSE(held(node, "i2")) << node;
}

TEST_P(HeldRunTest, SavesCarryTheClaimAlongWithTheRun) {
  auto run = held_run();
  ASSERT_TRUE(*run->hold("i1", "a"));

  // Standing where it stood: the claim stays.
  auto same = stored();
  same.set_task_deadline("a", secs(10), clock);
  ASSERT_TRUE(run->save_snapshot(same));
  EXPECT_EQ(run->node(), "a");
  EXPECT_TRUE(held("a"));

  // Moved on: the claim moves with it.
  ASSERT_TRUE(run->save_snapshot(moved_to("b")));
  EXPECT_EQ(run->node(), "b");
  EXPECT_FALSE(held("a"));
  EXPECT_TRUE(held("b"));
  EXPECT_EQ(stored().standing_node(), "b");

  // Ended: nothing is left to hold, and nothing more may be saved.
  auto done = moved_to("b");
  done.mark_completed(bytes("out"), clock);
  ASSERT_TRUE(run->save_snapshot(done));
  EXPECT_FALSE(run->node());
  EXPECT_FALSE(run->lost());
  EXPECT_FALSE(held("b"));
  EXPECT_TRUE(stored().state.is<WorkflowSnapshotState::Completed>());
  auto after = run->save_snapshot(done);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), kNotHeld);
}

// A task that forks leaves a copy of its walk in the child. The hold stays
// the parent's: the copy's writes fail, and dropping it releases nothing.
TEST_P(HeldRunTest, AForkedChildsCopyOfTheHoldWritesAndReleasesNothing) {
  auto run = held_run();
  ASSERT_TRUE(*run->hold("i1", "a"));
  const pid_t child = ::fork();
  if (child == 0) {
    int code = 0;
    auto saved = run->save_snapshot(moved_to("b"));
    if (saved || saved.error().display() != kHeldByParent) code = 2;
    if (!run->of_another_process()) code = 3;
    run.reset();
    // The child's copy of the store: the parent's claim and run as they were.
    if (!held("a") || stored().standing_node() != "a") code = 4;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Control: the parent's hold carries the run on.
  EXPECT_FALSE(run->of_another_process());
  ASSERT_TRUE(run->save_snapshot(moved_to("b")));
  EXPECT_TRUE(held("b"));
}

// Taken over by another runner, or by another process that uses the same
// holder id: either way the claim is no longer the one this runner took.
TEST_P(HeldRunTest, ALapsedClaimTakenByAnotherRunnerLosesTheRun) {
  for (const char* taker : {"other", "me"}) {
    SCOPED_TRACE(taker);
    auto run = held_run();
    ASSERT_TRUE(*run->hold("i1", "a"));
    // The claim lapsed and another runner took the task over.
    ASSERT_TRUE(store->inner.release_task_claim("i1", "a", "me"));
    ASSERT_TRUE(*store->inner.claim_task("i1", "a", taker, secs(300)));
    auto before = stored();

    // A branch result is not written into the run the other runner carries on.
    auto result = run->save_task_result("i1", "x", bytes("1"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), kNotHeld);
    EXPECT_TRUE(run->lost());
    EXPECT_EQ(stored(), before);

    auto saved = run->save_snapshot(moved_to("b"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), kNotHeld);
    EXPECT_TRUE(run->lost());
    EXPECT_EQ(stored(), before);  // nothing was written
    EXPECT_FALSE(held("b"));
    // Nothing else that would change the run gets through either.
    EXPECT_EQ(run->apply_pending_request("i1", "a").error().display(), kNotHeld);
    EXPECT_EQ(run->consume_event("i1", "go").error().display(), kNotHeld);
    run.reset();
    EXPECT_TRUE(held("a"));  // the other runner's claim is not touched
    ASSERT_TRUE(store->inner.release_task_claim("i1", "a", taker));
  }
}

// The same runner's branch result, written while the claim is still its own.
TEST_P(HeldRunTest, ABranchResultIsWrittenUnderTheClaim) {
  auto run = held_run();
  ASSERT_TRUE(*run->hold("i1", "a"));
  ASSERT_TRUE(run->save_task_result("i1", "x", bytes("1")));
  EXPECT_EQ(text(*stored().get_task_result_bytes("x")), "1");
  EXPECT_FALSE(run->lost());
}

TEST_P(HeldRunTest, ANextNodeHeldByAnEarlierHolderSurrendersTheRun) {
  auto run = held_run();
  ASSERT_TRUE(*run->hold("i1", "a"));
  claim_for_other("b");  // left over by a runner that died mid hand-over
  ASSERT_TRUE(run->save_snapshot(moved_to("b")));
  EXPECT_TRUE(run->lost());
  EXPECT_FALSE(run->node());
  EXPECT_EQ(stored().standing_node(), "b");  // the save stands
  EXPECT_FALSE(held("a"));
  EXPECT_EQ(run->apply_pending_request("i1", "b").error().display(), kNotHeld);
}

TEST_P(HeldRunTest, TheCheckpointHookGivesTheRunUpOnlyWhereTheNextRunnerCanTakeIt) {
  auto run = held_run();
  ASSERT_TRUE(*run->hold("i1", "a"));
  int asked = 0;
  run->set_checkpoint_hook([&] {
    ++asked;
    return true;
  });

  // Just before a task runs (its deadline saved): giving up here would let
  // the task run unheld.
  auto deadline = stored();
  deadline.set_task_deadline("a", secs(10), clock);
  ASSERT_TRUE(run->save_snapshot(deadline));
  EXPECT_FALSE(run->lost());
  EXPECT_TRUE(held("a"));

  // At a join, which no task search offers.
  auto join = stored();
  join.mark_task_completed("a", bytes("out"), clock);
  join.update_position(ExecutionPosition::AtJoin{"j", {}}, clock);
  ASSERT_TRUE(run->save_snapshot(join));
  EXPECT_FALSE(run->lost());
  EXPECT_TRUE(held("j"));

  // Moved on to a task yet to run: given up there.
  auto next = join;
  next.mark_task_completed("j", bytes("joined"), clock);
  next.update_position(ExecutionPosition::AtTask{"b"}, clock);
  ASSERT_TRUE(run->save_snapshot(next));
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(run->lost());
  EXPECT_FALSE(run->node());
  EXPECT_FALSE(held("b"));
  EXPECT_EQ(stored().standing_node(), "b");
  EXPECT_EQ(run->apply_pending_request("i1", "b").error().display(), kNotHeld);
}

// The guard checks right after a checkpoint go by the save's own reading of
// the run's requests, while nothing else came between; the contract's
// step-by-step save does not read them, and every check then asks the store.
TEST_P(HeldRunTest, GuardChecksAfterASaveGoByItsReadingOfTheRequests) {
  auto run = held_run();
  ASSERT_TRUE(*run->hold("i1", "a"));
  const bool read_by_save = !GetParam();
  auto checks = [&] { return store->count("apply_pending_request"); };

  ASSERT_TRUE(run->save_snapshot(stored()));
  EXPECT_EQ(run->apply_pending_request("i1", std::nullopt), persistence::AppliedRequest::None);
  EXPECT_EQ(run->apply_pending_request("i1", "a"), persistence::AppliedRequest::None);
  EXPECT_EQ(checks(), read_by_save ? 0u : 2u);

  // Any other store call ends what the save's reading says.
  ASSERT_TRUE(run->load_snapshot("i1"));
  EXPECT_EQ(run->apply_pending_request("i1", "a"), persistence::AppliedRequest::None);
  EXPECT_EQ(checks(), read_by_save ? 1u : 3u);

  // A request stored before the save is seen by it, and applied by the check.
  ASSERT_TRUE(store->inner.store_signal("i1", core::SignalKind::Pause, {"r", "me", clock.now()}));
  ASSERT_TRUE(run->save_snapshot(stored()));
  EXPECT_EQ(run->apply_pending_request("i1", std::nullopt), persistence::AppliedRequest::Paused);
  EXPECT_TRUE(stored().state.is<WorkflowSnapshotState::Paused>());
}

// A release that fails while the store is out of reach is made by the
// keeper as soon as the store answers again, so a database that restarts
// does not leave the run held for a whole lifetime by a claim that nobody
// renews; the holder does not wait for it. The release is fenced: a claim
// taken over meanwhile stays its new holder's.
TEST_P(HeldRunTest, AReleaseTheStoreCouldNotTakeIsMadeOnceItAnswers) {
  auto run = held_run();
  ASSERT_TRUE(*run->hold("i1", "a"));
  store->set_away(true);
  run->release();
  EXPECT_EQ(store->count("release_claim"), 1u);
  EXPECT_FALSE(run->node());
  ASSERT_TRUE(store->nudge_until_count(clock, "release_claims", 3));
  EXPECT_TRUE(held("a"));  // tried, not renewed, and still there
  EXPECT_EQ(store->count("renew_claims"), 0u);
  store->set_away(false);
  const auto tried = store->count("release_claims");
  ASSERT_TRUE(store->nudge_until_count(clock, "release_claims", tried + 1));
  EXPECT_FALSE(held("a"));

  // Taken over by another while the store was away (the claim lapsed there).
  auto taken = held_run();
  ASSERT_TRUE(*taken->hold("i1", "a"));
  store->set_away(true);
  taken->release();
  ASSERT_TRUE(store->inner.release_task_claim("i1", "a", "me"));
  claim_for_other("a");
  const auto before = store->count("release_claims");
  store->set_away(false);
  ASSERT_TRUE(store->nudge_until_count(clock, "release_claims", before + 1));
  EXPECT_TRUE(held("a"));
  EXPECT_EQ(store->inner.live_claim("i1", "a").value()->worker_id, "other");
  // Done with: not asked for again.
  const auto after = store->count("release_claims");
  for (int i = 0; i < 20; ++i) {
    clock.advance(millis(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(store->count("release_claims"), after);
}

// A save that kept the claim gave it a fresh expiry, which the claim's
// release then waits out: the keeper tries it for a lifetime from that save,
// not only from the claim's taking. Control: with no save, it is given up a
// lifetime after the taking.
TEST_P(HeldRunTest, AReleaseIsTriedForALifetimeFromTheLastSaveThatKeptTheClaim) {
  for (bool saved : {true, false}) {
    SCOPED_TRACE(saved);
    const std::string id = saved ? "i1" : "i2";
    if (!saved) stand_at("a", id);
    // Lifetime 4 s, and no renewal within the test.
    HeldRun run(keeper, RunHolder{"me", secs(4), secs(100)});
    ASSERT_TRUE(*run.hold(id, "a"));
    clock.advance(secs(3));
    if (saved) {
      ASSERT_TRUE(run.save_snapshot(stored(id)));
    }
    const auto tried = store->count("release_claims");
    store->set_away(true);
    run.release();
    // 5 s after the taking, 2 s after the save.
    clock.advance(secs(2));
    for (int i = 0; i < 20; ++i) {
      clock.advance(millis(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(store->count("release_claims") > tried, saved);
    store->set_away(false);
    if (saved) {
      const auto before = store->count("release_claims");
      ASSERT_TRUE(store->nudge_until_count(clock, "release_claims", before + 1));
      EXPECT_FALSE(held("a", id));
    }
  }
}

TEST_P(HeldRunTest, RenewalsKeepTheClaimAboutOneLifetimeAhead) {
  if (!GetParam()) GTEST_SKIP() << "the hand-over's claim is only seen in steps";
  const auto start = clock.now().unix_seconds();
  auto run = held_run(secs(300));
  ASSERT_TRUE(*run->hold("i1", "a"));
  clock.advance(secs(150));
  ASSERT_TRUE(store->wait_for_count("renew_claim", 1));
  clock.advance(secs(150));
  ASSERT_TRUE(store->wait_for_count("renew_claim", 2));
  EXPECT_TRUE(held("a"));  // past the first expiry: kept by the renewals

  // Handed over at 340 s: the new claim's renewals run on its own schedule
  // (the hand-over's fence is one more renew call, of nothing).
  clock.advance(secs(40));
  ASSERT_TRUE(run->save_snapshot(moved_to("b")));
  ASSERT_EQ(store->expiry("i1", "b"), start + 640);
  for (std::uint64_t t : {490, 640, 790}) {
    clock.advance(secs(t - (clock.now().unix_seconds() - start)));
    ASSERT_TRUE(store->wait_for_count("renew_claim", 3 + (t - 340) / 150)) << t;
  }
  EXPECT_TRUE(held("b"));
  auto renewals = store->renewals();
  ASSERT_EQ(renewals.size(), 5u);
  for (const auto& r : renewals) {
    ASSERT_TRUE(r.expiry);
    auto ahead = static_cast<std::int64_t>(*r.expiry) - r.at;
    // One lifetime ahead, give or take the whole seconds a store keeps.
    EXPECT_LE(ahead, 301) << r.node << " renewed at " << r.at - start;
    EXPECT_GE(ahead, 299) << r.node << " renewed at " << r.at - start;
  }
}

// The heartbeat keeps a claim through what a real machine does to it: a
// store that fails a few renewals in a row (tried again at once, not a
// period later), a wall clock set back (renewals follow the monotonic
// clock), and a claim taken by another process under the same id (the
// renewals stop, and the walk finds the run lost at its next save).
TEST_P(HeldRunTest, RenewalsCatchUpFollowTheMonotonicClockAndStopWhenLost) {
  auto run = held_run(secs(300));
  ASSERT_TRUE(*run->hold("i1", "a"));
  const auto start = clock.now().unix_seconds();
  store->fail_op("renew_claim", 1, BackendError::backend("connection refused"));
  store->fail_op("renew_claim", 2, BackendError::backend("connection refused"));
  clock.advance(secs(150));
  ASSERT_TRUE(store->wait_for_count("renew_claim", 1));
  // The retry is due a moment (a millisecond here) after the failure: the
  // clock is nudged on until it comes, never by a period.
  ASSERT_TRUE(store->nudge_until_count(clock, "renew_claim", 3));
  ASSERT_EQ(store->renewals().size(), 1u);
  EXPECT_EQ(store->renewals()[0].expiry, start + 150 + 300);

  // The wall clock steps back ten minutes; a period of monotonic time later
  // the next renewal comes all the same.
  clock.set(at_unix(start - 600));
  clock.advance(secs(150));
  ASSERT_TRUE(store->wait_for_count("renew_claim", 4));
  ASSERT_EQ(store->renewals().size(), 2u);
  EXPECT_TRUE(held("a"));

  // Another process under the same id took the claim (it had lapsed there).
  ASSERT_TRUE(store->inner.release_task_claim("i1", "a", "me"));
  ASSERT_TRUE(*store->inner.claim_task("i1", "a", "me", secs(300)));
  clock.advance(secs(150));
  ASSERT_TRUE(store->wait_for_count("renew_claim", 5));
  clock.advance(secs(1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(store->count("renew_claim"), 5u);  // nothing more to renew
  EXPECT_EQ(store->renewals().size(), 2u);
  auto saved = run->save_snapshot(moved_to("b"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), kNotHeld);
}

// The id of an engine process on this machine with `pid` (the others' ids
// are made by changing fields of this process's own).
std::string engine_id_with(std::size_t field, const std::string& value) {
  std::string id = core::holder::engine_holder_id(7);
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = id.find(':', start);
    parts.push_back(id.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  parts[field] = value;
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ":" : "") + parts[i];
  return out;
}

// A claim whose holder is an engine process on this machine that is gone is
// taken over at once; any other live claim is left to lapse.
TEST_P(HeldRunTest, AGoneEngineProcesssClaimIsTakenOverAtOnce) {
  // Fields: 0 "durable-engine", 1 boot id, 2 PID namespace, 3 pid, 4 start.
  const std::string no_such_pid = "2147483647";
  const struct {
    const char* name;
    std::string holder;
    bool taken;
  } cases[] = {
      {"engine process gone", engine_id_with(3, no_such_pid), true},
      {"pid now another process's", engine_id_with(4, "1"), true},
      {"engine on another machine", engine_id_with(1, "00000000-0000-0000-0000-000000000000"),
       false},
      {"engine in another PID namespace", engine_id_with(2, "1"), false},
      {"engine alive", core::holder::engine_holder_id(7), false},
      {"a worker", "worker-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dead = store->inner.claim_task("i1", "a", c.holder, secs(300));
    ASSERT_TRUE(dead && *dead);
    auto run = held_run();
    auto taken = run->take_over("i1", "a", HeldRun::Intent::Resume);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->taken, c.taken ? HeldRun::Taken::Held : HeldRun::Taken::HeldElsewhere);
    if (c.taken) {
      // The gone holder's fence no longer passes.
      EXPECT_FALSE(*store->inner.renew_claim({"i1", "a", c.holder, (*dead)->token}, secs(1)));
      run->release();
    } else {
      ASSERT_TRUE(store->inner.release_task_claim("i1", "a", c.holder));
    }
    EXPECT_FALSE(held("a"));
  }
}

TEST_P(HeldRunTest, AnEventIsTakenOnlyByTheSaveThatRecordsIt) {
  store->events_in_place = true;
  ASSERT_TRUE(store->inner.send_event("i1", "go", bytes("first")));
  auto run = held_run();
  ASSERT_TRUE(*run->hold("i1", "a"));

  auto event = run->consume_event("i1", "go");
  ASSERT_TRUE(event && *event);
  EXPECT_EQ(text(**event), "first");
  EXPECT_TRUE(store->event_waiting("i1", "go"));  // read, not taken

  // The save that records it fails: the event stays queued, and the next
  // save (which records something else) does not take it.
  store->fail_op("save_held", 1);
  EXPECT_FALSE(run->save_snapshot(stored()));
  EXPECT_TRUE(store->event_waiting("i1", "go"));
  ASSERT_TRUE(run->save_snapshot(stored()));
  EXPECT_TRUE(store->event_waiting("i1", "go"));

  auto again = run->consume_event("i1", "go");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(text(**again), "first");
  ASSERT_TRUE(run->save_snapshot(stored()));
  EXPECT_FALSE(store->event_waiting("i1", "go"));
  auto tokens = store->save_held_tokens();
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_TRUE(tokens[0]);
  EXPECT_FALSE(tokens[1]);
  EXPECT_EQ(tokens[2], tokens[0]);
}

TEST_P(HeldRunTest, WithoutAClaimLifetimeNothingIsRenewed) {
  auto run = held_run(std::nullopt);
  ASSERT_TRUE(*run->hold("i1", "a"));
  clock.advance(secs(100'000));
  ASSERT_TRUE(run->save_snapshot(moved_to("b")));
  EXPECT_TRUE(held("b"));
  EXPECT_TRUE(store->renewals().empty());
}

}  // namespace
}  // namespace velmor::runtime
