// PostgresBackend: the search for available tasks, against a fresh database
// per test. Delay and retry times follow the worker's (manual) clock; claim
// expiry follows the server's, so claims are written with SQL relative to now().
#include "task_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "pg_fixture.h"
#include "velmor/core/holder.h"
#include "velmor/postgres/backend.h"

namespace velmor::postgres {
namespace {

using core::AvailableTask;
using core::Bytes;
using core::DateTime;
using core::Duration;
using core::ExecutionPosition;
using core::WorkflowSnapshot;
using InProgress = core::WorkflowSnapshotState::InProgress;

constexpr std::int64_t S = 1'700'000'000;
const DateTime kNow = *DateTime::from_unix(S);

Bytes b(std::string_view text) {
  return Bytes::copy_of(text);
}

core::RetryPolicy policy(std::uint64_t initial_delay_secs) {
  return core::RetryPolicy{.max_retries = 3,
                           .initial_delay = Duration::from_secs(initial_delay_secs),
                           .backoff_multiplier = 1.0f,
                           .max_delay = std::nullopt};
}

class TaskSearchTest : public testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    clock_.set(kNow);
    auto opened = PostgresBackend::connect(url(), PoolOptions{}, clock_);
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = std::move(*opened);
  }

  WorkflowSnapshot fresh(std::string id, std::optional<Bytes> input = b("\"in\"")) {
    auto s = WorkflowSnapshot::with_initial_input(std::move(id), "hash", Bytes{}, clock_);
    s.initial_input = std::move(input);
    return s;
  }
  WorkflowSnapshot at_task(std::string id, std::string task) {
    auto s = fresh(std::move(id));
    s.update_position(ExecutionPosition::AtTask{std::move(task)}, clock_);
    return s;
  }
  WorkflowSnapshot at_delay(std::string id, DateTime wake_at, std::optional<std::string> next) {
    auto s = fresh(std::move(id));
    s.mark_task_completed("d", b("\"slept\""), clock_);
    s.update_position(ExecutionPosition::AtDelay{"d", kNow, wake_at, std::move(next)}, clock_);
    return s;
  }

  // Saves in order, each row a second older than the next, so that the
  // search's order is fixed: changed by hand, with the status set, so that
  // the database derives the row's columns again.
  void save_all(const std::vector<WorkflowSnapshot>& snapshots) {
    int n = 0;
    for (const auto& s : snapshots) {
      ASSERT_TRUE(store_->save_snapshot(s));
      sql("UPDATE velmor_workflow_snapshots SET updated_at = "
          "'2020-01-01 00:00:00+00'::TIMESTAMPTZ + $1 * INTERVAL '1 second', status = status "
          "WHERE instance_id = $2",
          {Param::int64(n++), Param::text(s.instance_id)});
    }
  }

  QueryResult sql(std::string_view statement, const Params& params = {}) {
    auto rows = store_->pool().execute(statement, params);
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? std::move(*rows) : QueryResult{};
  }
  std::int64_t count(std::string_view statement) {
    auto rows = sql(statement);
    return rows.empty() ? -1 : *rows.row().int64("n");
  }

  std::vector<AvailableTask> search(std::size_t limit = 10) {
    auto found = store_->find_available_tasks("w1", limit, {});
    EXPECT_TRUE(found) << found.error().display();
    return found ? *found : std::vector<AvailableTask>{};
  }
  static std::vector<std::string> ids(const std::vector<AvailableTask>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.instance_id + "/" + t.task_id);
    return out;
  }

  WorkflowSnapshot load(std::string_view id) {
    auto s = store_->load_snapshot(id);
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : WorkflowSnapshot{};
  }

  // The position's variant name of an in-progress snapshot, else its state text.
  std::string position_of(std::string_view id) {
    auto s = load(id);
    if (const auto* running = s.state.get_if<InProgress>()) {
      return std::string(running->position.variant_name());
    }
    return std::string(s.state.state_text());
  }

  core::ManualClock clock_;
  std::shared_ptr<PostgresBackend> store_;
};

TEST_F(TaskSearchTest, OffersReadyTasksOldestFirstUpToTheLimit) {
  save_all({at_task("a", "t1"), at_task("b", "t1"), at_task("c", "t1")});
  EXPECT_EQ(ids(search(2)), (std::vector<std::string>{"a/t1", "b/t1"}));
  EXPECT_EQ(ids(search(10)), (std::vector<std::string>{"a/t1", "b/t1", "c/t1"}));
  EXPECT_TRUE(search(0).empty());
  // Order is by last change: touching "a" moves it last.
  sql("UPDATE velmor_workflow_snapshots SET updated_at = now(), status = status "
      "WHERE instance_id = 'a'");
  EXPECT_EQ(ids(search(10)), (std::vector<std::string>{"b/t1", "c/t1", "a/t1"}));

  // A limit past a page's rows is met page after page, in the same order.
  sql("DELETE FROM velmor_workflow_snapshots");
  std::vector<WorkflowSnapshot> many;
  std::vector<std::string> expected;
  for (int i = 10; i < 50; ++i) {
    many.push_back(at_task("m" + std::to_string(i), "t1"));
    expected.push_back("m" + std::to_string(i) + "/t1");
  }
  save_all(many);
  EXPECT_EQ(ids(search(100)), expected);
}

