#pragma once
// The two walks over a workflow definition tree.
//
// execute_continuation_with_checkpointing is the durable walk: it runs one
// instance against its in-memory snapshot, writes the snapshot to the store
// at every checkpoint, asks the store for pending cancel and pause requests
// before every node and after every task's checkpoint, and ends early (as an
// error value) when it is cancelled, paused, or parks at a delay or signal
// wait. It never sleeps for a delay; the only wait inside it is the back-off
// between a task's attempts.
//
// execute_continuation_sync is the in-process walk: no store, no snapshot;
// delays and retry waits sleep on the given clock, task timeouts are not
// applied, and a signal wait cannot be served.
//
// Thread-safe: a walk owns its snapshot and only reads the tree, so any
// number of walks may share one tree (and one store).

#include <functional>

#include "velmor/core/bytes.h"
#include "velmor/core/clock.h"
#include "velmor/core/snapshot.h"
#include "velmor/core/workflow.h"
#include "velmor/persistence/backend.h"
#include "velmor/runtime/error.h"
#include "velmor/runtime/execution/helpers.h"
#include "velmor/runtime/task_executor.h"

namespace velmor::runtime::executors {

// Walks the tree from `root` (a resumed instance too: every node whose result
// is stored is passed over). Yields the output of the chain's last node, or
// the error that ended the walk: WorkflowError::Cancelled, ::Paused,
// ::Waiting and ::AwaitingSignal are the early endings that finalisation
// turns into statuses; everything else is a failure.
[[nodiscard]] RuntimeResult<core::Bytes> execute_continuation_with_checkpointing(
    const core::WorkflowContinuation& root, core::Bytes input, core::WorkflowSnapshot& snapshot,
    persistence::SignalStore& store, const TaskExecutor& executor, const core::Clock& clock,
    const helpers::WalkOptions& options = {});

// Whether a failed attempt may be tried again; the task's retry policy then
// decides whether it is.
using RetryPredicate = std::function<bool(const TaskError& error)>;

// Runs the whole tree on the calling thread and yields the final output. A
// task without a retry policy runs once; with one, it runs at most
// 1 + max_retries times, the thread sleeping initial_delay before the first
// retry and the previous wait times backoff_multiplier (bounded by max_delay)
// before each later one.
[[nodiscard]] RuntimeResult<core::Bytes> execute_continuation_sync(
    const core::WorkflowContinuation& root, core::Bytes input, const TaskExecutor& executor,
    const RetryPredicate& retry_predicate, const core::Clock& clock);

}  // namespace velmor::runtime::executors
