/*
 * Unit tests for WorkflowSnapshot's lifecycle. A fixture builds snapshots against one shared
 * ManualClock. Each test drives state moves (position updates, task completion, pause, unpause,
 * cancel, complete, fail) and checks the resulting state variant, the timestamps, the task results
 * and the deadline and retry bookkeeping. The clock is advanced between calls so that updated_at
 * can be compared with exact offsets from kStart. The last tests cover the state query helpers,
 * the signal kind text mapping and what copies share.
 */
#include "velmor/core/snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "velmor/core/workflow_status.h"

namespace velmor::core {
namespace {

using State = WorkflowSnapshotState;
using Position = ExecutionPosition;

// Base Unix seconds for the fixture clock; expected updated_at values are written as kStart plus
// the seconds advanced.
constexpr std::int64_t kStart = 1'700'000'000;

class SnapshotTest : public ::testing::Test {
 protected:
  // The result of from_unix is dereferenced without a check, so only valid times may be passed.
  DateTime at(std::int64_t secs, std::uint32_t nanos = 0) {
    return *DateTime::from_unix(secs, nanos);
  }
  WorkflowSnapshot fresh() {
    // Each fresh snapshot reads the shared fixture clock, so its created_at reflects the clock's
    // time at the call.
    return WorkflowSnapshot::with_initial_input("order-42", "hash", Bytes("5"), clock);
  }
  // InProgress at task "charge" after "fetch", with a deadline and a retry state.
  WorkflowSnapshot busy() {
    auto s = fresh();
    s.update_position(Position::AtTask{"fetch"}, clock);
    s.mark_task_completed("fetch", Bytes("[1, 2]"), clock);
    s.update_position(Position::AtTask{"charge"}, clock);
    s.record_retry("charge", RetryPolicy{3, Duration::from_secs(1), 2.0f, {}}, "boom", "w1",
                   clock);
    s.set_task_deadline("charge", Duration::from_secs(30), clock);
    return s;
  }
  // std::get throws std::bad_variant_access when the state is not InProgress, so this is only
  // called where the test knows the state.
  const State::InProgress& in_progress(const WorkflowSnapshot& s) {
    return std::get<State::InProgress>(s.state.value);
  }