TEST_F(TaskSearchTest, ExpiredClaimsArePurgedAndLiveClaimsHoldTheirTask) {
  save_all({at_task("live", "t1"), at_task("forever", "t1"), at_task("expired", "t1"),
            at_task("other-task", "t1")});
  sql("INSERT INTO velmor_task_claims (instance_id, task_id, worker_id, expires_at) VALUES "
      "('live', 't1', 'w9', now() + INTERVAL '1 hour'), "
      "('forever', 't1', 'w9', NULL), "
      "('expired', 't1', 'w9', now() - INTERVAL '1 second'), "
      "('other-task', 't0', 'w9', NULL)");
  EXPECT_EQ(ids(search(0)), std::vector<std::string>{});  // a search of nothing still purges
  EXPECT_EQ(count("SELECT count(*) AS n FROM velmor_task_claims WHERE instance_id = 'expired'"), 0);
  EXPECT_EQ(ids(search()), (std::vector<std::string>{"expired/t1", "other-task/t1"}));
  EXPECT_EQ(count("SELECT count(*) AS n FROM velmor_task_claims"), 3);
}

TEST_F(TaskSearchTest, LeavesOutInstancesThatMayNotRunNow) {
  auto completed = at_task("completed", "t1");
  completed.mark_completed(b("1"), clock_);
  auto paused = at_task("paused", "t1");
  paused.mark_paused(core::PauseRequest::create(std::nullopt, std::nullopt, clock_), clock_);
  auto has_result = at_task("has-result", "t1");
  has_result.mark_task_completed("t1", b("2"), clock_);
  auto retry_later = at_task("retry-later", "t1");
  const DateTime due = retry_later.record_retry("t1", policy(10), "boom", "w1", clock_);
  auto retry_now = at_task("retry-now", "t1");
  retry_now.record_retry("t1", policy(0), "boom", "w1", clock_);
  auto no_input = fresh("no-input", std::nullopt);
  no_input.update_position(ExecutionPosition::AtTask{"t1"}, clock_);
  auto lost_output = at_task("lost-output", "t2");
  lost_output.mark_task_completed("t1", b("3"), clock_);
  lost_output.state.get_if<InProgress>()->last_completed_task_id = "gone";
  save_all({completed, paused, has_result, retry_later, retry_now, no_input, lost_output,
            at_task("ready", "t1")});

  // A run standing at a task with a stored result was cut off before it
  // moved on: it is offered, and its next runner passes the task by. The
  // retries' last failures are this worker's ("w1"): they come after the
  // others, so that another worker's attempt comes first. A retry can go on
  // since its time, so it comes after the runs ready since their last change.
  EXPECT_EQ(ids(search()),
            (std::vector<std::string>{"has-result/t1", "ready/t1", "retry-now/t1"}));
  clock_.set(due);  // a retry due exactly now is offered
  EXPECT_EQ(ids(search()), (std::vector<std::string>{"has-result/t1", "ready/t1",
                                                     "retry-now/t1", "retry-later/t1"}));
  auto other = store_->find_available_tasks("w2", 10, {});
  ASSERT_TRUE(other);
  EXPECT_EQ(ids(*other), (std::vector<std::string>{"has-result/t1", "ready/t1", "retry-now/t1",
                                                   "retry-later/t1"}));
}

TEST_F(TaskSearchTest, InputIsTheLastOutputElseTheInitialInput) {
  auto second = at_task("second", "t2");
  second.mark_task_completed("t0", b("\"zero\""), clock_);
  second.mark_task_completed("t1", b("\"one\""), clock_);
  save_all({at_task("first", "t1"), second});
  auto tasks = search();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0], (AvailableTask{"first", "t1", "hash", b("\"in\"")}));
  EXPECT_EQ(tasks[1], (AvailableTask{"second", "t2", "hash", b("\"one\"")}));

  // The routine on its own: the count decides the source.
  EXPECT_EQ(task_claim_store::build_available_task(second, "t2", 0)->input, b("\"in\""));
  EXPECT_EQ(task_claim_store::build_available_task(fresh("x", std::nullopt), "t1", 0),
            std::nullopt);
}

