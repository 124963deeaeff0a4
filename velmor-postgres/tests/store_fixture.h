#pragma once
// Test support for the store's operations: a PostgresBackend on a fresh
// database with a manual clock, a plain connection for looking at the rows
// directly, and snapshot builders.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pg_fixture.h"
#include "velmor/core/clock.h"
#include "velmor/core/snapshot.h"
#include "velmor/postgres/backend.h"

namespace velmor::postgres::testing {

inline core::Bytes bytes(std::string_view text) {
  return core::Bytes::copy_of(text);
}
inline core::DateTime at_unix(std::int64_t secs, std::uint32_t nanos = 0) {
  return *core::DateTime::from_unix(secs, nanos);
}

class StoreTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto connected = PostgresBackend::connect(url(), PoolOptions{}, clock);
    ASSERT_TRUE(connected) << connected.error().display();
    store = std::move(*connected);
    auto conn = Connection::open(url());
    ASSERT_TRUE(conn) << conn.error().message;
    plain.emplace(std::move(*conn));
  }

  void TearDown() override {
    plain.reset();
    store.reset();
    PgTest::TearDown();
  }

  // Runs a statement on the plain connection; fails the test on error.
  QueryResult sql(std::string_view statement, const Params& params = {}) {
    auto result = plain->execute(statement, params);
    EXPECT_TRUE(result) << result.error().message;
    return result ? std::move(*result) : QueryResult{};
  }

  // The named columns of the instance's snapshot row (NULL as nothing).
  std::map<std::string, std::optional<std::string>> snapshot_row(std::string_view instance_id) {
    auto rows =
        sql("SELECT status, definition_hash, current_task_id, completed_task_count::text AS count, "
            "error, position_kind, EXTRACT(EPOCH FROM delay_wake_at)::text AS wake, "
            "awaited_signal AS awaited, "
            "(completed_at IS NOT NULL)::text AS ended "
            "FROM velmor_workflow_snapshots WHERE instance_id = $1",
            {Param::text(instance_id)});
    std::map<std::string, std::optional<std::string>> out;
    if (rows.size() != 1) {
      ADD_FAILURE() << "expected one snapshot row for " << instance_id;
      return out;
    }
    for (const char* name : {"status", "definition_hash", "current_task_id", "count", "error",
                             "position_kind", "wake", "awaited", "ended"}) {
      out[name] = rows.row().optional_text(name);
    }
    return out;
  }

  // task id -> (status, error or "-") of the instance's task rows.
  std::map<std::string, std::pair<std::string, std::string>> task_rows(
      std::string_view instance_id) {
    auto rows =
        sql("SELECT task_id, status, COALESCE(error, '-') AS error "
            "FROM velmor_workflow_tasks WHERE instance_id = $1",
            {Param::text(instance_id)});
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row row = rows.row(i);
      out[std::string(row.text("task_id"))] = {std::string(row.text("status")),
                                               std::string(row.text("error"))};
    }
    return out;
  }

  // A fresh run of `instance_id` standing at `task_id` with the given results.
  core::WorkflowSnapshot running_at(std::string instance_id, std::string task_id,
                                    std::vector<std::string> done = {}) {
    auto snapshot = core::WorkflowSnapshot::with_initial_input(std::move(instance_id), "hash",
                                                               bytes("{}"), clock);
    for (auto& id : done) snapshot.mark_task_completed(id, bytes("\"" + id + "\""), clock);
    snapshot.update_position(core::ExecutionPosition::AtTask{std::move(task_id)}, clock);
    return snapshot;
  }

  std::string saved_display(const persistence::BackendResult<void>& result) {
    return result ? std::string("ok") : result.error().display();
  }

  core::ManualClock clock{at_unix(1'736'937'000)};
  std::shared_ptr<PostgresBackend> store;
  std::optional<Connection> plain;
};

}  // namespace velmor::postgres::testing