  // Starting 250 ms past kStart shows that created_at and updated_at are floored to whole seconds.
  // The clock lives for the whole test, so advances accumulate.
  ManualClock clock{*DateTime::from_unix(kStart, 250'000'000)};
};

TEST_F(SnapshotTest, NewSnapshotStartsInProgressAtNotStarted) {
  auto s = fresh();
  EXPECT_EQ(s.instance_id, "order-42");
  EXPECT_EQ(s.definition_hash, "hash");
  EXPECT_EQ(s.created_at, static_cast<std::uint64_t>(kStart));  // rounded down
  EXPECT_EQ(s.updated_at, s.created_at);
  EXPECT_EQ(s.state.state_text(), "InProgress");
  const auto& ip = in_progress(s);
  EXPECT_TRUE(ip.position.is<Position::NotStarted>());
  EXPECT_EQ(ip.position.variant_name(), "NotStarted");
  EXPECT_TRUE(ip.completed_tasks.empty());
  EXPECT_FALSE(ip.last_completed_task_id.has_value());
  EXPECT_EQ(s.initial_input, Bytes("5"));
  EXPECT_FALSE(s.task_deadline.has_value());
  EXPECT_TRUE(s.task_retries.empty());
}

TEST_F(SnapshotTest, MovesInProgressRecordResultsAndTouch) {
  auto s = fresh();
  clock.advance(Duration::from_secs(5));
  s.update_position(Position::AtTask{"fetch"}, clock);
  EXPECT_EQ(s.updated_at, static_cast<std::uint64_t>(kStart + 5));
  EXPECT_EQ(in_progress(s).position, Position(Position::AtTask{"fetch"}));

  clock.advance(Duration::from_secs(5));
  s.mark_task_completed("fetch", Bytes("first"), clock);
  // Completing the same task twice keeps one map entry holding the later output, and updated_at
  // follows the clock to kStart + 10.
  s.mark_task_completed("fetch", Bytes("second"), clock);
  EXPECT_EQ(s.updated_at, static_cast<std::uint64_t>(kStart + 10));
  const auto& ip = in_progress(s);
  ASSERT_EQ(ip.completed_tasks.size(), 1u);
  EXPECT_EQ(ip.completed_tasks.at("fetch"), (TaskResult{"fetch", Bytes("second")}));
  EXPECT_EQ(ip.last_completed_task_id, "fetch");
  EXPECT_EQ(s.get_last_task_output(), Bytes("second"));
  EXPECT_EQ(s.get_task_result_bytes("fetch"), Bytes("second"));
  // An unknown id yields nullptr rather than throwing.
  EXPECT_EQ(s.get_task_result("other"), nullptr);
  // created_at stays at construction time while updated_at moves.
  EXPECT_EQ(s.created_at, static_cast<std::uint64_t>(kStart));
}

TEST_F(SnapshotTest, MovesThatDoNotApplyLeaveTheSnapshotUntouched) {
  // Every state in which update_position, mark_task_completed and mark_paused
  // do not apply, reached from a busy snapshot.
  std::vector<std::pair<std::string, std::function<void(WorkflowSnapshot&)>>> to_states = {
      {"Paused",
       [&](WorkflowSnapshot& s) { s.mark_paused(PauseRequest::create("m", {}, clock), clock); }},
      {"Cancelled", [&](WorkflowSnapshot& s) { s.mark_cancelled({}, {}, {}, clock); }},
      {"Completed", [&](WorkflowSnapshot& s) { s.mark_completed(Bytes("out"), clock); }},
      {"Failed", [&](WorkflowSnapshot& s) { s.mark_failed("bad", clock); }},
  };
  // Each case starts from a new busy snapshot, so one move never leaks into the next case.
  for (auto& [name, move] : to_states) {
    auto s = busy();
    move(s);
    ASSERT_EQ(s.state.state_text(), name);
    // The copy is taken after the move. The calls below must leave the snapshot equal to it,
    // updated_at included, even though the clock moves 60 s.
    auto before = s;
    clock.advance(Duration::from_secs(60));
    s.update_position(Position::AtTask{"elsewhere"}, clock);
    s.mark_task_completed("charge", Bytes("late"), clock);
    // Skipped for Paused, because unpausing a paused run does apply.
    if (name != "Paused") s.mark_unpaused(clock);
    s.mark_paused(PauseRequest::create("again", "me", clock), clock);
    EXPECT_EQ(s, before) << name;
  }
  // Unpausing an InProgress snapshot changes nothing either.
  auto s = busy();
  auto before = s;
  clock.advance(Duration::from_secs(60));
  s.mark_unpaused(clock);
  EXPECT_EQ(s, before);
}

TEST_F(SnapshotTest, PauseThenUnpauseGivesBackTheRun) {
  auto s = busy();
  // Copies taken before pausing, so the round trip can be compared against them.
  auto ip = in_progress(s);
  auto retries = s.task_retries;
  ASSERT_TRUE(s.task_deadline.has_value());

  clock.advance(Duration::from_secs(7));
  auto request = PauseRequest{"maintenance", "ops", at(1)};  // requested_at is not used
  s.mark_paused(request, clock);
  ASSERT_TRUE(s.state.is<State::Paused>());
  const auto& p = std::get<State::Paused>(s.state.value);
  EXPECT_EQ(p.reason, "maintenance");
  EXPECT_EQ(p.paused_by, "ops");
  // paused_at comes from the clock, kStart + 7.25 s, while updated_at is floored to kStart + 7.
  EXPECT_EQ(p.paused_at, clock.now());
  EXPECT_EQ(p.position, ip.position);
  EXPECT_EQ(p.completed_tasks, ip.completed_tasks);
  EXPECT_EQ(p.last_completed_task_id, ip.last_completed_task_id);
  // Pausing drops the task deadline but leaves the retry state as it was.
  EXPECT_FALSE(s.task_deadline.has_value());
  EXPECT_EQ(s.task_retries, retries);
  EXPECT_EQ(s.updated_at, static_cast<std::uint64_t>(kStart + 7));

  // Results stay readable while paused, but there is no "last output" to run on.
  EXPECT_EQ(s.get_task_result_bytes("fetch"), Bytes("[1, 2]"));
  EXPECT_FALSE(s.get_last_task_output().has_value());

  clock.advance(Duration::from_secs(3));
  s.mark_unpaused(clock);
  // Unpausing restores the exact InProgress data, but the deadline cleared by the pause does not
  // come back.
  EXPECT_EQ(in_progress(s), ip);
  EXPECT_FALSE(s.task_deadline.has_value());
  EXPECT_EQ(s.task_retries, retries);
  // 7 s before pausing plus 3 s before unpausing gives kStart + 10.
  EXPECT_EQ(s.updated_at, static_cast<std::uint64_t>(kStart + 10));
}

TEST_F(SnapshotTest, CancelCarriesResultsAndKeepsRetries) {
  auto s = busy();
  auto results = in_progress(s).completed_tasks;
  auto retries = s.task_retries;
  clock.advance(Duration::from_secs(4));
  // Arguments are the reason, who cancelled and the interrupted task, as the checks below confirm.
  s.mark_cancelled("maintenance", "ops", "charge", clock);
  const auto& c = std::get<State::Cancelled>(s.state.value);
  EXPECT_EQ(c.reason, "maintenance");
  EXPECT_EQ(c.cancelled_by, "ops");
  EXPECT_EQ(c.cancelled_at, clock.now());
  EXPECT_EQ(c.completed_tasks, results);
  EXPECT_EQ(c.interrupted_at_task, "charge");
  EXPECT_FALSE(s.task_deadline.has_value());
  EXPECT_EQ(s.task_retries, retries);
  EXPECT_EQ(s.updated_at, static_cast<std::uint64_t>(kStart + 4));
  EXPECT_EQ(s.get_task_result_bytes("fetch"), Bytes("[1, 2]"));
  // Cancelled keeps the completed results readable but offers no last output.
  EXPECT_FALSE(s.get_last_task_output().has_value());
}

TEST_F(SnapshotTest, CancelOfAPausedRunKeepsItsResults) {
  auto s = busy();
  s.mark_paused(PauseRequest::create({}, {}, clock), clock);
  // Results carried into Paused survive the move on into Cancelled.
  s.mark_cancelled({}, {}, {}, clock);
  EXPECT_EQ(s.get_task_result_bytes("fetch"), Bytes("[1, 2]"));
}

TEST_F(SnapshotTest, CompleteAndFailApplyInEveryStateAndClearRetries) {
  // Entry 0 leaves the snapshot InProgress. The others first move it into each other state,
  // terminal ones included.
  std::vector<std::function<void(WorkflowSnapshot&)>> from = {
      [](WorkflowSnapshot&) {},
      [&](WorkflowSnapshot& s) { s.mark_paused(PauseRequest::create({}, {}, clock), clock); },
      [&](WorkflowSnapshot& s) { s.mark_cancelled({}, {}, {}, clock); },
      [&](WorkflowSnapshot& s) { s.mark_completed(Bytes("x"), clock); },
      [&](WorkflowSnapshot& s) { s.mark_failed("x", clock); },
  };
  for (std::size_t i = 0; i < from.size(); ++i) {
    auto done = busy();
    from[i](done);
    // The deadline is set directly so that every case has one to clear, even after an earlier move
    // removed it.
    done.task_deadline = TaskDeadline{"charge", at(kStart + 30), 30'000};
    // Advances accumulate across iterations, so updated_at is compared with the floored current
    // time rather than a fixed offset.
    clock.advance(Duration::from_secs(1));
    done.mark_completed(Bytes("final"), clock);
    EXPECT_EQ(done.state, State(State::Completed{Bytes("final")})) << i;
    EXPECT_FALSE(done.task_deadline.has_value());
    EXPECT_TRUE(done.task_retries.empty());
    EXPECT_EQ(done.updated_at, unix_seconds_floor(clock.now()));
    // Completed holds no task results, so lookups return nullptr.
    EXPECT_EQ(done.get_task_result("fetch"), nullptr);
    EXPECT_FALSE(done.get_last_task_output().has_value());

    auto failed = busy();
    from[i](failed);
    failed.task_deadline = TaskDeadline{"charge", at(kStart + 30), 30'000};
    clock.advance(Duration::from_secs(1));
    failed.mark_failed("ValueError: no", clock);
    EXPECT_EQ(failed.state, State(State::Failed{"ValueError: no"})) << i;
    EXPECT_FALSE(failed.task_deadline.has_value());
    EXPECT_TRUE(failed.task_retries.empty());
    EXPECT_EQ(failed.updated_at, unix_seconds_floor(clock.now()));
    // Failed likewise holds no task results.
    EXPECT_EQ(failed.get_task_result("fetch"), nullptr);
  }
}

TEST_F(SnapshotTest, LastTaskOutputNeedsAnEntryUnderTheLastId) {
  auto s = fresh();
  EXPECT_FALSE(s.get_last_task_output().has_value());
  // The id is set with no matching entry, showing that the last output needs both the id and its
  // stored result.
  std::get<State::InProgress>(s.state.value).last_completed_task_id = "missing";
  EXPECT_FALSE(s.get_last_task_output().has_value());
}

TEST_F(SnapshotTest, StateDetailsAndTerminalStatus) {
  const State in_progress_state = State::InProgress{};
  const State completed = State::Completed{Bytes("out")};
  const State failed = State::Failed{"boom"};
  const State cancelled = State::Cancelled{"why", "who", at(1), {}, {}};
  const State paused = State::Paused{"maintenance", "ops", at(1), {}, {}, {}};

  // Only InProgress has no status here; Paused, although resumable, still maps to a
  // WorkflowStatus.
  EXPECT_FALSE(in_progress_state.as_terminal_status().has_value());
  EXPECT_EQ(completed.as_terminal_status(), WorkflowStatus(WorkflowStatus::Completed{}));
  EXPECT_EQ(failed.as_terminal_status(), WorkflowStatus(WorkflowStatus::Failed{"boom"}));
  EXPECT_EQ(cancelled.as_terminal_status(),
            WorkflowStatus(WorkflowStatus::Cancelled{"why", "who"}));
  EXPECT_EQ(paused.as_terminal_status(),
            WorkflowStatus(WorkflowStatus::Paused{"maintenance", "ops"}));

  using Details = std::pair<std::optional<std::string>, std::optional<std::string>>;
  EXPECT_EQ(paused.pause_details(), Details("maintenance", "ops"));
  EXPECT_EQ(cancelled.cancellation_details(), Details("why", "who"));
  // Each details query returns nullopt unless the state is of the matching kind.
  EXPECT_FALSE(cancelled.pause_details().has_value());
  EXPECT_FALSE(paused.cancellation_details().has_value());
  EXPECT_FALSE(in_progress_state.pause_details().has_value());
  EXPECT_FALSE(completed.cancellation_details().has_value());

  EXPECT_EQ(completed.state_text(), "Completed");
  EXPECT_EQ(failed.state_text(), "Failed");
  EXPECT_EQ(cancelled.state_text(), "Cancelled");
  EXPECT_EQ(paused.state_text(), "Paused");
  EXPECT_EQ(WorkflowStatus(WorkflowStatus::AwaitingSignal{}).variant_name(), "AwaitingSignal");
}

TEST_F(SnapshotTest, ControlRequestKinds) {
  // The numeric values of the enum are fixed by the test, so reordering it would fail here.
  EXPECT_EQ(static_cast<int>(SignalKind::Cancel), 0);
  EXPECT_EQ(static_cast<int>(SignalKind::Pause), 1);
  EXPECT_EQ(signal_kind_text(SignalKind::Cancel), "Cancel");
  EXPECT_EQ(signal_kind_text(SignalKind::Pause), "Pause");
  EXPECT_EQ(signal_kind_from_text("Pause"), SignalKind::Pause);
  // Parsing is case-sensitive, so lowercase text is rejected.
  EXPECT_FALSE(signal_kind_from_text("pause").has_value());

  auto made = PauseRequest::create("r", "by", clock);
  EXPECT_EQ(made.requested_at, clock.now());
  // from_signal keeps the reason, the absent requester and the time as given.
  auto moved = PauseRequest::from_signal(SignalRequest{"r", std::nullopt, at(5)});
  EXPECT_EQ(moved, (PauseRequest{"r", std::nullopt, at(5)}));
}

TEST_F(SnapshotTest, CopiesShareBuffersButNotMaps) {
  auto s = busy();
  auto copy = s;
  // The copy gains an entry the original lacks, so the completed_tasks maps are separate.
  copy.mark_task_completed("other", Bytes("x"), clock);
  EXPECT_EQ(s.get_task_result("other"), nullptr);
  // Equal data pointers show that both snapshots view the same byte buffer for "fetch".
  EXPECT_EQ(copy.get_task_result_bytes("fetch")->view().data(),
            s.get_task_result_bytes("fetch")->view().data());
}

}  // namespace
}  // namespace velmor::core