TEST_F(TaskSearchTest, ADueDelayMovesOnToItsTaskOrCompletesTheWorkflow) {
  auto no_result = at_delay("last-empty", kNow, std::nullopt);
  no_result.state.get_if<InProgress>()->completed_tasks.clear();
  no_result.state.get_if<InProgress>()->last_completed_task_id.reset();
  save_all({at_delay("next", kNow, "t2"), at_delay("last", kNow, std::nullopt), no_result,
            at_delay("not-due", kNow.saturating_add(Duration::from_nanos(1)), "t2")});

  // Moved on and offered in the same call, with the delay's result as input.
  EXPECT_EQ(search(), (std::vector<AvailableTask>{{"next", "t2", "hash", b("\"slept\"")}}));
  auto next = load("next");
  ASSERT_TRUE(next.state.is<InProgress>());
  EXPECT_EQ(next.state.get_if<InProgress>()->position,
            ExecutionPosition(ExecutionPosition::AtTask{"t2"}));
  auto last = load("last");
  ASSERT_TRUE(last.state.is<core::WorkflowSnapshotState::Completed>());
  EXPECT_EQ(last.state.get_if<core::WorkflowSnapshotState::Completed>()->final_output,
            b("\"slept\""));
  EXPECT_EQ(load("last-empty").state.get_if<core::WorkflowSnapshotState::Completed>()->final_output,
            Bytes{});
  EXPECT_EQ(position_of("not-due"), "AtDelay");
  // Each settled delay was stored like a save: derived columns and a history row.
  EXPECT_EQ(count("SELECT count(*) AS n FROM velmor_workflow_snapshots WHERE instance_id = 'next' "
                  "AND current_task_id = 't2' AND position_kind = 'AtTask' "
                  "AND delay_wake_at IS NULL"),
            1);
  EXPECT_EQ(count("SELECT count(*) AS n FROM velmor_workflow_snapshot_history "
                  "WHERE instance_id IN ('next', 'last')"),
            4);
  EXPECT_EQ(count("SELECT count(*) AS n FROM velmor_workflow_tasks "
                  "WHERE instance_id = 'next' AND task_id = 't2' AND status = 'active'"),
            1);
}

// A backlog of due delays (more than a page) is taken in the order the runs
// fell due, not in the order they were parked, whether or not a run parked
// before them is not yet due.
TEST_F(TaskSearchTest, ABacklogOfDueDelaysIsTakenInTheOrderTheyFellDue) {
  const DateTime tomorrow = core::Clock::system().now().saturating_add(Duration::from_secs(86400));
  for (const bool not_due_first : {false, true}) {
    SCOPED_TRACE(not_due_first ? "a run not yet due first" : "every run due");
    sql("DELETE FROM velmor_workflow_snapshots");
    std::vector<WorkflowSnapshot> runs;
    if (not_due_first) runs.push_back(at_delay("tomorrow", tomorrow, "t2"));
    // Parked latest first: "due-39" was parked first and falls due last.
    for (int i = 39; i >= 0; --i) {
      runs.push_back(at_delay("due-" + std::to_string(i),
                              *DateTime::from_unix(S - 100 + i), "t2"));
    }
    save_all(runs);
    EXPECT_EQ(ids(search(1)), std::vector<std::string>{"due-0/t2"});
    EXPECT_EQ(ids(search(2)), (std::vector<std::string>{"due-1/t2", "due-2/t2"}));
    EXPECT_EQ(position_of("due-3"), "AtDelay");
    if (not_due_first) {
      EXPECT_EQ(position_of("tomorrow"), "AtDelay");
    }
  }
}

// A signal wait that no one holds is moved on by its oldest event, also past
// its timeout, or, with no event, once its timeout has passed: the result is
// recorded under the wait's id, and the run goes on to its next task (offered
// at once, with the result as input) or completes with it.
TEST_F(TaskSearchTest, SignalWaitsSettleWithTheirEventOrTheirTimeout) {
  auto wait = [&](std::string id, std::optional<DateTime> wake_at,
                  std::optional<std::string> next) {
    auto s = fresh(std::move(id));
    s.update_position(ExecutionPosition::AtSignal{"s", "go", wake_at, std::move(next)}, clock_);
    return s;
  };
  const DateTime past = *DateTime::from_unix(S - 1);
  const DateTime later = *DateTime::from_unix(S + 60);
  save_all({wait("event", std::nullopt, "t2"), wait("event-unnamed", std::nullopt, "t2"),
            wait("event-late", past, std::nullopt), wait("timeout", past, std::nullopt),
            wait("timeout-next", kNow, "t2"), wait("waiting", later, "t2"),
            wait("other-signal", std::nullopt, "t2"), wait("other-unnamed", std::nullopt, "t2")});
  for (auto [id, name, payload] :
       {std::tuple{"event", "go", "\"first\""}, std::tuple{"event", "go", "\"second\""},
        std::tuple{"event-unnamed", "go", "1"}, std::tuple{"event-late", "go", "2"},
        std::tuple{"other-signal", "stop", "3"}, std::tuple{"other-unnamed", "stop", "4"}}) {
    ASSERT_TRUE(store_->send_event(id, name, b(payload)));
  }
  // Rows written before the position column existed, or the awaited
  // signal's, are decoded and judged too.
  sql("UPDATE velmor_workflow_snapshots SET position_kind = NULL WHERE instance_id = 'event'");
  sql("UPDATE velmor_workflow_snapshots SET awaited_signal = NULL "
      "WHERE instance_id IN ('event-unnamed', 'other-unnamed')");

  // The timeout passed before the events arrived: that run could go on first.
  EXPECT_EQ(search(), (std::vector<AvailableTask>{{"timeout-next", "t2", "hash", Bytes{}},
                                                  {"event", "t2", "hash", b("\"first\"")},
                                                  {"event-unnamed", "t2", "hash", b("1")}}));
  EXPECT_EQ(load("event").get_task_result_bytes("s"), b("\"first\""));
  EXPECT_EQ(load("timeout-next").get_task_result_bytes("s"), Bytes{});
  const auto completed_with = [&](std::string_view id) {
    auto s = load(id);
    const auto* done = s.state.get_if<core::WorkflowSnapshotState::Completed>();
    return done ? std::optional<Bytes>(done->final_output) : std::nullopt;
  };
  EXPECT_EQ(completed_with("event-late"), b("2"));  // the event wins over the passed timeout
  EXPECT_EQ(completed_with("timeout"), Bytes{});
  EXPECT_EQ(position_of("waiting"), "AtSignal");
  EXPECT_EQ(position_of("other-signal"), "AtSignal");
  EXPECT_EQ(position_of("other-unnamed"), "AtSignal");
  // Each event was taken with the save that recorded it; the rest wait.
  auto left = sql("SELECT string_agg(instance_id || ':' || convert_from(payload, 'UTF8'), ' ' "
                  "ORDER BY id) AS v FROM velmor_workflow_events");
  EXPECT_EQ(left.row().text("v"), "event:\"second\" other-signal:3 other-unnamed:4");
  EXPECT_EQ(count("SELECT count(*) AS n FROM velmor_workflow_snapshot_history"), 8 + 5);
  EXPECT_EQ(count("SELECT count(*) AS n FROM velmor_workflow_tasks "
                  "WHERE task_id = 't2' AND status = 'active'"),
            3);
  EXPECT_EQ(count("SELECT count(*) AS n FROM velmor_task_claims"), 0);
}

