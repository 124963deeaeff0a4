// InMemoryBackend: the search for available tasks and its settling of parked
// delays and signal waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <functional>
#include <thread>

#include "in_memory_internal.h"
#include "store_fixtures.h"
#include "velmor/persistence/in_memory.h"

namespace velmor::persistence {
namespace {

using core::AvailableTask;
using core::Bytes;
using core::Duration;
using core::ExecutionPosition;
using core::SignalKind;
using core::WorkflowSnapshot;
using core::WorkflowSnapshotState;
using testing::bytes;
using testing::request_by;
using testing::snapshot_at;
using testing::snapshot_at_task;

// Each test gets its own ManualClock and a store built on it, so time moves only when a test calls
// advance or set, and every due or expiry check happens at a known instant.
class InMemorySearchTest : public ::testing::Test {
 protected:
  core::ManualClock clock_;
  // Declared after clock_ because members are built in declaration order, so the clock exists
  // before the store that takes it.
  InMemoryBackend store_{clock_};

  // Wraps find_available_tasks. On error it records a non-fatal failure and returns an empty list,
  // so the test's own checks still run. An empty hash list serves every definition hash: the last
  // lines of NothingUnofferedUsesUpTheLimit show a hash-2 run offered to it.
  std::vector<AvailableTask> search(std::string_view worker = "w1", std::size_t limit = 10,
                                    std::vector<std::string> hashes = {}) {
    auto tasks = store_.find_available_tasks(worker, limit, hashes);
    EXPECT_TRUE(tasks) << tasks.error().display();
    return tasks ? *tasks : std::vector<AvailableTask>{};
  }
  // The ASSERT returns only from this helper, not from the calling test, which goes on after a
  // failed save.
  void save(const WorkflowSnapshot& s) { ASSERT_TRUE(store_.save_snapshot(s)); }
  // The result is dereferenced unchecked, so the id must have been saved before.
  WorkflowSnapshot load(std::string_view id) { return *store_.load_snapshot(id); }

