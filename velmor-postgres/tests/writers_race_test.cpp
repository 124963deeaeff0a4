// The writers of one run racing each other, many times over, each on a
// session of its own: saves reaching a signal wait (a run's first row, a
// held save, a save beside the search's settling of the same run), an unpause
// back to a signal wait, and events sent to the run meanwhile. No writer
// fails (no deadlock: every writer takes the run's locks in one order), and
// no event is missed: a run left standing at a signal wait with an event of
// its signal queued can go on from that event's arrival at the latest, so
// that the next search carries it on.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "parked_runs.h"
#include "store_fixture.h"

namespace velmor::postgres::testing {
namespace {

using core::ExecutionPosition;
using core::WorkflowSnapshot;
using persistence::BackendResult;

constexpr int kRounds = 100;
constexpr core::Duration kTtl = core::Duration::from_secs(60);

class WritersRaceTest : public StoreTest {
 protected:
  // A run of `id` standing at signal wait "w" for `signal`, going on to "b".
  WorkflowSnapshot waiting(const std::string& id, const std::string& signal,
                           const std::string& wait = "w") {
    auto s = WorkflowSnapshot::with_initial_input(id, "hash", bytes("1"), clock);
    s.mark_task_completed("a", bytes("\"a\""), clock);
    s.update_position(ExecutionPosition::AtSignal{wait, signal, std::nullopt, "b"}, clock);
    return s;
  }

  // Runs every writer at once, each on a thread (and a session) of its own;
  // the failures they met.
  std::vector<std::string> race(std::vector<std::function<BackendResult<void>()>> writers) {
    std::latch start(static_cast<std::ptrdiff_t>(writers.size()));
    std::vector<std::string> failures(writers.size());
    {
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < writers.size(); ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          auto done = writers[i]();
          if (!done) failures[i] = done.error().display();
        });
      }
    }
    std::erase(failures, std::string());
    return failures;
  }

  std::function<BackendResult<void>()> sender(std::string id, std::string signal) {
    return [this, id = std::move(id), signal = std::move(signal)] {
      return store->send_event(id, signal, bytes("\"sent\""));
    };
  }

  // A pause request for the run: refused once the run has ended, which is
  // no failure of the writer.
  std::function<BackendResult<void>()> pauser(std::string id) {
    return [this, id = std::move(id)]() -> BackendResult<void> {
      auto stored = store->store_signal(id, core::SignalKind::Pause,
                                        {std::nullopt, std::nullopt, clock.now()});
      if (!stored && stored.error().kind == persistence::BackendError::Kind::CannotPause) return {};
      return stored;
    };
  }

  // The ended runs for which a request is still stored.
  std::vector<std::string> requests_of_ended_runs() {
    auto rows =
        sql("SELECT r.instance_id || ' ' || r.kind AS request FROM velmor_workflow_signals r "
            "JOIN velmor_workflow_snapshots s ON s.instance_id = r.instance_id "
            "WHERE s.status IN ('Completed', 'Failed', 'Cancelled')");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rows.size(); ++i) out.emplace_back(rows.row(i).text("request"));
    return out;
  }

  // The runs left at a signal wait with an event of their signal queued that
  // the search would not find ready by the arrival of the first of them.
  std::vector<std::string> missed_events() {
    auto rows =
        sql("SELECT s.instance_id || ' ready_at ' || COALESCE(s.ready_at::TEXT, 'NULL') AS run "
            "FROM velmor_workflow_snapshots s "
            "LEFT JOIN LATERAL (SELECT e.created_at AS first FROM velmor_workflow_events e "
            "WHERE e.instance_id = s.instance_id AND e.signal_name = s.awaited_signal "
            "ORDER BY e.id LIMIT 1) e ON TRUE "
            "WHERE s.status = 'InProgress' AND s.position_kind = 'AtSignal' "
            "AND e.first IS NOT NULL AND (s.ready_at IS NULL OR s.ready_at > e.first)");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rows.size(); ++i) out.emplace_back(rows.row(i).text("run"));
    return out;
  }
};

// A race, and what starts it: the writers of one round of it on the run
// `id`, after any setup they need.
using Writers = std::vector<std::function<BackendResult<void>()>>;
struct Race {
  const char* name;
  std::function<Writers(const std::string&)> writers;
};