// An event sent while its run reaches the wait is never missed: the save
// and the event go at once, on sessions of their own, for runs that stood at
// a task before and for runs whose first row is the wait; every run is then
// carried on by the search with its event.
TEST_F(TaskSearchTest, AnEventSentAsItsRunReachesTheWaitIsNeverMissed) {
  constexpr int kRuns = 100;
  auto sender = PostgresBackend::connect(url(), PoolOptions{}, clock_);
  ASSERT_TRUE(sender) << sender.error().display();
  const auto wait = [&](const std::string& id) {
    auto s = fresh(id);
    s.update_position(ExecutionPosition::AtSignal{"s", "go", std::nullopt, "t2"}, clock_);
    return s;
  };
  std::vector<std::string> expected;
  for (int i = 0; i < kRuns; ++i) {
    const std::string id = (i % 2 == 0 ? "stood-" : "first-") + std::to_string(i);
    if (i % 2 == 0) {
      ASSERT_TRUE(store_->save_snapshot(at_task(id, "t1")));
    }
    const auto reaching = wait(id);
    std::thread saver([&] { EXPECT_TRUE(store_->save_snapshot(reaching)); });
    EXPECT_TRUE((*sender)->send_event(id, "go", b("1")));
    saver.join();
    expected.push_back(id + "/t2");
  }
  std::vector<std::string> found;
  for (const AvailableTask& t : search(kRuns + 1)) found.push_back(t.instance_id + "/" + t.task_id);
  std::ranges::sort(found);
  std::ranges::sort(expected);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(count("SELECT count(*) AS n FROM velmor_workflow_events"), 0);
}

// A pending request keeps its run out of the result. The search applies it,
// cancel before pause, at whatever node the run stands, unless someone holds
// that node: its holder applies the request around its work.
TEST_F(TaskSearchTest, PendingRequestsAreNeverOfferedAndAppliedWhenNoOneHoldsTheRun) {
  auto signal = fresh("at-signal");
  signal.update_position(ExecutionPosition::AtSignal{"s", "go", std::nullopt, "t2"}, clock_);
  auto join = fresh("at-join");
  join.update_position(ExecutionPosition::AtJoin{"j", {}}, clock_);
  save_all({at_task("cancel", "t1"), at_task("pause", "t1"), at_task("both", "t1"),
            at_delay("due-delay", kNow, "t2"), at_task("held", "t1"), signal, join,
            at_delay("held-delay", kNow, "t2")});
  ASSERT_TRUE(store_->send_event("at-signal", "go", b("1")));
  sql("INSERT INTO velmor_workflow_signals (instance_id, kind, reason, requested_by) VALUES "
      "('cancel', 'Cancel', 'r', 'u'), ('pause', 'Pause', NULL, NULL), "
      "('both', 'Pause', NULL, NULL), ('both', 'Cancel', NULL, NULL), "
      "('due-delay', 'Pause', NULL, NULL), ('held', 'Cancel', NULL, NULL), "
      "('at-signal', 'Cancel', NULL, NULL), ('at-join', 'Pause', NULL, NULL), "
      "('held-delay', 'Cancel', NULL, NULL)");
  sql("INSERT INTO velmor_task_claims (instance_id, task_id, worker_id, expires_at) VALUES "
      "('held', 't1', 'w9', now() + INTERVAL '1 hour'), "
      "('held-delay', 'd', 'w9', now() + INTERVAL '1 hour')");

  EXPECT_TRUE(search().empty());

  const auto cancelled_at = [&](std::string_view id) -> std::optional<std::string> {
    const auto s = load(id);
    const auto* cancelled = s.state.get_if<core::WorkflowSnapshotState::Cancelled>();
    if (cancelled == nullptr) return "not cancelled";
    return cancelled->interrupted_at_task;
  };
  const auto cancel = load("cancel");
  const auto* cancelled = cancel.state.get_if<core::WorkflowSnapshotState::Cancelled>();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->reason, "r");
  EXPECT_EQ(cancelled->cancelled_by, "u");
  EXPECT_EQ(cancelled_at("cancel"), "t1");
  EXPECT_EQ(cancelled_at("both"), "t1");
  EXPECT_EQ(cancelled_at("at-signal"), "s");  // the wait's event is left queued
  EXPECT_TRUE(load("pause").state.is<core::WorkflowSnapshotState::Paused>());
  EXPECT_TRUE(load("at-join").state.is<core::WorkflowSnapshotState::Paused>());
  // A due delay is paused where it stands, not moved on.
  const auto delay = load("due-delay");
  const auto* paused = delay.state.get_if<core::WorkflowSnapshotState::Paused>();
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->position.is<ExecutionPosition::AtDelay>());
  EXPECT_TRUE(load("held").state.is<InProgress>());
  EXPECT_EQ(position_of("held-delay"), "AtDelay");
  // Applied requests are consumed (a cancelled run's pause with its cancel,
  // as after a runner's checks); the search's own claims never outlive it.
  auto left =
      sql("SELECT string_agg(instance_id || ':' || kind, ' ' ORDER BY instance_id) AS v "
          "FROM velmor_workflow_signals");
  EXPECT_EQ(left.row().text("v"), "held:Cancel held-delay:Cancel");
  EXPECT_EQ(count("SELECT count(*) AS n FROM velmor_task_claims"), 2);
  EXPECT_EQ(count("SELECT count(*) AS n FROM velmor_workflow_events"), 1);
}

