#pragma once
// The upkeep the PostgreSQL task search does on runs that no one holds:
// moving on a run parked at a delay that is due or at a signal wait whose
// event arrived or whose timeout passed, and applying pending pause and
// cancel requests. Each piece of it holds the claim on the node the run
// stands at while it works, so that a runner claiming that node meanwhile
// waits for it or finds it held, and each decides nothing on what the search
// read earlier: it checks again, under the snapshot's row lock, that the
// stored document is the one read and that no request is pending.
//
// Thread-safe: plain functions over the store, which may run concurrently.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/core/snapshot.h"
#include "velmor/persistence/backend.h"
#include "velmor/postgres/backend.h"

namespace velmor::postgres::parked_runs {

// What a parked run is waiting for, and what came.
struct Settlement {
  // The stored document the search read; the settling happens only if it is
  // still the one stored.
  std::string read_document;
  // A signal wait's oldest queued event, taken in the settling's transaction;
  // nothing for a delay and for a signal wait whose timeout passed.
  std::optional<persistence::QueuedEvent> event;
};

// Moves the run on from its parked position (a due delay, or a signal wait
// with `settlement.event` or past its timeout): to the node's next task, or
// to completion (a delay's recorded result, the event's payload, or an empty
// output), or, when that checkpoint is larger than the store takes, to
// failure with the store's refusal (taking the event all the same). One
// transaction, one round trip, under the same checks either way. The
// snapshot as written, or nothing when the run was left alone (held, changed
// since it was read, a request pending, the event taken by someone else, or
// a snapshot that will not encode).
// Requires: `snapshot` is in progress at a delay or a signal wait.
persistence::BackendResult<std::optional<core::WorkflowSnapshot>> settle(
    PostgresBackend& store, std::string_view worker_id, core::WorkflowSnapshot snapshot,
    const Settlement& settlement);

// A run with a pending request, as the search found it.
struct Requested {
  std::string instance_id;
  std::string document;
  // Nodes of the run that live claims hold.
  std::vector<std::string> held_nodes;
};

// Applies the pending request of a run that no one holds (cancel first, then
// pause, as a runner's guard check would), holding the claim on the node the
// run stands at meanwhile; a cancel records that node as where the run was
// interrupted. A run that is held, not in progress, or whose document does
// not decode is left alone.
persistence::BackendResult<void> apply_request(PostgresBackend& store, std::string_view worker_id,
                                               const Requested& run);

}  // namespace velmor::postgres::parked_runs