  // A run that finished `done` (with output `out`) and parked at `position`.
  WorkflowSnapshot parked(std::string id, ExecutionPosition position, std::string done = "t1",
                          std::string_view out = "\"t1 out\"") {
    // The run completes `done` with output `out` and then moves to `position`, so a task it later
    // reaches is offered `out` as input, as the expected lists show with "t1 out".
    auto s = snapshot_at_task(std::move(id), done, clock_);
    s.mark_task_completed(done, bytes(out), clock_);
    s.update_position(std::move(position), clock_);
    return s;
  }
  // The delay's start is now and its wake time is now plus `wait`. A zero wait is due at once,
  // since a wake time equal to now counts as due. saturating_add keeps a huge wait from
  // overflowing the time.
  ExecutionPosition delay(Duration wait, std::optional<std::string> next) {
    auto now = clock_.now();
    return ExecutionPosition::AtDelay{"d1", now, now.saturating_add(wait), std::move(next)};
  }
  // Waits at node "wait-1" for the "approve" signal. Without a timeout there is no wake time, so
  // only a queued event can settle the wait.
  ExecutionPosition signal(std::optional<Duration> timeout, std::optional<std::string> next) {
    std::optional<core::DateTime> wake;
    if (timeout) wake = clock_.now().saturating_add(*timeout);
    return ExecutionPosition::AtSignal{"wait-1", "approve", wake, std::move(next)};
  }
};

// If the state is not InProgress, this records a failure and returns a static empty InProgress, so
// callers can still read its fields without crashing.
const WorkflowSnapshotState::InProgress& in_progress(const WorkflowSnapshot& s) {
  static const WorkflowSnapshotState::InProgress kNone;
  auto* p = s.state.get_if<WorkflowSnapshotState::InProgress>();
  EXPECT_NE(p, nullptr) << s.state.state_text();
  return p ? *p : kNone;
}

// Returns nullopt for any state other than Completed. This keeps "not completed" apart from
// "completed with an empty output" (Bytes{}), which some tests expect.
std::optional<Bytes> completed_output(const WorkflowSnapshot& s) {
  auto* c = s.state.get_if<WorkflowSnapshotState::Completed>();
  return c ? std::optional(c->final_output) : std::nullopt;
}

TEST_F(InMemorySearchTest, OffersOnlyReadyTasksWithTheirInput) {
  // With nothing stored, nothing is offered.
  EXPECT_TRUE(search().empty());

  save(snapshot_at_task("fresh", "t1", clock_));              // input: the initial input
  save(parked("moved-on", ExecutionPosition::AtTask{"t2"}));  // input: t1's output
  // A run cut off after its task's result was stored: offered, so that its
  // next runner passes the task by and carries it on.
  auto done_task = snapshot_at_task("done-task", "t1", clock_);
  done_task.mark_task_completed("t1", bytes("1"), clock_);
  save(done_task);
  // Its initial input is reset, and it is absent from the expected list below.
  auto no_input = snapshot_at_task("no-input", "t1", clock_);
  no_input.initial_input.reset();
  save(no_input);
  // Claimed by w2 with no expiry, so it is held for good and never offered.
  save(snapshot_at_task("claimed", "t1", clock_));
  ASSERT_TRUE(store_.claim_task("claimed", "t1", "w2", std::nullopt));
  // Paused, completed and not-started runs are all left out of the offer.
  save(testing::snapshot_in_state("paused", "Paused", clock_));
  save(testing::snapshot_in_state("completed", "Completed", clock_));
  save(snapshot_at("not-started", ExecutionPosition::NotStarted{}, clock_));
  // A join is offered as its own task, with the usual input.
  save(parked("join", ExecutionPosition::AtJoin{"j1", {}}));
  // No task has completed yet, so the join is offered the initial input.
  save(snapshot_at("join-first", ExecutionPosition::AtJoin{"j1", {}}, clock_));
  // Once the join's own result is stored, that result ("2") becomes its input, just as done-task
  // gets its stored "1".
  auto join_done = parked("join-done", ExecutionPosition::AtJoin{"j1", {}});
  join_done.mark_task_completed("j1", bytes("2"), clock_);
  save(join_done);
  // Runs standing at a fork are not offered.
  save(snapshot_at("fork", ExecutionPosition::AtFork{"f1", {}, clock_.now()}, clock_));

  // Sorted by instance id so the comparison does not depend on the order in which the store
  // collects tasks.
  auto tasks = search();
  std::sort(tasks.begin(), tasks.end(),
            [](const auto& a, const auto& b) { return a.instance_id < b.instance_id; });
  EXPECT_EQ(tasks, (std::vector<AvailableTask>{
                       {"done-task", "t1", "hash-1", bytes("1")},
                       {"fresh", "t1", "hash-1", bytes("\"input\"")},
                       {"join", "j1", "hash-1", bytes("\"t1 out\"")},
                       {"join-done", "j1", "hash-1", bytes("2")},
                       {"join-first", "j1", "hash-1", bytes("\"input\"")},
                       {"moved-on", "t2", "hash-1", bytes("\"t1 out\"")},
                   }));
}

// A claim with a 30-second expiry lapses, while a claim without one never does.
TEST_F(InMemorySearchTest, ExpiredClaimsArePurgedAndTheirTasksOfferedAtOnce) {
  save(snapshot_at_task("expired", "t1", clock_));
  save(snapshot_at_task("endless", "t1", clock_));
  ASSERT_TRUE(store_.claim_task("expired", "t1", "w2", Duration::from_secs(30)));
  ASSERT_TRUE(store_.claim_task("endless", "t1", "w2", std::nullopt));
  // Both runs are held straight after claiming.
  EXPECT_TRUE(search().empty());
  clock_.advance(Duration::from_secs(30));  // the expiry second itself counts
  // Now at exactly claim time plus 30 s, the lapsed claim is dropped within this same search and
  // the task offered. The claim without expiry keeps "endless" hidden.
  auto tasks = search();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].instance_id, "expired");
}

TEST_F(InMemorySearchTest, ADueDelayMovesToItsNextTaskWhichIsOfferedInTheSameCall) {
  // The run parks at d1 with a wake time of now plus 10 s; its next task is t2.
  auto s = parked("i1", delay(Duration::from_secs(10), "t2"));
  s.mark_task_completed("d1", bytes("\"t1 out\""), clock_);  // recorded when the run parked
  save(s);
  // 9.999999999 s later the delay is still 1 ns short of its wake time, so the search neither
  // offers nor changes the run.
  clock_.advance(Duration{9, 999'999'999});
  EXPECT_TRUE(search().empty());
  EXPECT_EQ(load("i1"), s);

  clock_.advance(Duration::from_nanos(1));  // wake_at == now is due
  auto tasks = search();
  // The same search moves the run to t2 and offers it. The input is d1's recorded result, because
  // d1 is now the last completed task.
  EXPECT_EQ(tasks, (std::vector<AvailableTask>{{"i1", "t2", "hash-1", bytes("\"t1 out\"")}}));
  auto after = load("i1");
  EXPECT_EQ(in_progress(after).position, ExecutionPosition(ExecutionPosition::AtTask{"t2"}));
  // updated_at holds whole seconds: the settle time, rounded down to the second.
  EXPECT_EQ(after.updated_at, core::unix_seconds_floor(clock_.now()));
}