// A run whose node someone holds is neither offered nor moved on, whatever
// kind of node it stands at, and held runs never use up the limit.
TEST_F(TaskSearchTest, HeldRunsAreLeftToTheirHolders) {
  auto signal = fresh("held-signal");
  signal.update_position(ExecutionPosition::AtSignal{"s", "go", std::nullopt, "t2"}, clock_);
  auto join = fresh("held-join");
  join.update_position(ExecutionPosition::AtJoin{"j", {}}, clock_);
  // Node ids are free text: a comma or a quote cannot split the held list.
  auto odd = fresh("held-odd");
  odd.update_position(ExecutionPosition::AtJoin{"j,\"ü\"", {}}, clock_);
  std::vector<WorkflowSnapshot> runs{at_task("held-task", "t1"), at_delay("held-delay", kNow, "t2"),
                                     signal, join, odd};
  for (int i = 0; i < 20; ++i) runs.push_back(at_delay("held-" + std::to_string(i), kNow, "t2"));
  runs.push_back(at_task("free", "t1"));
  save_all(runs);
  ASSERT_TRUE(store_->send_event("held-signal", "go", b("1")));
  sql("INSERT INTO velmor_task_claims (instance_id, task_id, worker_id, expires_at) "
      "SELECT instance_id, CASE instance_id WHEN 'held-task' THEN 't1' WHEN 'held-signal' "
      "THEN 's' WHEN 'held-join' THEN 'j' WHEN 'held-odd' THEN 'j,\"ü\"' ELSE 'd' END, 'w9', "
      "now() + INTERVAL '1 hour' "
      "FROM velmor_workflow_snapshots WHERE instance_id LIKE 'held-%'");

  EXPECT_EQ(ids(search(1)), std::vector<std::string>{"free/t1"});
  for (const char* id : {"held-delay", "held-signal", "held-join", "held-7"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(load(id).state.is<InProgress>());
    EXPECT_NE(position_of(id), "AtTask") << "moved on";
  }
  EXPECT_EQ(position_of("held-task"), "AtTask");
  EXPECT_EQ(count("SELECT count(*) AS n FROM velmor_workflow_events"), 1);
  EXPECT_EQ(count("SELECT count(*) AS n FROM velmor_workflow_snapshot_history"), 26);
}

// The engine id a child process makes for itself before it ends (and is
// reaped): an engine on this machine whose process is gone.
std::string id_of_a_gone_engine() {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t child = fork();
  if (child == 0) {
    const std::string id = core::holder::engine_holder_id(1);
    (void)!write(fds[1], id.data(), id.size());
    _exit(0);
  }
  close(fds[1]);
  std::string id;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) id.append(buffer, n);
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return id;
}

