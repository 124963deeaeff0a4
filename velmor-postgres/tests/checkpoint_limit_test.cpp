// A checkpoint larger than PostgreSQL can store and read back is refused by
// the store before any of it is sent: the session lives on, and the stored
// run stays as it was. A run whose step, or the signal's payload its wait
// takes, makes such a checkpoint ends failed, stored failed without the
// output, whoever carries it on; a payload that no checkpoint could hold is
// refused as it is sent. The store's limit is lowered to a few kilobytes
// here, so that no test needs documents of half a gigabyte.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../velmor-runtime/tests/runtime_fixtures.h"
#include "backend_internal.h"
#include "messages.h"
#include "store_fixture.h"
#include "velmor/persistence/serialization/json.h"
#include "velmor/runtime/claim_keeper.h"
#include "velmor/runtime/execution/lifecycle.h"
#include "velmor/runtime/held_run.h"
#include "velmor/runtime/worker.h"

namespace velmor::postgres::testing {
namespace {

namespace rt = velmor::runtime::testing;
using core::SignalKind;
using core::WorkflowSnapshot;
using core::WorkflowSnapshotState;
using core::WorkflowStatus;
using persistence::RunHold;

constexpr core::Duration kTtl = core::Duration::from_secs(60);

// What a refusal by a store that takes `limit` bytes names: the size, and
// the node whose output the checkpoint records, if it names one.
struct Refusal {
  std::size_t size = 0;
  std::optional<std::string> step;
};

// The refusal `display` is, if it is one.
std::optional<Refusal> refusal(std::string_view display, std::size_t limit) {
  const std::string head = "Serialization error: the checkpoint ";
  const std::string tail = " bytes, more than the " + messages::grouped(limit) +
                           " bytes PostgreSQL can store and read back";
  if (!display.starts_with(head) || !display.ends_with(tail)) return std::nullopt;
  // [that records the output of "<step>" ]is <size>
  std::string_view rest = display.substr(head.size(), display.size() - head.size() - tail.size());
  Refusal out;
  constexpr std::string_view kNamed = "that records the output of \"";
  if (rest.starts_with(kNamed)) {
    rest.remove_prefix(kNamed.size());
    const auto close = rest.rfind("\" ");
    if (close == std::string_view::npos) return std::nullopt;
    out.step = std::string(rest.substr(0, close));
    rest.remove_prefix(close + 2);
  }
  if (!rest.starts_with("is ")) return std::nullopt;
  rest.remove_prefix(3);
  std::string digits;
  for (char c : rest) {
    if (c != ',') digits.push_back(c);
  }
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out.size);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

template <class T>
std::string display(const persistence::BackendResult<T>& result) {
  return result ? std::string("ok") : result.error().display();
}

TEST(CheckpointRefusalText, NamesTheStepAndBothSizesWithTheirThousandsGrouped) {
  EXPECT_EQ(
      messages::checkpoint_too_large(1'234'567'890, PostgresBackend::kCheckpointLimit, "fetch"),
      "the checkpoint that records the output of \"fetch\" is 1,234,567,890 bytes, more than the "
      "500,000,000 bytes PostgreSQL can store and read back");
  EXPECT_EQ(messages::checkpoint_too_large(1'000, 999),
            "the checkpoint is 1,000 bytes, more than the 999 bytes PostgreSQL can store and read "
            "back");
}

class CheckpointLimitTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // One session: a refusal that cost it would show as another server
    // process behind the pool.
    PoolOptions one;
    one.max_connections = 1;
    auto connected = PostgresBackend::connect(url(), one, clock);
    ASSERT_TRUE(connected) << connected.error().display();
    store = std::move(*connected);
  }

  void limit(std::size_t bytes) { PostgresBackendTestAccess::set_checkpoint_limit(*store, bytes); }

  static std::size_t document_size(const WorkflowSnapshot& snapshot) {
    auto document = persistence::serialization::json::JsonCodec::encode(snapshot);
    EXPECT_TRUE(document);
    return document ? document->size() : 0;
  }

  // The server process behind the pool's one session.
  std::int64_t session() {
    auto rows = store->pool().fetch_one("SELECT pg_backend_pid() AS pid");
    EXPECT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(store->pool().size(), 1u);
    return rows ? rows->row().int64("pid").value_or(-1) : -1;
  }

  // The run's stored document, status and write count, its requests and its
  // claims, as one text: what a refused write must leave as it was.
  std::string stored_state(std::string_view id) {
    auto rows = sql(
        "SELECT COALESCE((SELECT md5(data) || ' ' || status || ' ' || write_count "
        "FROM velmor_workflow_snapshots WHERE instance_id = $1), '-') || ' | ' || "
        "COALESCE((SELECT string_agg(kind, ',' ORDER BY kind) FROM velmor_workflow_signals "
        "WHERE instance_id = $1), '-') || ' | ' || "
        "COALESCE((SELECT string_agg(task_id || ':' || worker_id || ':' || claimed_at || ':' || "
        "COALESCE(expires_at::TEXT, '-'), ',' "
        "ORDER BY task_id) FROM velmor_task_claims WHERE instance_id = $1), '-') AS v",
        {Param::text(id)});
    return rows.empty() ? "?" : std::string(rows.row().text("v"));
  }

  // The longest document the run left, current or in its history.
  std::int64_t largest_document(std::string_view id) {
    auto rows =
        sql("SELECT max(octet_length(data)) AS n FROM (SELECT data FROM velmor_workflow_snapshots "
            "WHERE instance_id = $1 UNION ALL SELECT data FROM velmor_workflow_snapshot_history "
            "WHERE instance_id = $1) AS documents",
            {Param::text(id)});
    return rows.empty() ? -1 : rows.row().int64("n").value_or(-1);
  }

  // The count of rows of `table` (one of the run's tables) for the run.
  std::size_t rows_of(std::string_view table, std::string_view id) {
    return sql("SELECT 1 FROM " + std::string(table) + " WHERE instance_id = $1", {Param::text(id)})
        .size();
  }

  // Claims `task` of the run for w1, as a runner holds it; its token.
  std::uint64_t hold(std::string_view id, std::string_view task) {
    auto claimed = store->claim_task(id, task, "w1", kTtl);
    EXPECT_TRUE(claimed && *claimed);
    return claimed && *claimed ? (*claimed)->token : 0;
  }
};

TEST_F(CheckpointLimitTest, ACheckpointAtTheLimitIsStoredAndOneByteMoreIsRefusedUnsent) {
  const WorkflowSnapshot small = running_at("wf", "t2", {"t1"});
  WorkflowSnapshot big = small;
  big.mark_task_completed("t2", core::Bytes(std::string(1000, 'x')), clock);
  big.update_position(core::ExecutionPosition::AtTask{"t3"}, clock);
  const std::size_t size = document_size(big);
  ASSERT_GT(size, 1000u);

  limit(size - 1);
  ASSERT_EQ(display(store->save_snapshot(small)), "ok");
  const std::int64_t pid = session();
  const std::uint64_t trips = store->pool().counts().round_trips;
  EXPECT_EQ(display(store->save_snapshot(big)),
            "Serialization error: the checkpoint that records the output of \"t2\" is " +
                messages::grouped(size) + " bytes, more than the " + messages::grouped(size - 1) +
                " bytes PostgreSQL can store and read back");
  EXPECT_EQ(store->pool().counts().round_trips, trips) << "a refused checkpoint was sent";
  EXPECT_EQ(session(), pid);
  auto kept = store->load_snapshot("wf");
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(*kept, small);

  limit(size);
  ASSERT_EQ(display(store->save_snapshot(big)), "ok");
  auto stored = store->load_snapshot("wf");
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(*stored, big);
  EXPECT_EQ(session(), pid);
}

// Every write that sends a snapshot's document goes through the one check:
// each refuses, naming the step whose output the checkpoint records (none
// for a write that records no output: a failed attempt's retry, a request
// applied), leaves the run, its requests and claims as they were, and
// keeps the session. The task search, which moves parked runs on and applies
// requests, leaves a run it cannot write as it is and fails no search.
TEST_F(CheckpointLimitTest, EveryWriteOfADocumentIsRefusedPastTheLimitAndChangesNothing) {
  constexpr std::size_t kLimit = 100;
  struct Case {
    const char* name;
    // Brings run "wf" to where the write starts from, under the default limit.
    std::function<void()> prepare;
    // The write, under the lowered limit: "ok" or its error.
    std::function<std::string()> write;
    // Nothing reaches the server: the write's first statement sends the
    // document.
    bool sends_nothing;
    // The step the refusal names.
    std::optional<std::string> names;
  };
  const auto at_t1 = [&] { ASSERT_TRUE(store->save_snapshot(running_at("wf", "t1"))); };
  std::uint64_t token = 0;
  const auto held_at_t1 = [&] {
    ASSERT_TRUE(store->save_snapshot(running_at("wf", "t1")));
    token = hold("wf", "t1");
  };
  const auto held_at_t2 = [&] {
    ASSERT_TRUE(store->save_snapshot(running_at("wf", "t2", {"t1"})));
    token = hold("wf", "t2");
  };
  const auto requested = [&](SignalKind kind) {
    return [this, kind] {
      ASSERT_TRUE(store->save_snapshot(running_at("wf", "t1")));
      ASSERT_TRUE(store->store_signal("wf", kind, {"a reason", "ops", clock.now()}));
    };
  };
  const Case cases[] = {
      {"save", [] {}, [&] { return display(store->save_snapshot(running_at("wf", "t2", {"t1"}))); },
       true, "t1"},
      {"task result", at_t1,
       [&] { return display(store->save_task_result("wf", "t1", bytes("\"out\""))); }, false, "t1"},
      {"branch result", held_at_t1,
       [&] {
         return display(
             store->save_branch_result({"wf", "t1", "w1", token}, "t1", bytes("\"out\"")));
       },
       false, "t1"},
      {"held save", held_at_t1,
       [&] {
         return display(store->save_held(running_at("wf", "t2", {"t1"}),
                                         RunHold{"w1", "t1", token, kTtl}, std::nullopt));
       },
       true, "t1"},
      {"held save of a retry", held_at_t2,
       [&] {
         auto retried = running_at("wf", "t2", {"t1"});
         retried.record_retry("t2", rt::policy(3, rt::secs(1)), "boom", "w1", clock);
         return display(store->save_held(retried, RunHold{"w1", "t2", token, kTtl}, std::nullopt));
       },
       true, std::nullopt},
      {"pause applied", requested(SignalKind::Pause),
       [&] { return display(store->check_and_pause("wf")); }, false, std::nullopt},
      {"cancel applied", requested(SignalKind::Cancel),
       [&] { return display(store->check_and_cancel("wf", "t1")); }, false, std::nullopt},
      {"unpause",
       [&] {
         requested(SignalKind::Pause)();
         ASSERT_TRUE(store->check_and_pause("wf"));
       },
       [&] { return display(store->unpause("wf")); }, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM velmor_workflow_signals");
    sql("DELETE FROM velmor_task_claims");
    sql("DELETE FROM velmor_workflow_snapshots");
    limit(PostgresBackend::kCheckpointLimit);
    ASSERT_NO_FATAL_FAILURE(c.prepare());
    const std::string before = stored_state("wf");
    const std::int64_t pid = session();
    const std::uint64_t trips = store->pool().counts().round_trips;

    limit(kLimit);
    const std::string written = c.write();
    const auto refused = refusal(written, kLimit);
    ASSERT_TRUE(refused) << written;
    EXPECT_GT(refused->size, kLimit);
    EXPECT_EQ(refused->step, c.names) << written;
    if (c.sends_nothing) {
      EXPECT_EQ(store->pool().counts().round_trips, trips);
    }
    EXPECT_EQ(stored_state("wf"), before);
    EXPECT_EQ(session(), pid);
  }
}

TEST_F(CheckpointLimitTest, TheSearchLeavesARunItCannotWriteAsItIsAndFailsNot) {
  // One run with a cancel request to apply, one at a delay that is due. The
  // limit is below even the failed run's document: a run it can write failed
  // the settling fails (below).
  ASSERT_TRUE(store->save_snapshot(running_at("requested", "t1")));
  ASSERT_TRUE(store->store_signal("requested", SignalKind::Cancel, {"stop", "ops", clock.now()}));
  auto parked = running_at("parked", "t1", {"t1"});
  parked.update_position(
      core::ExecutionPosition::AtDelay{"d", clock.now(), clock.now(), std::string("t2")}, clock);
  ASSERT_TRUE(store->save_snapshot(parked));
  const std::string before = stored_state("requested") + " / " + stored_state("parked");
  const std::int64_t pid = session();

  limit(100);
  auto found = store->find_available_tasks("w1", 10, {});
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(stored_state("requested") + " / " + stored_state("parked"), before);
  EXPECT_EQ(session(), pid);

  // Once the store takes them, the same search writes both.
  limit(PostgresBackend::kCheckpointLimit);
  found = store->find_available_tasks("w1", 10, {});
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(snapshot_row("requested")["status"], "Cancelled");
  EXPECT_EQ(snapshot_row("parked")["current_task_id"], "t2");
}

// A step whose output makes the run's checkpoint too large ends the run
// failed with the refusal, whoever carries the run on; the failed run is
// stored without the output, on the same session, and its claim is gone.
TEST_F(CheckpointLimitTest, ARunWhoseStepMakesACheckpointTooLargeIsStoredFailedWithoutIt) {
  constexpr std::size_t kLimit = 4'000;
  const auto chain = rt::task("small", rt::task("big", rt::task("after")));
  const auto fork =
      rt::fork_of("f", rt::branches(rt::task("small"), rt::task("big")), rt::task("after"));
  rt::TestExecutor tasks{clock};
  // Each byte of output takes three bytes of the document ("98,").
  tasks.on("big", [](const core::Bytes&) -> rt::TestExecutor::Result {
    return core::Bytes(std::string(2 * kLimit, 'b'));
  });
  runtime::ClaimKeeper keeper(store, clock, rt::millis(10));
  const runtime::RunHolder holder{"engine-1", kTtl};

  // A stored run of the chain standing at "big", as a resume or a worker
  // finds it.
  const auto stand_at_big = [&](const std::string& id) {
    auto snapshot = WorkflowSnapshot::with_initial_input(id, "hash", bytes("1"), clock);
    snapshot.mark_task_completed("small", bytes("small(1)"), clock);
    snapshot.update_position(core::ExecutionPosition::AtTask{"big"}, clock);
    ASSERT_TRUE(store->save_snapshot(snapshot));
  };
  using Outcome = runtime::RuntimeResult<WorkflowStatus>;
  const auto status_of = [](runtime::RuntimeResult<runtime::lifecycle::RunOutcome> outcome) {
    return outcome ? Outcome(std::move(outcome->first)) : Outcome(std::unexpected(outcome.error()));
  };
  struct Case {
    const char* name;
    std::function<Outcome(const std::string& id)> carry_on;
  };
  const Case cases[] = {
      {"durable run",
       [&](const std::string& id) {
         return status_of(runtime::lifecycle::run_held(keeper, holder, *chain, "hash", id,
                                                       chain->first_task_id(), bytes("1"),
                                                       tasks.executor(), clock));
       }},
      {"durable run of a fork",
       [&](const std::string& id) {
         return status_of(runtime::lifecycle::run_held(keeper, holder, *fork, "hash", id,
                                                       fork->first_task_id(), bytes("1"),
                                                       tasks.executor(), clock));
       }},
      {"durable resume",
       [&](const std::string& id) {
         stand_at_big(id);
         return status_of(runtime::lifecycle::resume_held(keeper, holder, *chain, "hash", id,
                                                          tasks.executor(), clock));
       }},
      {"worker",
       [&](const std::string& id) -> Outcome {
         stand_at_big(id);
         auto offered = store->find_available_tasks("w1", 10, {});
         if (!offered || offered->size() != 1) {
           ADD_FAILURE() << "the run is not offered";
           return WorkflowStatus::InProgress{};
         }
         runtime::PooledWorker worker;
         worker.worker_id = "w1";
         worker.claim_ttl = kTtl;
         worker.backend = store;
         worker.clock = &clock;
         worker.keeper = std::make_shared<runtime::ClaimKeeper>(store, clock, rt::millis(10));
         return worker.execute_external_task("hash", *chain, tasks.executor(), offered->front());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("run-") + c.name;
    const int big_runs = tasks.count("big");
    const std::int64_t pid = session();
    limit(kLimit);

    const Outcome outcome = c.carry_on(id);
    limit(PostgresBackend::kCheckpointLimit);
    ASSERT_TRUE(outcome) << outcome.error().display();
    const auto* failed = outcome->get_if<WorkflowStatus::Failed>();
    ASSERT_NE(failed, nullptr) << outcome->variant_name();
    // The task whose output it was is named.
    const auto refused = refusal(failed->error, kLimit);
    ASSERT_TRUE(refused) << failed->error;
    EXPECT_GT(refused->size, 2 * kLimit);
    EXPECT_EQ(refused->step, "big");
    EXPECT_EQ(tasks.count("big"), big_runs + 1);
    EXPECT_EQ(tasks.count("after"), 0);

    auto stored = store->load_snapshot(id);
    ASSERT_TRUE(stored) << stored.error().display();
    const auto* stored_failed = stored->state.get_if<WorkflowSnapshotState::Failed>();
    ASSERT_NE(stored_failed, nullptr) << stored->state.state_text();
    EXPECT_EQ(stored_failed->error, failed->error);
    auto row = snapshot_row(id);
    EXPECT_EQ(row["status"], "Failed");
    EXPECT_EQ(row["error"], failed->error);
    // No document the run left, current or in its history, holds the output.
    auto largest =
        sql("SELECT max(octet_length(data)) AS n FROM (SELECT data FROM velmor_workflow_snapshots "
            "WHERE instance_id = $1 UNION ALL SELECT data FROM velmor_workflow_snapshot_history "
            "WHERE instance_id = $1) AS documents",
            {Param::text(id)});
    EXPECT_LE(largest.row().int64("n").value_or(kLimit + 1), static_cast<std::int64_t>(kLimit));
    EXPECT_EQ(
        sql("SELECT 1 FROM velmor_task_claims WHERE instance_id = $1", {Param::text(id)}).size(),
        0u);
    EXPECT_EQ(session(), pid);
  }
}

// A run parked at a signal wait whose queued event makes the checkpoint that
// moves it on too large ends failed with the refusal, whoever carries it on:
// stored failed without the payload, its event taken, no claim left, on the
// same session; it is no longer due, so no later search reads it. A payload
// at the limit is queued (a checkpoint holds each byte in three or four), so
// only the run it reaches fails. Control: a small payload moves each run on.
TEST_F(CheckpointLimitTest, ARunWhoseEventMakesACheckpointTooLargeIsStoredFailedWithoutIt) {
  constexpr std::size_t kLimit = 4'000;
  const auto then_task =
      rt::task("first", rt::await_signal("w", "go", std::nullopt, rt::task("after")));
  const auto at_the_end = rt::task("first", rt::await_signal("w", "go"));
  rt::TestExecutor tasks{clock};
  runtime::ClaimKeeper keeper(store, clock, rt::millis(10));
  const runtime::RunHolder holder{"engine-1", kTtl};

  using Outcome = runtime::RuntimeResult<WorkflowStatus>;
  const auto status_of = [](runtime::RuntimeResult<runtime::lifecycle::RunOutcome> outcome) {
    return outcome ? Outcome(std::move(outcome->first)) : Outcome(std::unexpected(outcome.error()));
  };
  const auto run = [&](const core::WorkflowContinuation& tree, const std::string& id) {
    return status_of(runtime::lifecycle::run_held(keeper, holder, tree, "hash", id,
                                                  tree.first_task_id(), bytes("1"),
                                                  tasks.executor(), clock));
  };
  const auto send = [&](const std::string& id, const core::Bytes& payload) {
    ASSERT_EQ(display(store->send_event(id, "go", payload)), "ok");
  };
  // Parks the run at the wait, then queues the event.
  const auto parked_then_sent = [&](const core::WorkflowContinuation& tree, const std::string& id,
                                    const core::Bytes& payload) {
    const Outcome parked = run(tree, id);
    ASSERT_TRUE(parked && parked->is<WorkflowStatus::AwaitingSignal>());
    send(id, payload);
  };
  // The run's status as stored, for the search, which reports none.
  const auto stored_status = [&](const std::string& id) -> Outcome {
    auto stored = store->load_snapshot(id);
    if (!stored) return std::unexpected(runtime::RuntimeError(stored.error()));
    if (auto status = stored->state.as_terminal_status()) return *status;
    return WorkflowStatus::InProgress{};
  };
  struct Case {
    const char* name;
    const core::WorkflowContinuation& tree;
    // Brings run `id` to its wait with `payload` queued and carries it on.
    std::function<Outcome(const std::string& id, const core::Bytes& payload)> carry_on;
  };
  const auto resume = [&](const core::WorkflowContinuation& tree) {
    return [&](const std::string& id, const core::Bytes& payload) -> Outcome {
      parked_then_sent(tree, id, payload);
      return status_of(runtime::lifecycle::resume_held(keeper, holder, tree, "hash", id,
                                                       tasks.executor(), clock));
    };
  };
  const auto search = [&](const core::WorkflowContinuation& tree) {
    return [&](const std::string& id, const core::Bytes& payload) -> Outcome {
      parked_then_sent(tree, id, payload);
      auto found = store->find_available_tasks("w1", 10, {});
      if (!found) return std::unexpected(runtime::RuntimeError(found.error()));
      return stored_status(id);
    };
  };
  const Case cases[] = {
      {"durable resume", *then_task, resume(*then_task)},
      {"durable resume of a last wait", *at_the_end, resume(*at_the_end)},
      {"search", *then_task, search(*then_task)},
      {"search at a last wait", *at_the_end, search(*at_the_end)},
      // The event was queued before the run reached its wait.
      {"durable run", *then_task,
       [&](const std::string& id, const core::Bytes& payload) {
         send(id, payload);
         return run(*then_task, id);
       }},
  };
  limit(kLimit);
  const core::Bytes at_the_limit(std::string(kLimit, 'b'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("run-") + c.name;
    const std::int64_t pid = session();

    const Outcome outcome = c.carry_on(id, at_the_limit);
    ASSERT_TRUE(outcome) << outcome.error().display();
    const auto* failed = outcome->get_if<WorkflowStatus::Failed>();
    ASSERT_NE(failed, nullptr) << outcome->variant_name();
    // The wait whose payload it was is named.
    const auto refused = refusal(failed->error, kLimit);
    ASSERT_TRUE(refused) << failed->error;
    EXPECT_GT(refused->size, 3 * kLimit);
    EXPECT_EQ(refused->step, "w");
    EXPECT_EQ(tasks.count("after"), 0);

    auto row = snapshot_row(id);
    EXPECT_EQ(row["status"], "Failed");
    EXPECT_EQ(row["error"], failed->error);
    EXPECT_LE(largest_document(id), static_cast<std::int64_t>(kLimit));
    EXPECT_EQ(rows_of("velmor_workflow_events", id), 0u);
    EXPECT_EQ(rows_of("velmor_task_claims", id), 0u);
    EXPECT_EQ(session(), pid);

    // Not due any more: a search reads no candidate, and makes no round trip
    // beyond its first.
    EXPECT_EQ(sql("SELECT 1 FROM velmor_workflow_snapshots WHERE instance_id = $1 "
                  "AND ready_at IS NULL",
                  {Param::text(id)})
                  .size(),
              1u);
    const std::uint64_t trips = store->pool().counts().round_trips;
    auto found = store->find_available_tasks("w1", 10, {});
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_TRUE(found->empty());
    EXPECT_EQ(store->pool().counts().round_trips, trips + 1);
  }

  // Control.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("small-") + c.name;
    const Outcome outcome = c.carry_on(id, bytes("\"ok\""));
    ASSERT_TRUE(outcome) << outcome.error().display();
    if (const auto* failed = outcome->get_if<WorkflowStatus::Failed>())
      ADD_FAILURE() << failed->error;
    EXPECT_EQ(rows_of("velmor_workflow_events", id), 0u);
    auto row = snapshot_row(id);
    const bool moved_on = row["status"] == "Completed" || row["current_task_id"] == "after";
    EXPECT_TRUE(moved_on) << row["status"].value_or("-");
  }
}

// The settling that fails such a run makes the checks of any settling under
// the run's row lock: a pause requested while the search waited for that
// lock wins, and the run is left parked with its event queued, for the
// request to be applied.
TEST_F(CheckpointLimitTest, TheSettlingThatFailsARunRechecksUnderTheRowLock) {
  constexpr std::size_t kLimit = 4'000;
  auto waiting = running_at("wf", "t1", {"t1"});
  waiting.update_position(
      core::ExecutionPosition::AtSignal{"w", "go", std::nullopt, std::string("t2")}, clock);
  ASSERT_EQ(display(store->save_snapshot(waiting)), "ok");
  limit(kLimit);
  ASSERT_EQ(display(store->send_event("wf", "go", core::Bytes(std::string(kLimit, 'b')))), "ok");

  auto holder = connect_plain();
  ASSERT_TRUE(holder.execute_script("BEGIN"));
  ASSERT_TRUE(holder.execute(
      "SELECT 1 FROM velmor_workflow_snapshots WHERE instance_id = 'wf' FOR UPDATE"));
  std::optional<persistence::BackendResult<std::vector<core::AvailableTask>>> found;
  std::thread searcher([&] { found = store->find_available_tasks("w1", 10, {}); });
  // Until the search waits for the row lock.
  for (int i = 0; i < 1000; ++i) {
    if (sql("SELECT 1 FROM pg_stat_activity WHERE datname = current_database() "
            "AND wait_event_type = 'Lock'")
            .size() > 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(holder.execute(
      "INSERT INTO velmor_workflow_signals (instance_id, kind) VALUES ('wf', 'Pause')"));
  ASSERT_TRUE(holder.execute_script("COMMIT"));
  searcher.join();

  ASSERT_TRUE(found && *found) << (found ? found->error().display() : "no result");
  EXPECT_TRUE((*found)->empty());
  EXPECT_EQ(snapshot_row("wf")["position_kind"], "AtSignal");
  EXPECT_EQ(rows_of("velmor_workflow_events", "wf"), 1u);
  EXPECT_EQ(rows_of("velmor_task_claims", "wf"), 0u);

  // The next search applies the request.
  found = store->find_available_tasks("w1", 10, {});
  ASSERT_TRUE(found && *found) << (found ? found->error().display() : "no result");
  EXPECT_EQ(snapshot_row("wf")["status"], "Paused");
}

// A payload longer than any checkpoint takes could never be recorded: the
// store refuses it before anything is sent, and the run waiting for it is
// left as it was, on the same session. One at the limit is queued and read
// back whole.
TEST_F(CheckpointLimitTest, APayloadLargerThanTheLimitIsRefusedUnsent) {
  constexpr std::size_t kLimit = 1'000;
  auto waiting = running_at("wf", "t1", {"t1"});
  waiting.update_position(
      core::ExecutionPosition::AtSignal{"w", "go", std::nullopt, std::string("t2")}, clock);
  ASSERT_EQ(display(store->save_snapshot(waiting)), "ok");
  const auto run_state = [&] {
    auto rows =
        sql("SELECT COALESCE(ready_at::TEXT, '-') AS ready FROM velmor_workflow_snapshots "
            "WHERE instance_id = 'wf'");
    return stored_state("wf") + " | " + std::string(rows.empty() ? "?" : rows.row().text("ready"));
  };
  const std::string before = run_state();
  const std::int64_t pid = session();
  const std::uint64_t trips = store->pool().counts().round_trips;

  limit(kLimit);
  EXPECT_EQ(display(store->send_event("wf", "go", core::Bytes(std::string(kLimit + 1, 'x')))),
            "Backend error: the signal's payload is 1,001 bytes, more than the 1,000 bytes "
            "PostgreSQL can store and read back in a checkpoint");
  EXPECT_EQ(store->pool().counts().round_trips, trips) << "a refused payload was sent";
  EXPECT_EQ(session(), pid);
  EXPECT_EQ(rows_of("velmor_workflow_events", "wf"), 0u);
  EXPECT_EQ(run_state(), before);

  ASSERT_EQ(display(store->send_event("wf", "go", core::Bytes(std::string(kLimit, 'x')))), "ok");
  auto taken = store->consume_event("wf", "go");
  ASSERT_TRUE(taken) << taken.error().display();
  ASSERT_TRUE(*taken);
  EXPECT_EQ((*taken)->size(), kLimit);
  EXPECT_TRUE((*taken)->view() == std::string(kLimit, 'x'));
  EXPECT_EQ(session(), pid);
}

}  // namespace
}  // namespace velmor::postgres::testing
