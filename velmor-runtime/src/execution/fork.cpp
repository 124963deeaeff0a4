/*
 * Runs fork nodes for the checkpointing walk. A fork first checks whether every branch can be
 * passed by results already in the snapshot. If not, the branches run one after another, each
 * against its own freshly loaded copy of the stored snapshot, with node results recorded straight
 * into the store. When branches reach delays, the fork parks at the latest wake time. Otherwise it
 * merges the stored results into the walk's snapshot, marks each branch done under its id,
 * positions the run at the join and saves. resolve_join turns the branch outputs into the join's
 * input or, without a join, the last branch's output.
 */
#include "velmor/runtime/execution/fork.h"

#include <utility>

#include "velmor/core/branch_results.h"
#include "velmor/runtime/execution/helpers.h"
#include "velmor/runtime/messages.h"

namespace velmor::runtime::fork {
namespace {

using core::Bytes;
using core::Clock;
using core::DateTime;
using core::WorkflowContinuation;
using core::WorkflowError;
using core::WorkflowSnapshot;

// Returns the completed-task map for the states that carry one; any other state gives nothing to
// adopt.
const core::TaskResultMap* stored_results_of(const core::WorkflowSnapshotState& state) {
  using State = core::WorkflowSnapshotState;
  if (auto* s = state.get_if<State::InProgress>()) return &s->completed_tasks;
  if (auto* s = state.get_if<State::Paused>()) return &s->completed_tasks;
  if (auto* s = state.get_if<State::Cancelled>()) return &s->completed_tasks;
  return nullptr;
}

// The branch walks record the results of their own nodes in the store only,
// so the walk's snapshot lacks them; saving it whole would erase them from
// the store. Copy them over first. The walk's own entries win, and
// last_completed_task_id keeps naming what the walk completed last.
RuntimeResult<void> adopt_stored_results(WorkflowSnapshot& snapshot,
                                         persistence::SnapshotStore& store) {
  auto* in_progress = snapshot.state.get_if<core::WorkflowSnapshotState::InProgress>();
  // Only an in-progress snapshot is merged; a snapshot in any other state is later saved
  // unchanged.
  if (!in_progress) return {};
  auto stored = store.load_snapshot(snapshot.instance_id);
  // A failed load aborts the fork's settlement before anything is saved.
  if (!stored) return std::unexpected(RuntimeError(std::move(stored.error())));
  if (auto* results = stored_results_of(stored->state)) {
    for (const auto& [id, result] : *results) in_progress->completed_tasks.try_emplace(id, result);
  }
  return {};
}

}  // namespace

// With no join and no branches there is no output to hand on, so the empty fork is an error. With
// a join, the pairs are serialised as named branch results without any check for emptiness.
RuntimeResult<JoinResolution> resolve_join(const WorkflowContinuation* join,
                                           const BranchPairs& pairs) {
  if (!join) {
    if (pairs.empty()) return std::unexpected(RuntimeError(WorkflowError::EmptyFork{}));
    // The last branch's output is copied out, since pairs is a const reference.
    return JoinResolution{nullptr, pairs.back().second};
  }
  // Writing into memory cannot fail, so no RuntimeError::Task arises here.
  return JoinResolution{join, core::NamedBranchResults(pairs).to_json()};
}

// Returns the branch's final output only when every node on its path has a stored result. A single
// missing result anywhere, including inside a nested fork, means the branch must run.
std::optional<Bytes> finished_branch_output(const WorkflowContinuation& root,
                                            const WorkflowSnapshot& snapshot) {
  // Follows the branch as its walk would, passing each node by its stored
  // result: along the chain in a loop, into nested forks by recursion.
  const WorkflowContinuation* node = &root;
  for (;;) {
    if (auto* fork = node->as_fork()) {
      std::optional<Bytes> last;
      for (const auto& branch : fork->branches) {
        last = finished_branch_output(*branch, snapshot);
        if (!last) return std::nullopt;
      }
      // Without a join the nested fork ends the branch with its last branch's
      // output (none at all: walking it again reports the empty fork).
      if (!fork->join) return last;
      node = fork->join.get();
      continue;
    }
    // Any non-fork node, delays and signal waits included, counts as done once a result is stored
    // under its id.
    auto* stored = snapshot.get_task_result(node->id());
    if (!stored) return std::nullopt;
    // The stored result of the branch's last node is the branch's output.
    if (node->next() == nullptr) return stored->output;
    node = node->next();
  }
}

// All or nothing: one unfinished branch gives nullopt. The caller then runs the whole branch list,
// where the finished branches are again passed by their stored outputs.
std::optional<BranchPairs> collect_cached_branches(
    const std::vector<core::SharedContinuation>& branches, const WorkflowSnapshot& snapshot) {
  BranchPairs pairs;
  pairs.reserve(branches.size());
  for (const auto& branch : branches) {
    auto output = finished_branch_output(*branch, snapshot);
    if (!output) return std::nullopt;
    pairs.emplace_back(branch->id(), std::move(*output));
  }
  return pairs;
}

core::TaskResultMap build_completed_branches(const BranchPairs& pairs) {
  core::TaskResultMap map;
  // Each map key and TaskResult id is the branch id; if two branches share an id, insert_or_assign
  // keeps the later output.
  for (const auto& [key, output] : pairs) map.insert_or_assign(key, core::TaskResult{key, output});
  return map;
}

// Walks the branches in order. A finished branch contributes its stored output. A branch that
// completes is marked in the walk's snapshot and saved to the store under the branch id. A Waiting
// branch adds no pair but moves the wake time to its own if that is later. Any other error,
// including a signal wait or a store failure, ends the run at once.
RuntimeResult<BranchRun> execute_fork_branches_sequential(
    const std::vector<core::SharedContinuation>& branches, const Bytes& fork_input,
    TaskInputKind input_kind, WorkflowSnapshot& snapshot, persistence::SignalStore& store,
    const TaskExecutor& executor, const Clock& clock) {
  BranchRun run;
  run.pairs.reserve(branches.size());
  const std::string instance_id = snapshot.instance_id;
  for (const auto& branch : branches) {
    const std::string& key = branch->id();
    if (auto finished = finished_branch_output(*branch, snapshot)) {
      run.pairs.emplace_back(key, std::move(*finished));
      continue;
    }
    auto output = execute_branch_with_checkpointing(*branch, fork_input, input_kind, instance_id,
                                                    store, executor, clock);
    if (output) {
      snapshot.mark_task_completed(key, *output, clock);
      // The result is also saved to the store directly, so it survives if park_at_fork later
      // replaces the walk's snapshot with the stored one.
      if (auto saved = store.save_task_result(instance_id, key, *output); !saved) {
        return std::unexpected(RuntimeError(std::move(saved.error())));
      }
      run.pairs.emplace_back(key, std::move(*output));
      continue;
    }
    auto* waiting = output.error().workflow_error()
                        ? output.error().workflow_error()->get_if<WorkflowError::Waiting>()
                        : nullptr;
    if (!waiting) return std::unexpected(std::move(output.error()));
    // This branch waits at a delay; the later branches still run, and the fork
    // parks until the last of the waits is over.
    if (!run.wake_at || waiting->wake_at > *run.wake_at) run.wake_at = waiting->wake_at;
  }
  return run;
}

// Order matters. Guards come first, so a cancel or pause stops the fork before anything is
// written. Stored results are adopted before marking, so the save that follows keeps them. The
// branch results are then marked and, with a join, the position moved to the join's first task
// with the branch map. Only then is the snapshot saved.
RuntimeResult<BranchPairs> settle_fork_outcome(BranchPairs pairs, std::optional<DateTime> wake_at,
                                               std::string_view fork_id,
                                               const WorkflowContinuation* join,
                                               WorkflowSnapshot& snapshot,
                                               persistence::SignalStore& store,
                                               const Clock& clock) {
  if (wake_at) {
    // A waiting fork keeps its finished branch outputs but does not go on to the join.
    return std::unexpected(park_at_fork(fork_id, pairs, *wake_at, snapshot, store, clock));
  }
  if (auto guards = helpers::check_guards(store, snapshot.instance_id, std::nullopt); !guards) {
    return std::unexpected(std::move(guards.error()));
  }
  if (auto adopted = adopt_stored_results(snapshot, store); !adopted) {
    return std::unexpected(std::move(adopted.error()));
  }
  for (const auto& [key, output] : pairs) snapshot.mark_task_completed(key, output, clock);
  if (join) {
    // Without a join the position is left where it was.
    snapshot.update_position(core::ExecutionPosition::AtJoin{std::string(join->first_task_id()),
                                                             build_completed_branches(pairs)},
                             clock);
  }
  if (auto saved = store.save_snapshot(snapshot); !saved) {
    return std::unexpected(RuntimeError(std::move(saved.error())));
  }
  return pairs;
}

// Saves each finished branch's output under its id, then parks the stored snapshot at the fork
// with the branch map and wake time, and replaces the walk's snapshot with it. Returns Waiting on
// success, or otherwise a store error, in which case some branch results may already be saved.
RuntimeError park_at_fork(std::string_view fork_id, const BranchPairs& pairs, DateTime wake_at,
                          WorkflowSnapshot& snapshot, persistence::SnapshotStore& store,
                          const Clock& clock) {
  for (const auto& [key, output] : pairs) {
    if (auto saved = store.save_task_result(snapshot.instance_id, key, output); !saved) {
      return std::move(saved.error());
    }
  }
  // The stored snapshot holds everything the branch walks recorded; it, not
  // the walk's copy, is what parks.
  auto stored = store.load_snapshot(snapshot.instance_id);
  if (!stored) return std::move(stored.error());
  stored->update_position(core::ExecutionPosition::AtFork{std::string(fork_id),
                                                          build_completed_branches(pairs), wake_at},
                          clock);
  if (auto saved = store.save_snapshot(*stored); !saved) return std::move(saved.error());
  // From here on the walk's snapshot matches what was saved, so later saves through it keep the
  // branch walks' results.
  snapshot = std::move(*stored);
  return WorkflowError::Waiting{wake_at};
}

// When every branch is already finished, the fork is resolved from the stored outputs alone, with
// no guards, writes or position change. Otherwise the branches run and the outcome is settled or
// parked before the join is resolved.
RuntimeResult<JoinResolution> execute_fork(const WorkflowContinuation::Fork& fork,
                                           const Bytes& fork_input, TaskInputKind input_kind,
                                           WorkflowSnapshot& snapshot,
                                           persistence::SignalStore& store,
                                           const TaskExecutor& executor, const Clock& clock) {
  auto pairs = collect_cached_branches(fork.branches, snapshot);
  if (!pairs) {
    auto run = execute_fork_branches_sequential(fork.branches, fork_input, input_kind, snapshot,
                                                store, executor, clock);
    if (!run) return std::unexpected(std::move(run.error()));
    auto settled = settle_fork_outcome(std::move(run->pairs), run->wake_at, fork.id,
                                       fork.join.get(), snapshot, store, clock);
    if (!settled) return std::unexpected(std::move(settled.error()));
    pairs = std::move(*settled);
  }
  return resolve_join(fork.join.get(), *pairs);
}

// Walks one branch the way the main checkpointing walk does, but against the branch copy. No
// guards are checked, no positions are moved, and each result reaches the store through
// save_task_result rather than through a snapshot save.
RuntimeResult<Bytes> execute_branch_with_checkpointing(const WorkflowContinuation& root,
                                                       Bytes input, TaskInputKind input_kind,
                                                       std::string_view instance_id,
                                                       persistence::SnapshotStore& store,
                                                       const TaskExecutor& executor,
                                                       const Clock& clock) {
  // The branch's own copy: its deadlines and retry states live here and die
  // with the branch walk; its results go to the store.
  auto loaded = store.load_snapshot(instance_id);
  if (!loaded) return std::unexpected(RuntimeError(std::move(loaded.error())));
  WorkflowSnapshot& copy = *loaded;

  const WorkflowContinuation* node = &root;
  Bytes current = std::move(input);
  TaskInputKind kind = input_kind;
  for (;;) {
    const core::OwnedContinuation* next = nullptr;
    if (auto* task = node->as_task()) {
      const core::RetryPolicy* policy = task->retry_policy ? &*task->retry_policy : nullptr;
      // No store is passed to the retry loop, so failed attempts are recorded only in the copy,
      // and retries sleep in place until the policy allows no more.
      auto output = helpers::retry_with_checkpoint(
          task->id, policy, task->timeout, copy, nullptr,
          [&](WorkflowSnapshot& s) {
            return helpers::branch_execute_or_skip_task(task->id, task->timeout, current, kind, s,
                                                        store, instance_id, executor, clock);
          },
          clock);
      if (!output) return output;
      current = std::move(*output);
      kind = TaskInputKind::kValue;
      next = &task->next;
    } else if (auto* delay = node->as_delay()) {
      auto* stored = copy.get_task_result(delay->id);
      if (!stored) {
        // On the first visit the input is stored under the delay's id and the branch reports
        // Waiting with its wake time; the copy itself is not updated.
        return std::unexpected(park_branch_at_delay(*delay, current, instance_id, store, clock));
      }
      // What the branch carried when it stopped here.
      current = stored->output;
      next = &delay->next;
    } else if (auto* wait = node->as_await_signal()) {
      auto* stored = copy.get_task_result(wait->id);
      if (!stored) {
        // Unlike the main walk, a branch does not consume a waiting event: it stores its value and
        // reports AwaitingSignal, an error that ends the fork run.
        return std::unexpected(park_branch_at_signal(*wait, current, instance_id, store, clock));
      }
      current = stored->output;
      next = &wait->next;
    } else {
      auto& fork = *node->as_fork();
      // A nested fork has no cached-branch check of its own; each nested branch passes finished
      // nodes through the results in the copy it loads at its start.
      auto pairs = execute_nested_branches(fork.branches, current, kind, instance_id, store,
                                           executor, clock);
      if (!pairs) return std::unexpected(std::move(pairs.error()));
      auto resolved = resolve_join(fork.join.get(), *pairs);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      if (!resolved->join) return std::move(resolved->value);
      node = resolved->join;
      current = std::move(resolved->value);
      kind = TaskInputKind::kBranchResults;
      continue;
    }
    if (!*next) return current;
    node = next->get();
  }
}

RuntimeError park_branch_at_delay(const WorkflowContinuation::Delay& delay, const Bytes& value,
                                  std::string_view instance_id, persistence::SnapshotStore& store,
                                  const Clock& clock) {
  // The wake time is not stored; only the input value is saved under the delay's id, and the wake
  // time travels in the Waiting error.
  auto wake_at = helpers::wake_time_after(clock.now(), delay.duration);
  if (auto saved = store.save_task_result(instance_id, delay.id, value); !saved) {
    return std::move(saved.error());
  }
  return WorkflowError::Waiting{wake_at};
}

RuntimeError park_branch_at_signal(const WorkflowContinuation::AwaitSignal& wait,
                                   const Bytes& value, std::string_view instance_id,
                                   persistence::SnapshotStore& store, const Clock& clock) {
  std::optional<DateTime> wake_at;
  // Without a timeout the signal wait has no wake time.
  if (wait.timeout) wake_at = helpers::wake_time_after(clock.now(), *wait.timeout);
  if (auto saved = store.save_task_result(instance_id, wait.id, value); !saved) {
    return std::move(saved.error());
  }
  return WorkflowError::AwaitingSignal{wait.id, wait.signal_name, wake_at};
}

// Every branch starts from the same input, and the first error, Waiting included, stops the
// remaining branches.
RuntimeResult<BranchPairs> execute_nested_branches(
    const std::vector<core::SharedContinuation>& branches, const Bytes& input,
    TaskInputKind input_kind, std::string_view instance_id, persistence::SnapshotStore& store,
    const TaskExecutor& executor, const Clock& clock) {
  BranchPairs pairs;
  pairs.reserve(branches.size());
  for (const auto& branch : branches) {
    auto output = execute_branch_with_checkpointing(*branch, input, input_kind, instance_id, store,
                                                    executor, clock);
    if (!output) return std::unexpected(std::move(output.error()));
    pairs.emplace_back(branch->id(), std::move(*output));
  }
  return pairs;
}

}  // namespace velmor::runtime::fork