// A run held by a durable engine whose process on this machine is gone is
// free at once: the search drops that claim (and only that very claim) and
// offers the run. A live engine's claim, or one of another machine, holds.
TEST_F(TaskSearchTest, AGoneEnginesClaimHoldsNothing) {
  const std::string gone = id_of_a_gone_engine();
  ASSERT_TRUE(gone.starts_with(core::holder::kEnginePrefix));
  const std::string alive = core::holder::engine_holder_id(2);
  const std::string elsewhere = "durable-engine:00000000-0000-0000-0000-000000000000" +
                                gone.substr(gone.find(':', std::string("durable-engine:").size()));
  save_all({at_task("gone", "t1"), at_task("alive", "t1"), at_task("elsewhere", "t1")});
  sql("INSERT INTO velmor_task_claims (instance_id, task_id, worker_id, expires_at) VALUES "
      "('gone', 't1', $1, now() + INTERVAL '1 hour'), "
      "('alive', 't1', $2, now() + INTERVAL '1 hour'), "
      "('elsewhere', 't1', $3, now() + INTERVAL '1 hour')",
      {Param::text(gone), Param::text(alive), Param::text(elsewhere)});

  EXPECT_EQ(ids(search(5)), std::vector<std::string>{"gone/t1"});
  EXPECT_EQ(count("SELECT count(*) AS n FROM velmor_task_claims"), 2);
}

// Every search reads the claims of the durable engines it can judge, those
// of this machine and PID namespace, as a range of the byte-ordered holder
// index: the claims of other machines, however many and however close their
// ids sort to this machine's, are never read, in a custom plan or a generic
// one. Shown by the rows the statement's plan reads from the claims table.
TEST_F(TaskSearchTest, TheEnginesClaimsReadAreThisMachinesOnly) {
  const auto prefix = core::holder::this_machine_prefix();
  if (!prefix) GTEST_SKIP() << "this machine's boot id or PID namespace cannot be read";
  const auto statement = task_search::engine_claims();
  ASSERT_TRUE(statement);
  // "durable-engine:<boot id>:<namespace>:" and ids around it in byte order.
  const std::string boot_and_namespace = prefix->substr(0, prefix->size() - 1);
  const std::string namespace_start = prefix->substr(0, prefix->rfind(':', prefix->size() - 2) + 1);
  std::string other_boot = *prefix;
  other_boot[core::holder::kEnginePrefix.size()] ^= 1;  // another boot id's first digit
  const std::string others[] = {
      other_boot,
      boot_and_namespace + "0:",  // a namespace whose number goes on
      boot_and_namespace + ";",   // just past every id of this machine
      namespace_start + "1:",     // another namespace
      "worker-",
  };
  for (const std::string& start : others) {
    sql("INSERT INTO velmor_task_claims (instance_id, task_id, worker_id, expires_at) "
        "SELECT $1 || g, 't1', $1 || g || ':1:1:host', now() + INTERVAL '1 hour' "
        "FROM generate_series(1, 1000) AS g",
        {Param::text(start)});
  }
  const std::string mine = core::holder::engine_holder_id(3);
  sql("INSERT INTO velmor_task_claims (instance_id, task_id, worker_id, expires_at) "
      "VALUES ('mine', 't1', $1, now() + INTERVAL '1 hour')",
      {Param::text(mine)});
  sql("ANALYZE velmor_task_claims");

  // The statement prepared as the search's session prepares it, run with its
  // parameters (handed over through settings: EXECUTE takes no bound
  // parameters) under either kind of plan: the rows that its scans of the
  // claims table read, returned or filtered out.
  const auto rows_read = [&](const char* mode) -> std::int64_t {
    Connection conn = connect_plain();
    auto prepared =
        conn.execute_script("PREPARE engine_claims (TEXT, TEXT) AS " + std::string(statement->sql));
    auto set = conn.execute(
        "SELECT set_config('velmor_test.prefix', $1, false), "
        "set_config('velmor_test.past', $2, false), set_config('plan_cache_mode', $3, false)",
        {statement->params[0], statement->params[1], Param::text(mode)});
    if (!prepared || !set) return -2;
    auto plan = conn.fetch_one(
        "EXPLAIN (ANALYZE, FORMAT JSON) EXECUTE engine_claims("
        "current_setting('velmor_test.prefix'), current_setting('velmor_test.past'))");
    if (!plan) return -2;
    auto read = conn.fetch_one(
        "SELECT COALESCE(sum(COALESCE((node->>'Actual Rows')::BIGINT, 0) "
        "+ COALESCE((node->>'Rows Removed by Filter')::BIGINT, 0) "
        "+ COALESCE((node->>'Rows Removed by Index Recheck')::BIGINT, 0)), -1) AS n "
        "FROM jsonb_path_query($1::JSONB, 'strict $.**') AS node "
        "WHERE jsonb_typeof(node) = 'object' AND node->>'Relation Name' = 'velmor_task_claims'",
        {Param::text(plan->row().text("QUERY PLAN"))});
    return read ? *read->row().int64("n") : -3;
  };

  // As the table is made, and with holder ids in a collation of their own
  // (as in a database whose default is not "C").
  const bool icu = count("SELECT count(*) AS n FROM pg_collation WHERE collname = 'und-x-icu'") > 0;
  for (const bool reordered : {false, true}) {
    if (reordered && !icu) break;
    SCOPED_TRACE(reordered ? "holder ids in an ICU collation" : "as made");
    if (reordered) {
      sql("ALTER TABLE velmor_task_claims ALTER COLUMN worker_id TYPE TEXT COLLATE \"und-x-icu\"");
      sql("ANALYZE velmor_task_claims");
    }
    auto read = connect_plain().execute(statement->sql, statement->params);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->row().text("worker_id"), mine);
    EXPECT_EQ(rows_read("force_custom_plan"), 1);
    EXPECT_EQ(rows_read("force_generic_plan"), 1);
  }
}