TEST_F(InMemorySearchTest, ADueDelayWithoutNextTaskCompletesTheWorkflow) {
  // A due delay with no next node completes the run. Its final output is the delay's recorded
  // result, or an empty buffer when none was recorded (below).
  auto with_output = parked("with-output", delay(Duration::from_secs(1), std::nullopt));
  with_output.mark_task_completed("d1", bytes("\"last\""), clock_);
  save(with_output);
  save(parked("without-output", delay(Duration::from_secs(1), std::nullopt)));
  clock_.advance(Duration::from_secs(1));
  // Both runs are completed rather than offered, so the list is empty.
  EXPECT_TRUE(search().empty());
  EXPECT_EQ(completed_output(load("with-output")), bytes("\"last\""));
  EXPECT_EQ(completed_output(load("without-output")), Bytes{});
}

TEST_F(InMemorySearchTest, ASignalWaitTakesOnlyTheOldestEvent) {
  // No timeout, so only an event can settle this wait.
  save(parked("i1", signal(std::nullopt, "t3")));
  ASSERT_TRUE(store_.send_event("i1", "approve", bytes("\"first\"")));
  ASSERT_TRUE(store_.send_event("i1", "approve", bytes("\"second\"")));

  // Only "first" is taken: it becomes wait-1's result and t3's input. "second" stays queued for a
  // later wait.
  auto tasks = search();
  EXPECT_EQ(tasks, (std::vector<AvailableTask>{{"i1", "t3", "hash-1", bytes("\"first\"")}}));
  auto after = load("i1");
  EXPECT_EQ(after.get_task_result_bytes("wait-1"), bytes("\"first\""));
  EXPECT_EQ(in_progress(after).position, ExecutionPosition(ExecutionPosition::AtTask{"t3"}));
  EXPECT_EQ(*store_.consume_event("i1", "approve"), std::optional(bytes("\"second\"")));
}

TEST_F(InMemorySearchTest, AnEventWinsOverAPassedTimeoutAndAnEmptiedQueueGoes) {
  // The wait has a 5-second timeout and no next node.
  save(parked("i1", signal(Duration::from_secs(5), std::nullopt)));
  ASSERT_TRUE(store_.send_event("i1", "approve", bytes("\"yes\"")));
  clock_.advance(Duration::from_secs(60));
  // At 60 s the timeout has passed, yet the queued event is used. The run completes with the event
  // as its output, and its queue is removed once emptied.
  EXPECT_TRUE(search().empty());
  auto after = load("i1");
  EXPECT_EQ(completed_output(after), bytes("\"yes\""));
  EXPECT_FALSE(InMemoryBackendTestAccess::has_event_queue(store_, "i1", "approve"));
}

TEST_F(InMemorySearchTest, ATimedOutSignalWaitRecordsAnEmptyResult) {
  save(parked("next", signal(Duration::from_secs(5), "t3")));
  save(parked("last", signal(Duration::from_secs(5), std::nullopt)));
  save(parked("no-timeout", signal(std::nullopt, "t3")));
  const auto before = load("next");

  // At 4 s, one second before the timeout, nothing is settled.
  clock_.advance(Duration::from_secs(4));
  EXPECT_TRUE(search().empty());
  EXPECT_EQ(load("next"), before);

  // At exactly 5 s both timed waits are due.
  clock_.advance(Duration::from_secs(1));
  auto tasks = search();
  // "next" moves to t3 with an empty input.
  EXPECT_EQ(tasks, (std::vector<AvailableTask>{{"next", "t3", "hash-1", Bytes{}}}));
  auto next = load("next");
  EXPECT_EQ(next.get_task_result_bytes("wait-1"), Bytes{});  // an empty buffer, not nothing
  // The timeout counts wait-1 as completed, so later tasks read its empty result as the last
  // output.
  EXPECT_EQ(in_progress(next).last_completed_task_id, "wait-1");
  // With no next node, the timed-out wait completes the run with an empty output. The run without
  // a timeout stays waiting.
  EXPECT_EQ(completed_output(load("last")), Bytes{});
  EXPECT_TRUE(in_progress(load("no-timeout")).position.is<ExecutionPosition::AtSignal>());
}

