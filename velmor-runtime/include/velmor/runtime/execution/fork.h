#pragma once
// Forks under checkpointing: the branches of a fork run one after another,
// each from the fork's input on its own fresh copy of the stored snapshot;
// every finished branch is stored under its branch key (the id of the
// branch's root node, whatever its kind); a branch that stops at a delay lets
// the later branches run and the fork then parks until the latest wake time;
// once every branch has finished the run moves to the join, whose input is
// the JSON list of the branch results.
//
// Not thread-safe: one walk per snapshot; the store may be shared.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/core/bytes.h"
#include "velmor/core/clock.h"
#include "velmor/core/date_time.h"
#include "velmor/core/snapshot.h"
#include "velmor/core/workflow.h"
#include "velmor/persistence/backend.h"
#include "velmor/runtime/error.h"
#include "velmor/runtime/task_executor.h"

namespace velmor::runtime::fork {

// (branch key, branch output) pairs in branch order.
using BranchPairs = std::vector<std::pair<std::string, core::Bytes>>;

// What a finished fork hands on: its join node with the join's input, or,
// for a fork without a join, no node and the fork's output.
struct JoinResolution {
  const core::WorkflowContinuation* join = nullptr;  // borrowed from the tree
  core::Bytes value;
};

// The join input (the pairs as NamedBranchResults JSON) when there is a join;
// else the last branch's output; EmptyFork with neither join nor branches.
[[nodiscard]] RuntimeResult<JoinResolution> resolve_join(const core::WorkflowContinuation* join,
                                                         const BranchPairs& pairs);

// The output of a branch that has finished: walking it again would pass
// every node on its way by its stored result, and this is what that walk
// would end with. Nothing while some node still lacks a result. The branch
// key alone cannot tell: the branch walk stores its root node's own result
// under that same key, so a branch that stopped part-way (parked at a delay,
// or cut off when the process ended) looks finished by its key.
std::optional<core::Bytes> finished_branch_output(const core::WorkflowContinuation& root,
                                                  const core::WorkflowSnapshot& snapshot);

// The outputs of every branch, in branch order, when every branch has
// finished; nothing as soon as one has not. No branches give an empty list.
std::optional<BranchPairs> collect_cached_branches(
    const std::vector<core::SharedContinuation>& branches, const core::WorkflowSnapshot& snapshot);

// Branch key -> TaskResult; a later pair with the same key wins.
core::TaskResultMap build_completed_branches(const BranchPairs& pairs);

// The finished branches and, when some branch stopped at a delay, the latest
// of their wake times.
struct BranchRun {
  BranchPairs pairs;
  std::optional<core::DateTime> wake_at;
};

// Runs the branches that have not finished, one after another, each with the
// fork's input; records each finished one in the walk's snapshot and the
// store. A branch stopping at a delay raises the fork's wake time; any other
// error ends the fork at once.
[[nodiscard]] RuntimeResult<BranchRun> execute_fork_branches_sequential(
    const std::vector<core::SharedContinuation>& branches, const core::Bytes& fork_input,
    TaskInputKind input_kind, core::WorkflowSnapshot& snapshot, persistence::SignalStore& store,
    const TaskExecutor& executor, const core::Clock& clock);

// With a wake time: parks the fork. Otherwise checks the guards, records
// every branch and the AtJoin position (with a join) in the walk's snapshot
// and saves it, keeping what the branch walks stored meanwhile.
[[nodiscard]] RuntimeResult<BranchPairs> settle_fork_outcome(
    BranchPairs pairs, std::optional<core::DateTime> wake_at, std::string_view fork_id,
    const core::WorkflowContinuation* join, core::WorkflowSnapshot& snapshot,
    persistence::SignalStore& store, const core::Clock& clock);

// Stores the finished branches, moves the stored snapshot to AtFork, saves it
// and makes it the walk's snapshot; ends with WorkflowError::Waiting when that
// worked. Always an error.
[[nodiscard]] RuntimeError park_at_fork(std::string_view fork_id, const BranchPairs& pairs,
                                        core::DateTime wake_at, core::WorkflowSnapshot& snapshot,
                                        persistence::SnapshotStore& store,
                                        const core::Clock& clock);

// The fork step of the main walk after its guard check: cached branches, or
// the branches run and the outcome settled, then the join resolved.
[[nodiscard]] RuntimeResult<JoinResolution> execute_fork(
    const core::WorkflowContinuation::Fork& fork, const core::Bytes& fork_input,
    TaskInputKind input_kind, core::WorkflowSnapshot& snapshot, persistence::SignalStore& store,
    const TaskExecutor& executor, const core::Clock& clock);

// Walks one branch from its root to its end on a fresh copy of the stored
// snapshot. Results go to the store only; the copy holds the branch's
// deadlines and retry states and is dropped at the end. No guards, no
// positions.
[[nodiscard]] RuntimeResult<core::Bytes> execute_branch_with_checkpointing(
    const core::WorkflowContinuation& root, core::Bytes input, TaskInputKind input_kind,
    std::string_view instance_id, persistence::SnapshotStore& store, const TaskExecutor& executor,
    const core::Clock& clock);

// A delay reached inside a branch: stores the branch's value under the
// delay's id and ends with WorkflowError::Waiting. Always an error.
[[nodiscard]] RuntimeError park_branch_at_delay(const core::WorkflowContinuation::Delay& delay,
                                                const core::Bytes& value,
                                                std::string_view instance_id,
                                                persistence::SnapshotStore& store,
                                                const core::Clock& clock);

// A signal wait reached inside a branch: stores the branch's value under the
// wait's id and ends with WorkflowError::AwaitingSignal. No event is taken.
// Always an error.
[[nodiscard]] RuntimeError park_branch_at_signal(
    const core::WorkflowContinuation::AwaitSignal& wait, const core::Bytes& value,
    std::string_view instance_id, persistence::SnapshotStore& store, const core::Clock& clock);

// The branches of a fork nested inside a branch, each walked in full; the
// first error, Waiting included, ends them all.
[[nodiscard]] RuntimeResult<BranchPairs> execute_nested_branches(
    const std::vector<core::SharedContinuation>& branches, const core::Bytes& input,
    TaskInputKind input_kind, std::string_view instance_id, persistence::SnapshotStore& store,
    const TaskExecutor& executor, const core::Clock& clock);

}  // namespace velmor::runtime::fork