// A run standing at a join is offered like one at a task: the join's id as
// the task, the last output (else the initial input) as input.
TEST_F(TaskSearchTest, JoinsAreOfferedLikeTasks) {
  auto join = fresh("join");
  join.mark_task_completed("a", b("\"A\""), clock_);
  join.mark_task_completed("b", b("\"B\""), clock_);
  join.update_position(ExecutionPosition::AtJoin{"j", {}}, clock_);
  auto done = join;
  done.instance_id = "done";
  done.mark_task_completed("j", b("\"J\""), clock_);
  auto fork = fresh("fork");
  fork.update_position(ExecutionPosition::AtFork{"f", {}, kNow}, clock_);
  save_all({join, done, fork});
  EXPECT_EQ(search(), (std::vector<AvailableTask>{{"join", "j", "hash", b("\"B\"")},
                                                  {"done", "j", "hash", b("\"J\"")}}));
}

// Only runs of the served workflows are offered or moved on, and runs of
// others, however many and old, do not hide them.
TEST_F(TaskSearchTest, OnlyServedWorkflowsAreOfferedAndMovedOn) {
  std::vector<WorkflowSnapshot> runs;
  for (int i = 0; i < 40; ++i) {
    auto other = at_task("other-" + std::to_string(i), "t1");
    other.definition_hash = "other-hash";
    runs.push_back(other);
  }
  auto other_delay = at_delay("other-delay", kNow, "t2");
  other_delay.definition_hash = "other-hash";
  runs.push_back(other_delay);
  runs.push_back(at_task("served", "t1"));
  save_all(runs);

  const std::vector<std::string> served{"hash", "third-hash"};
  auto found = store_->find_available_tasks("w1", 1, served);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(ids(*found), std::vector<std::string>{"served/t1"});
  EXPECT_EQ(position_of("other-delay"), "AtDelay");
  // Without a list every workflow is served.
  EXPECT_EQ(ids(search(1)), std::vector<std::string>{"other-0/t1"});
}

// Instances that cannot run now, however old, do not use up the limit: with
// a limit of one the ready instance behind them is found.
TEST_F(TaskSearchTest, ParkedAndWaitingInstancesDoNotHideReadyOnes) {
  std::vector<WorkflowSnapshot> parked;
  for (int i = 0; i < 20; ++i) {
    auto retry = at_task("retry-" + std::to_string(i), "t1");
    retry.record_retry("t1", policy(60), "boom", "w1", clock_);
    parked.push_back(retry);
  }
  auto signal = fresh("signal");
  signal.update_position(ExecutionPosition::AtSignal{"s", "go", std::nullopt, "t2"}, clock_);
  parked.push_back(signal);
  parked.push_back(at_delay("not-due", kNow.saturating_add(Duration::from_secs(60)), "t2"));
  parked.push_back(at_task("ready", "t1"));
  save_all(parked);
  EXPECT_EQ(ids(search(1)), std::vector<std::string>{"ready/t1"});

  // The pages follow one another whatever style and zone the sessions show
  // time stamps in (as PGDATESTYLE and PGTZ in a client's environment would);
  // "IST" is printed for India's zone but read as Israel's.
  sql("ALTER DATABASE " + database() + " SET DateStyle = 'Postgres, MDY'");
  sql("ALTER DATABASE " + database() + " SET TimeZone = 'Asia/Kolkata'");
  auto other = PostgresBackend::connect(url(), PoolOptions{}, clock_);
  ASSERT_TRUE(other) << other.error().display();
  auto found = (*other)->find_available_tasks("w2", 1, {});
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(ids(*found), std::vector<std::string>{"ready/t1"});
}

// One bad row fails no search: a document that does not decode, or that
// names another instance than its row, is passed over and left as it is.
TEST_F(TaskSearchTest, UnreadableRowsArePassedOverAndLeftAsTheyAre) {
  save_all({at_task("broken", "t1"), at_delay("stranger", kNow, "t2"), at_delay("due", kNow, "t2"),
            at_task("ready", "t1")});
  sql("UPDATE velmor_workflow_snapshots SET data = '\\x7b'::BYTEA WHERE instance_id = 'broken'");
  // Due before "due", naming another run.
  auto foreign = store_->encode(at_delay("ready", *DateTime::from_unix(S - 10), "t2"));
  ASSERT_TRUE(foreign);
  sql("UPDATE velmor_workflow_snapshots SET data = $1 WHERE instance_id = 'stranger'",
      {Param::bytes(*foreign)});

  EXPECT_EQ(ids(search(2)), (std::vector<std::string>{"ready/t1", "due/t2"}));
  auto untouched = sql(
      "SELECT string_agg(instance_id || ':' || status || ':' || encode(data, 'escape'), ' ' "
      "ORDER BY instance_id) AS v FROM velmor_workflow_snapshots "
      "WHERE instance_id IN ('broken', 'stranger')");
  EXPECT_EQ(untouched.row().text("v"),
            "broken:InProgress:{ stranger:InProgress:" + std::string(foreign->view()));
  EXPECT_EQ(position_of("ready"), "AtTask");
}