// A request stored while no runner carries the run would otherwise wait
// forever: no one else applies it, and the run is never offered meanwhile.
TEST_F(InMemorySearchTest, PendingRequestsReachRunsThatNoOneHolds) {
  struct Position {
    const char* node;
    ExecutionPosition position;
  };
  // Five parked positions times two request kinds times held or not: twenty runs, each on a fresh
  // store. The delay and the timeout are zero, so both are due at once.
  const Position positions[] = {
      {"t2", ExecutionPosition::AtTask{"t2"}},
      {"d1", delay(Duration::from_secs(0), "t2")},         // due
      {"wait-1", signal(Duration::from_secs(0), "t2")},    // timed out, and an event queued
      {"f1", ExecutionPosition::AtFork{"f1", {}, clock_.now()}},
      {"j1", ExecutionPosition::AtJoin{"j1", {}}},
  };
  for (const auto& p : positions) {
    for (SignalKind kind : {SignalKind::Pause, SignalKind::Cancel}) {
      for (bool is_held : {false, true}) {
        SCOPED_TRACE(std::string(p.node) + (kind == SignalKind::Pause ? " pause" : " cancel") +
                     (is_held ? " held" : ""));
        InMemoryBackend store(clock_);
        const auto before = parked("i1", p.position);
        ASSERT_TRUE(store.save_snapshot(before));
        if (is_held) {
          // The dereferenced result is whether the claim was granted. No expiry, so it lasts
          // through the search.
          ASSERT_TRUE(*store.claim_task("i1", p.node, "runner", std::nullopt));
        }
        ASSERT_TRUE(store.store_signal("i1", kind, request_by("ops", clock_)));
        ASSERT_TRUE(store.send_event("i1", "approve", bytes("\"go\"")));

        // Nothing is offered in any of the twenty runs: an unheld run is stopped by its request,
        // and a held one is hidden by its claim.
        auto tasks = store.find_available_tasks("w1", 10, {});
        ASSERT_TRUE(tasks);
        EXPECT_TRUE(tasks->empty());
        auto after = *store.load_snapshot("i1");
        // The request is cleared only when it was applied, that is, when the run was not held.
        EXPECT_EQ(store.get_signal("i1", kind)->has_value(), is_held);
        if (is_held) {
          // A held run is left exactly as saved, request and all, for its holder to apply.
          EXPECT_EQ(after, before);
        } else if (kind == SignalKind::Pause) {
          auto* paused = after.state.get_if<WorkflowSnapshotState::Paused>();
          ASSERT_NE(paused, nullptr) << after.state.state_text();
          // A pause keeps the run's position, so an unpause can pick it up where it stood.
          EXPECT_EQ(paused->position, p.position);
          EXPECT_EQ(paused->paused_by, "ops");
        } else {
          auto* cancelled = after.state.get_if<WorkflowSnapshotState::Cancelled>();
          ASSERT_NE(cancelled, nullptr) << after.state.state_text();
          // A cancel records the node the run stood at.
          EXPECT_EQ(cancelled->interrupted_at_task, p.node);
          EXPECT_EQ(cancelled->cancelled_by, "ops");
        }
        // The queued event survives every case: applying a request is chosen over settling the
        // signal wait.
        EXPECT_TRUE(InMemoryBackendTestAccess::has_event_queue(store, "i1", "approve"));
      }
    }
  }
}

TEST_F(InMemorySearchTest, AnAppliedPauseLetsTheRunBeUnpausedAndOfferedAgain) {
  save(snapshot_at_task("i1", "t1", clock_));
  ASSERT_TRUE(store_.store_signal("i1", SignalKind::Pause, request_by("ops", clock_)));
  // The stored pause is applied during the search, so nothing is offered.
  EXPECT_TRUE(search().empty());
  ASSERT_TRUE(store_.unpause("i1"));
  // After the unpause the task is offered again with its original input.
  EXPECT_EQ(search(), (std::vector<AvailableTask>{{"i1", "t1", "hash-1", bytes("\"input\"")}}));

  // Both kinds pending: the cancel is applied and the pause left as it was.
  save(snapshot_at_task("i2", "t1", clock_));
  ASSERT_TRUE(store_.store_signal("i2", SignalKind::Pause, request_by("p", clock_)));
  ASSERT_TRUE(store_.store_signal("i2", SignalKind::Cancel, request_by("c", clock_)));
  (void)search();
  EXPECT_TRUE(load("i2").state.is<WorkflowSnapshotState::Cancelled>());
  EXPECT_FALSE(*store_.get_signal("i2", SignalKind::Cancel));

  // A run with no position yet is being started by its runner, which applies
  // the request at its first step.
  const auto starting = snapshot_at("i3", ExecutionPosition::NotStarted{}, clock_);
  save(starting);
  ASSERT_TRUE(store_.store_signal("i3", SignalKind::Cancel, request_by("c", clock_)));
  (void)search();
  EXPECT_EQ(load("i3"), starting);
}

