#pragma once
// Applying a run's pending pause or cancel request inside a transaction of
// the caller's: the guard checks (signal_store.cpp) and the task search's
// upkeep of runs no one holds (parked_runs.cpp) share it.
//
// Thread-safe: plain functions; the transaction belongs to the caller.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "velmor/core/snapshot.h"
#include "velmor/persistence/errors.h"
#include "velmor/postgres/backend.h"
#include "velmor/postgres/pool.h"

namespace velmor::postgres::requests {

// Removes every request of the instance ($1): a run that ended, or that
// was started afresh, takes its requests along.
inline constexpr std::string_view kDropAll =
    "DELETE FROM velmor_workflow_signals WHERE instance_id = $1";

// A request applied to the locked snapshot: which kind, and the writes that
// store the changed snapshot and remove the request (a cancel removes every
// request of the run, which has ended), to commit in the same transaction.
struct Applied {
  core::SignalKind kind;
  std::vector<Statement> writes;
};

// Locks the snapshot row of `instance_id`, then the first of `kinds` that
// has a pending request, and applies it when the run is in progress (a
// cancel records `interrupted_at` as the node the run was stopped at).
// Nothing, with the locks taken so far, when the run is not in progress or
// none of those kinds is pending.
persistence::BackendResult<std::optional<Applied>> apply_in(
    PostgresBackend& store, Transaction& tx, std::string_view instance_id,
    std::span<const core::SignalKind> kinds, std::optional<std::string_view> interrupted_at);

}  // namespace velmor::postgres::requests