// The settling of a due delay waits for the snapshot's row lock; whatever the
// lock's holder commits meanwhile wins over what the search had read.
TEST_F(TaskSearchTest, ASettlingRechecksTheSnapshotUnderItsRowLock) {
  struct Case {
    const char* name;
    bool cancel_meanwhile;  // else a pause request arrives meanwhile
  };
  for (const Case& c : {Case{"cancelled meanwhile", true}, Case{"pause requested", false}}) {
    SCOPED_TRACE(c.name);
    const std::string id = c.cancel_meanwhile ? "cancelled" : "requested";
    save_all({at_delay(id, kNow, "t2")});

    auto holder = connect_plain();
    ASSERT_TRUE(holder.execute_script("BEGIN"));
    ASSERT_TRUE(holder.execute(
        "SELECT data FROM velmor_workflow_snapshots WHERE instance_id = $1 FOR UPDATE",
        {Param::text(id)}));

    std::optional<persistence::BackendResult<std::vector<AvailableTask>>> found;
    std::thread searcher([&] { found = store_->find_available_tasks("w1", 10, {}); });
    // Wait until the search blocks on the row lock.
    for (int i = 0; i < 500; ++i) {
      if (count("SELECT count(*) AS n FROM pg_stat_activity "
                "WHERE datname = current_database() AND wait_event_type = 'Lock'") > 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (c.cancel_meanwhile) {
      auto cancelled = at_delay(id, kNow, "t2");
      cancelled.mark_cancelled(std::nullopt, std::nullopt, std::nullopt, clock_);
      auto document = store_->encode(cancelled);
      ASSERT_TRUE(document);
      ASSERT_TRUE(
          holder.execute("UPDATE velmor_workflow_snapshots SET data = $1, status = 'Cancelled' "
                         "WHERE instance_id = $2",
                         {Param::bytes(*document), Param::text(id)}));
    } else {
      ASSERT_TRUE(holder.execute(
          "INSERT INTO velmor_workflow_signals (instance_id, kind) VALUES ($1, 'Pause')",
          {Param::text(id)}));
    }
    ASSERT_TRUE(holder.execute_script("COMMIT"));
    searcher.join();

    ASSERT_TRUE(found && *found) << (found ? found->error().display() : "no result");
    EXPECT_TRUE((*found)->empty());
    auto stored = load(id);
    if (c.cancel_meanwhile) {
      EXPECT_TRUE(stored.state.is<core::WorkflowSnapshotState::Cancelled>());
    } else {
      const auto* running = stored.state.get_if<InProgress>();
      ASSERT_TRUE(running);
      EXPECT_TRUE(running->position.is<ExecutionPosition::AtDelay>());
    }
  }
}

// The settling takes the parked node's claim inside its transaction: a
// runner that claims the node at the same moment makes it wait, and once the
// runner holds the claim the run is left to it.
TEST_F(TaskSearchTest, ASettlingWaitsForARunnerClaimingTheParkedNode) {
  for (const bool runner_keeps_it : {true, false}) {
    SCOPED_TRACE(runner_keeps_it ? "runner keeps its claim" : "runner gives up");
    const std::string id = runner_keeps_it ? "kept" : "given-up";
    save_all({at_delay(id, kNow, "t2")});

    auto runner = connect_plain();
    ASSERT_TRUE(runner.execute_script("BEGIN"));
    ASSERT_TRUE(runner.execute(
        "INSERT INTO velmor_task_claims (instance_id, task_id, worker_id, expires_at) "
        "VALUES ($1, 'd', 'runner', now() + INTERVAL '1 hour')",
        {Param::text(id)}));

    std::optional<persistence::BackendResult<std::vector<AvailableTask>>> found;
    std::thread searcher([&] { found = store_->find_available_tasks("w1", 10, {}); });
    for (int i = 0; i < 500; ++i) {
      if (count("SELECT count(*) AS n FROM pg_stat_activity "
                "WHERE datname = current_database() AND wait_event_type = 'Lock'") > 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(runner.execute_script(runner_keeps_it ? "COMMIT" : "ROLLBACK"));
    searcher.join();

    ASSERT_TRUE(found && *found) << (found ? found->error().display() : "no result");
    if (runner_keeps_it) {
      EXPECT_TRUE((*found)->empty());
      EXPECT_EQ(position_of(id), "AtDelay");
      EXPECT_EQ(count("SELECT count(*) AS n FROM velmor_task_claims WHERE worker_id = 'runner'"),
                1);
    } else {
      EXPECT_EQ(ids(**found), std::vector<std::string>{id + "/t2"});
      EXPECT_EQ(position_of(id), "AtTask");
    }
    EXPECT_EQ(count("SELECT count(*) AS n FROM velmor_task_claims WHERE worker_id = 'w1'"), 0);
    sql("DELETE FROM velmor_task_claims");
    sql("DELETE FROM velmor_workflow_snapshots");
  }
}

}  // namespace
}  // namespace velmor::postgres