TEST_F(InMemorySearchTest, HeldRunsAreNeitherSettledNorOffered) {
  struct Case {
    const char* name;
    const char* node;
    ExecutionPosition position;
    bool event;
  };
  // Zero durations make each delay and each timeout due at once. Only the signal-wait case queues
  // an event.
  const Case cases[] = {
      {"task", "t2", ExecutionPosition::AtTask{"t2"}, false},
      {"join", "j1", ExecutionPosition::AtJoin{"j1", {}}, false},
      {"due delay", "d1", delay(Duration::from_secs(0), "t2"), false},
      {"due last delay", "d1", delay(Duration::from_secs(0), std::nullopt), false},
      {"signal wait with an event", "wait-1", signal(std::nullopt, "t2"), true},
      {"timed-out signal wait", "wait-1", signal(Duration::from_secs(0), std::nullopt), false},
  };
  for (const auto& c : cases) {
    // A claim on another node of the run does not hold it.
    for (const char* claimed : {c.node, "elsewhere"}) {
      const bool is_held = std::string_view(claimed) == c.node;
      SCOPED_TRACE(std::string(c.name) + (is_held ? " held" : " claim elsewhere"));
      InMemoryBackend store(clock_);
      const auto before = parked("i1", c.position);
      ASSERT_TRUE(store.save_snapshot(before));
      // A 60-second claim that the clock never reaches, so it stays in force through the search.
      ASSERT_TRUE(*store.claim_task("i1", claimed, "runner", Duration::from_secs(60)));
      if (c.event) {
        ASSERT_TRUE(store.send_event("i1", "approve", bytes("\"go\"")));
      }

      auto tasks = store.find_available_tasks("w1", 10, {});
      ASSERT_TRUE(tasks);
      if (is_held) {
        EXPECT_TRUE(tasks->empty());
        EXPECT_EQ(*store.load_snapshot("i1"), before);
        // A held run's queued event is left for its holder.
        EXPECT_EQ(InMemoryBackendTestAccess::has_event_queue(store, "i1", "approve"), c.event);
      } else {
        // With the claim elsewhere the run is not held, so the search must either offer it or
        // settle it.
        EXPECT_TRUE(!tasks->empty() || *store.load_snapshot("i1") != before);
      }
    }
  }
}

// A worker asks for one task at a time: runs it may not take must not fill
// that one place while a ready run waits behind them.
TEST_F(InMemorySearchTest, NothingUnofferedUsesUpTheLimit) {
  // record_retry with this policy sets a due time later than the clock, which stays put in these
  // cases, so the blocked tasks stay hidden.
  const core::RetryPolicy policy{3, Duration::from_secs(60), 1.0f, {}};
  struct Case {
    const char* name;
    std::function<void(InMemoryBackend&, const std::string&)> block;
  };
  // Three ways a run can sit unoffered: its definition hash is not served, its node is claimed, or
  // its retry is not yet due.
  const Case cases[] = {
      {"unserved",
       [&](InMemoryBackend& s, const std::string& id) {
         auto other = snapshot_at_task(id, "t1", clock_);
         other.definition_hash = "hash-2";
         ASSERT_TRUE(s.save_snapshot(other));
       }},
      {"held",
       [&](InMemoryBackend& s, const std::string& id) {
         ASSERT_TRUE(s.save_snapshot(snapshot_at_task(id, "t1", clock_)));
         ASSERT_TRUE(*s.claim_task(id, "t1", "runner", Duration::from_secs(60)));
       }},
      {"retry not due",
       [&](InMemoryBackend& s, const std::string& id) {
         auto waiting = snapshot_at_task(id, "t1", clock_);
         (void)waiting.record_retry("t1", policy, "boom", "w2", clock_);
         ASSERT_TRUE(s.save_snapshot(waiting));
       }},
  };
  const std::vector<std::string> served{"hash-1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryBackend store(clock_);
    // Thirty blocked runs are saved before the ready one. A search that counted them against the
    // limit of 1 would never reach "ready".
    for (int i = 0; i < 30; ++i) c.block(store, testing::numbered("blocked-", i));
    ASSERT_TRUE(store.save_snapshot(snapshot_at_task("ready", "t1", clock_)));
    auto tasks = store.find_available_tasks("w1", 1, served);
    ASSERT_TRUE(tasks);
    ASSERT_EQ(tasks->size(), 1u);
    EXPECT_EQ((*tasks)[0].instance_id, "ready");
  }

  // No list serves every workflow; upkeep is done for unserved runs too.
  save(snapshot_at_task("one", "t1", clock_));
  // A due delay on a hash-2 run, which the hash-1 search below does not serve.
  auto other = parked("two", delay(Duration::from_secs(0), "t2"));
  other.definition_hash = "hash-2";
  save(other);
  // Only "one" is offered, yet "two" is still moved on to t2: settling covers unserved runs too.
  EXPECT_EQ(search("w1", 10, {"hash-1"}).size(), 1u);
  EXPECT_EQ(in_progress(load("two")).position, ExecutionPosition(ExecutionPosition::AtTask{"t2"}));
  // An empty list serves both hashes. Naming both hashes, in any order, gives the same two tasks.
  EXPECT_EQ(search("w1", 10, {}).size(), 2u);
  EXPECT_EQ(search("w1", 10, {"hash-2", "hash-1"}).size(), 2u);
}