TEST_F(WritersRaceTest, NoWriterFailsAndNoEventIsMissed) {
  const Race races[] = {
      {"an event sent as the run's first row is written at the wait",
       [this](const std::string& id) {
         return Writers{[this, s = waiting(id, "go")] { return store->save_snapshot(s); },
                        sender(id, "go"), sender(id, "go")};
       }},
      {"events sent as a held save moves the run to the wait",
       [this](const std::string& id) {
         auto at_task = running_at(id, "a");
         EXPECT_TRUE(store->save_snapshot(at_task));
         auto claimed = store->claim_task(id, "a", "w1", kTtl);
         EXPECT_TRUE(claimed && *claimed);
         const std::uint64_t token = claimed && *claimed ? (*claimed)->token : 0;
         return Writers{[this, s = waiting(id, "go"), token]() -> BackendResult<void> {
                          auto saved = store->save_held(
                              s, persistence::RunHold{"w1", "a", token, kTtl, false}, std::nullopt);
                          if (!saved) return std::unexpected(std::move(saved.error()));
                          return {};
                        },
                        sender(id, "go"), sender(id, "go")};
       }},
      {"a save moving the run to another wait beside the search's settling of it",
       [this](const std::string& id) {
         auto first = waiting(id, "one", "w1");
         EXPECT_TRUE(store->save_snapshot(first));
         EXPECT_TRUE(store->send_event(id, "one", bytes("\"1\"")));
         auto document = store->encode(first);
         auto event = store->peek_event(id, "one");
         EXPECT_TRUE(document && event && *event);
         parked_runs::Settlement settlement{std::string(document ? document->view() : ""),
                                            event ? *event : std::nullopt};
         return Writers{[this, first, settlement]() -> BackendResult<void> {
                          auto settled = parked_runs::settle(*store, "searcher", first, settlement);
                          if (!settled) return std::unexpected(std::move(settled.error()));
                          return {};
                        },
                        [this, s = waiting(id, "two", "w2")] { return store->save_snapshot(s); },
                        sender(id, "two")};
       }},
      {"an event sent as the run is unpaused back to its wait",
       [this](const std::string& id) {
         EXPECT_TRUE(store->save_snapshot(waiting(id, "go")));
         EXPECT_TRUE(store->store_signal(id, core::SignalKind::Pause,
                                         {std::nullopt, std::nullopt, clock.now()}));
         auto paused = store->check_and_pause(id);
         EXPECT_TRUE(paused && *paused);
         return Writers{[this, id]() -> BackendResult<void> {
                          auto unpaused = store->unpause(id);
                          if (!unpaused) return std::unexpected(std::move(unpaused.error()));
                          return {};
                        },
                        sender(id, "go")};
       }},
      {"pause requests stored again as a held save ends the run",
       [this](const std::string& id) {
         EXPECT_TRUE(store->save_snapshot(running_at(id, "a")));
         EXPECT_TRUE(store->store_signal(id, core::SignalKind::Pause,
                                         {std::nullopt, std::nullopt, clock.now()}));
         auto claimed = store->claim_task(id, "a", "w1", kTtl);
         EXPECT_TRUE(claimed && *claimed);
         const std::uint64_t token = claimed && *claimed ? (*claimed)->token : 0;
         auto ended = running_at(id, "a");
         ended.mark_completed(bytes("\"done\""), clock);
         return Writers{[this, ended, token]() -> BackendResult<void> {
                          auto saved = store->save_held(
                              ended, persistence::RunHold{"w1", "a", token, kTtl, false},
                              std::nullopt);
                          if (!saved) return std::unexpected(std::move(saved.error()));
                          return {};
                        },
                        pauser(id), pauser(id)};
       }},
  };
  for (std::size_t race_at = 0; race_at < std::size(races); ++race_at) {
    const Race& r = races[race_at];
    SCOPED_TRACE(r.name);
    for (int round = 0; round < kRounds; ++round) {
      const std::string id = "race-" + std::to_string(race_at) + "-" + std::to_string(round);
      auto writers = r.writers(id);
      if (HasFailure()) return;
      const auto failures = race(std::move(writers));
      ASSERT_TRUE(failures.empty()) << "round " << round << ": " << failures.front();
    }
    EXPECT_EQ(missed_events(), std::vector<std::string>{});
    EXPECT_EQ(requests_of_ended_runs(), std::vector<std::string>{});
  }
}

// Two runs whose ids share the hash of the lock by which a run's first row
// and an event wait for each other: each run's first row is written at a
// signal wait while events are sent to both.
TEST_F(WritersRaceTest, RunsWhoseIdsShareALockHashNeitherFailNorMissEvents) {
  auto pair =
      sql("SELECT min(id) AS a, max(id) AS b FROM ("
          "SELECT 'run-' || g AS id, hashtext('run-' || g) AS h "
          "FROM generate_series(1, 300000) AS g) ids GROUP BY h HAVING count(*) > 1 LIMIT 1");
  ASSERT_EQ(pair.size(), 1u) << "no two of the ids share a hash";
  const std::string a(pair.row().text("a"));
  const std::string b(pair.row().text("b"));
  for (int round = 0; round < kRounds; ++round) {
    // The same two ids every round: the runs of the round before go first.
    sql("DELETE FROM velmor_workflow_snapshots WHERE instance_id IN ($1, $2)",
        {Param::text(a), Param::text(b)});
    sql("DELETE FROM velmor_workflow_events WHERE instance_id IN ($1, $2)",
        {Param::text(a), Param::text(b)});
    const auto failures = race({
        [&, s = waiting(a, "go")] { return store->save_snapshot(s); },
        [&, s = waiting(b, "go")] { return store->save_snapshot(s); },
        sender(a, "go"),
        sender(b, "go"),
    });
    ASSERT_TRUE(failures.empty()) << "round " << round << ": " << failures.front();
    ASSERT_EQ(missed_events(), std::vector<std::string>{}) << "round " << round;
  }
}

}  // namespace
}  // namespace velmor::postgres::testing