TEST_F(InMemorySearchTest, ATaskWaitingForItsRetryTimeIsNotOffered) {
  auto s = snapshot_at_task("i1", "t1", clock_);
  // record_retry returns the time from which the task may be offered again.
  const auto due = s.record_retry("t1", core::RetryPolicy{3, Duration::from_secs(2), 1.0f, {}},
                                  "boom", "w1", clock_);
  save(s);
  // checked_sub yields an optional, dereferenced here. One nanosecond before the due time the task
  // is still hidden; at the due time itself it is offered.
  clock_.set(*due.checked_sub(Duration::from_nanos(1)));
  EXPECT_TRUE(search().empty());
  clock_.set(due);
  EXPECT_EQ(search().size(), 1u);
}

TEST_F(InMemorySearchTest, TheLimitComesFirstThenThisWorkersFailuresGoLast) {
  // Most tasks were failed last by w1, so a search that sorted before cutting
  // at the limit would hand w1 a different task than the first it collected.
  const core::RetryPolicy policy{5, Duration::from_secs(0), 1.0f, {}};
  for (auto [id, failed_by] :
       {std::pair{"a", "w1"}, {"b", "w1"}, {"c", "w2"}, {"d", "w1"}, {"e", ""}}) {
    // "e" gets no failure recorded, so it has no retry entry.
    auto s = snapshot_at_task(id, "t1", clock_);
    if (*failed_by) (void)s.record_retry("t1", policy, "boom", failed_by, clock_);
    save(s);
  }
  auto ids = [](const std::vector<AvailableTask>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.instance_id);
    return out;
  };
  // "nobody" has failed no task, so no task is moved and the result is the store's collection
  // order.
  const auto unordered = ids(search("nobody"));  // the collection order
  ASSERT_EQ(unordered.size(), 5u);
  for (std::string worker : {"w1", "w2"}) {
    for (std::size_t limit : {1u, 3u, 5u}) {
      // The expected list is cut at the limit first and only then has the worker's own last
      // failures moved to the back, keeping relative order. For example, if the collection order
      // were a b c d e, w1 with limit 3 would get c a b, not c e a.
      std::vector<std::string> expected(unordered.begin(), unordered.begin() + limit);
      std::stable_partition(expected.begin(), expected.end(), [&](const std::string& id) {
        auto retry = load(id).task_retries;
        return !(retry.contains("t1") && retry.at("t1").last_failed_worker == worker);
      });
      // Each worker and limit pair is checked against the list the search really returns.
      EXPECT_EQ(ids(search(worker, limit)), expected) << worker << " limit " << limit;
    }
  }
}

// The settling must not act on what the scan saw: anything can happen to a
// snapshot between the two, and a run stopped, ended or moved on meanwhile
// must stay as it is.
TEST_F(InMemorySearchTest, SettlingRechecksWhatTheScanSaw) {
  struct Case {
    const char* name;
    ExecutionPosition position;
    bool event_queued;  // before the search
    bool cancel_requested;  // likewise
    std::function<void(InMemoryBackend&)> meanwhile;
    std::function<void(const WorkflowSnapshot&, InMemoryBackend&)> expect;
  };
  // A plain reference that the case lambdas below capture, so each case acts on the fixture's
  // clock.
  core::ManualClock& clock = clock_;
  const Case cases[] = {
      {"cancelled run is not completed", delay(Duration::from_secs(0), std::nullopt), false, false,
       [&](InMemoryBackend& s) {
         ASSERT_TRUE(s.store_signal("i1", SignalKind::Cancel, request_by("ops", clock)));
         // The cancel is applied before settling, so the due final delay must not turn the
         // Cancelled run into Completed.
         ASSERT_EQ(s.check_and_cancel("i1", std::nullopt), true);
       },
       [](const WorkflowSnapshot& s, InMemoryBackend&) {
         EXPECT_TRUE(s.state.is<WorkflowSnapshotState::Cancelled>());
       }},
      {"failed run is not completed", delay(Duration::from_secs(0), std::nullopt), false, false,
       [&](InMemoryBackend& s) {
         // The run is failed between scan and settle. The settling must then leave it Failed.
         auto failed = *s.load_snapshot("i1");
         failed.mark_failed("boom", clock);
         ASSERT_TRUE(s.save_snapshot(failed));
       },
       [](const WorkflowSnapshot& s, InMemoryBackend&) {
         EXPECT_TRUE(s.state.is<WorkflowSnapshotState::Failed>());
       }},
      {"paused meanwhile", delay(Duration::from_secs(0), "t2"), false, false,
       [&](InMemoryBackend& s) {
         // A pause stored after the scan still stops the due delay from moving on: the run stays
         // at the delay.
         ASSERT_TRUE(s.store_signal("i1", SignalKind::Pause, request_by("ops", clock)));
       },
       [](const WorkflowSnapshot& s, InMemoryBackend&) {
         EXPECT_TRUE(in_progress(s).position.is<ExecutionPosition::AtDelay>());
       }},
      {"resumed past the delay", delay(Duration::from_secs(0), std::nullopt), false, false,
       [&](InMemoryBackend& s) {
         // The run has moved to t9 since the scan. The delay it was seen at must not complete it.
         auto resumed = *s.load_snapshot("i1");
         resumed.update_position(ExecutionPosition::AtTask{"t9"}, clock);
         ASSERT_TRUE(s.save_snapshot(resumed));
       },
       [](const WorkflowSnapshot& s, InMemoryBackend&) {
         EXPECT_EQ(in_progress(s).position, ExecutionPosition(ExecutionPosition::AtTask{"t9"}));
       }},
      {"event consumed by someone else", signal(std::nullopt, "t2"), true, false,
       [&](InMemoryBackend& s) { ASSERT_TRUE(*s.consume_event("i1", "approve")); },
       [](const WorkflowSnapshot& s, InMemoryBackend&) {
         EXPECT_TRUE(in_progress(s).position.is<ExecutionPosition::AtSignal>());
         EXPECT_EQ(s.get_task_result("wait-1"), nullptr);
       }},
      {"cancelled signal wait keeps its event", signal(std::nullopt, "t2"), true, false,
       [&](InMemoryBackend& s) {
         ASSERT_TRUE(s.store_signal("i1", SignalKind::Cancel, request_by("ops", clock)));
         // The run is cancelled before settling, so the event meant for the wait stays queued.
         ASSERT_EQ(s.check_and_cancel("i1", std::nullopt), true);
       },
       [](const WorkflowSnapshot& s, InMemoryBackend& store) {
         EXPECT_TRUE(s.state.is<WorkflowSnapshotState::Cancelled>());
         EXPECT_EQ(*store.consume_event("i1", "approve"), std::optional(bytes("\"go\"")));
       }},
      {"event arriving after the timeout stays queued", signal(Duration::from_secs(0), "t2"), false,
       false,
       [&](InMemoryBackend& s) { ASSERT_TRUE(s.send_event("i1", "approve", bytes("\"late\""))); },
       [](const WorkflowSnapshot& s, InMemoryBackend& store) {
         EXPECT_EQ(s.get_task_result_bytes("wait-1"), Bytes{});
         EXPECT_EQ(in_progress(s).position, ExecutionPosition(ExecutionPosition::AtTask{"t2"}));
         EXPECT_EQ(*store.consume_event("i1", "approve"), std::optional(bytes("\"late\"")));
       }},
      {"timed-out wait paused meanwhile", signal(Duration::from_secs(0), "t2"), false, false,
       [&](InMemoryBackend& s) {
         // The timeout is due, but the pause stored meanwhile keeps the wait unsettled.
         ASSERT_TRUE(s.store_signal("i1", SignalKind::Pause, request_by("ops", clock)));
       },
       [](const WorkflowSnapshot& s, InMemoryBackend&) {
         EXPECT_TRUE(in_progress(s).position.is<ExecutionPosition::AtSignal>());
         EXPECT_EQ(s.get_task_result("wait-1"), nullptr);
       }},
      {"claimed meanwhile: a due delay is left to its holder", delay(Duration::from_secs(0), "t2"),
       false, false,
       [&](InMemoryBackend& s) { ASSERT_TRUE(*s.claim_task("i1", "d1", "runner", std::nullopt)); },
       [](const WorkflowSnapshot& s, InMemoryBackend&) {
         EXPECT_TRUE(in_progress(s).position.is<ExecutionPosition::AtDelay>());
       }},
      {"claimed meanwhile: the event stays for the holder", signal(std::nullopt, "t2"), true, false,
       [&](InMemoryBackend& s) {
         // The claimant on the wait node keeps the event, and no result is written for the wait.
         ASSERT_TRUE(*s.claim_task("i1", "wait-1", "runner", std::nullopt));
       },
       [](const WorkflowSnapshot& s, InMemoryBackend& store) {
         EXPECT_EQ(s.get_task_result("wait-1"), nullptr);
         EXPECT_EQ(*store.consume_event("i1", "approve"), std::optional(bytes("\"go\"")));
       }},
      {"claimed meanwhile: the request is left to the holder", ExecutionPosition::AtTask{"t2"},
       false, true,
       [&](InMemoryBackend& s) { ASSERT_TRUE(*s.claim_task("i1", "t2", "runner", std::nullopt)); },
       [](const WorkflowSnapshot& s, InMemoryBackend& store) {
         EXPECT_TRUE(s.state.is<WorkflowSnapshotState::InProgress>());
         EXPECT_TRUE(*store.get_signal("i1", SignalKind::Cancel));
       }},
      {"lapsed meanwhile: its holder loses the run", delay(Duration::from_secs(0), "t2"), false,
       false,
       [&](InMemoryBackend& s) {
         // A 1-second claim followed by a 1-second advance: the claim lapses at exactly the settle
         // time, so the search may move the run on.
         ASSERT_TRUE(*s.claim_task("i1", "d1", "runner", Duration::from_secs(1)));
         clock.advance(Duration::from_secs(1));
       },
       [&](const WorkflowSnapshot& s, InMemoryBackend& store) {
         EXPECT_EQ(in_progress(s).position, ExecutionPosition(ExecutionPosition::AtTask{"t2"}));
         // The lapsed claim went with the change: the runner's stale copy
         // cannot be written over it.
         auto stale = s;
         stale.update_position(ExecutionPosition::AtTask{"t9"}, clock);
         // (Its claim was the store's first: token 1.)
         EXPECT_EQ(store.save_held(stale, RunHold{"runner", "d1", 1, std::nullopt}, std::nullopt),
                   HoldAfterSave::Lost);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryBackend store(clock_);
    ASSERT_TRUE(store.save_snapshot(parked("i1", c.position)));
    if (c.event_queued) {
      ASSERT_TRUE(store.send_event("i1", "approve", bytes("\"go\"")));
    }
    if (c.cancel_requested) {
      ASSERT_TRUE(store.store_signal("i1", SignalKind::Cancel, request_by("ops", clock_)));
    }
    // The hook runs `meanwhile` between the search's scan and its settling, and is cleared
    // afterwards so later calls run no hook.
    InMemoryBackendTestAccess::after_scan(store, [&] { c.meanwhile(store); });
    auto tasks = store.find_available_tasks("w1", 10, {});
    ASSERT_TRUE(tasks) << tasks.error().display();
    InMemoryBackendTestAccess::after_scan(store, nullptr);
    c.expect(*store.load_snapshot("i1"), store);
  }
}

// A runner claims the node a run stands at and reads the run, while a
// search would settle it or apply its request. Either the runner reads the
// change, or the search sees the claim and leaves the run alone: a run the
// runner read unchanged must stay unchanged.
TEST_F(InMemorySearchTest, ASearchRacingARunnersClaimNeverChangesTheHeldRun) {
  struct Case {
    const char* name;
    const char* node;
    ExecutionPosition position;
    bool event;
    bool cancel;
  };
  // Each case is one a search would act on: a due delay, a wait with an event, or a pending
  // cancel. The claim goes on the node the run stands at.
  const Case cases[] = {
      {"due delay", "d1", delay(Duration::from_secs(0), "t2"), false, false},
      {"signal wait with an event", "wait-1", signal(std::nullopt, "t2"), true, false},
      {"pending cancel", "t2", ExecutionPosition::AtTask{"t2"}, false, true},
  };
  // Many rounds, each on a fresh store, so that both orders of claim and search get a chance to
  // occur.
  constexpr int kRounds = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      InMemoryBackend store(clock_);
      const auto before = parked("i1", c.position);
      ASSERT_TRUE(store.save_snapshot(before));
      if (c.event) {
        ASSERT_TRUE(store.send_event("i1", "approve", bytes("\"go\"")));
      }
      if (c.cancel) {
        ASSERT_TRUE(store.store_signal("i1", SignalKind::Cancel, request_by("o", clock_)));
      }

      // Both threads wait at the barrier and then start together, which varies which one reaches
      // the store first.
      std::barrier start(2);
      std::optional<WorkflowSnapshot> seen;
      // searched and seen are plain variables. Each thread writes its own, and they are read only
      // after both joins, which order those writes before the reads.
      bool searched = false;
      std::thread runner([&] {
        start.arrive_and_wait();
        // No expiry, so the claim cannot lapse while the searcher runs.
        auto claimed = store.claim_task("i1", c.node, "runner", std::nullopt);
        if (claimed && *claimed) seen = *store.load_snapshot("i1");
      });
      std::thread searcher([&] {
        start.arrive_and_wait();
        searched = store.find_available_tasks("w1", 5, {}).has_value();
      });
      runner.join();
      searcher.join();
      ASSERT_TRUE(searched);
      // The claim is expected to be granted in every round, whichever thread goes first.
      ASSERT_TRUE(seen);
      const auto after = *store.load_snapshot("i1");
      // If the runner read the run as saved, the search must have seen its claim and changed
      // nothing. If the runner read a settled run, nothing may have changed it after that read.
      if (*seen == before) {
        ASSERT_EQ(after, before) << "the search changed a run the runner held, round " << round;
      } else {
        EXPECT_EQ(after, *seen);
      }
    }
  }
}

}  // namespace
}  // namespace velmor::persistence
