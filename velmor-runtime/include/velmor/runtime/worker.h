#pragma once
// PooledWorker: serves workflows from a shared store on a thread of its own.
// Its loop searches the store for ready tasks at once and then once per poll
// interval, and runs each offered task to a settled, checkpointed result
// under a claim that keeps other workers off it. WorkerHandle stops and joins
// the loop and runs control operations (pause, cancel, signals) on the worker.
//
// PooledWorker: not thread-safe while being filled in; once spawned its copy
// belongs to the worker thread. WorkerHandle: thread-safe: all members may be
// called concurrently, from any thread, the worker's own included.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmor/core/claims.h"
#include "velmor/core/clock.h"
#include "velmor/core/duration.h"
#include "velmor/core/registry.h"
#include "velmor/core/snapshot.h"
#include "velmor/core/workflow.h"
#include "velmor/core/workflow_status.h"
#include "velmor/persistence/backend.h"
#include "velmor/runtime/error.h"
#include "velmor/runtime/task_executor.h"
#include "velmor/runtime/worker_records.h"

namespace velmor::runtime {

// One served workflow: its definition tree, shared read-only.
struct ExternalWorkflow {
  core::SharedContinuation definition;
};

// Served workflows by definition hash.
using WorkflowTable = std::map<std::string, ExternalWorkflow, std::less<>>;

// The stop request; it carries nothing else.
struct WorkerCommand {};

// A store operation run on the worker thread for a handle's caller.
using ControlOperation = std::function<persistence::BackendResult<void>(persistence::Backend&)>;

class WorkerHandle;

struct PooledWorker {
  // Written into claims and into the retry records of tasks failing here.
  std::string worker_id;
  // Lifetime of a claim, renewed every half lifetime while a task runs.
  // Absent: claims never expire, no renewal, and deadlines are not enforced.
  std::optional<core::Duration> claim_ttl;
  std::shared_ptr<persistence::Backend> backend;
  // Not read by the worker.
  std::shared_ptr<const core::TaskRegistry> registry;
  // The limit of each task search. Requires: > 0.
  std::size_t batch_size = 1;
  // Requires: > 0 (a zero period cannot pace a loop; spawning refuses it).
  core::Duration poll_interval = core::Duration::from_secs(5);
  // Where "now" is read. Requires: outlives the worker thread.
  const core::Clock* clock = &core::Clock::system();
  // The longest real-time stretch any wait of the worker sleeps before it
  // reads the clock again. With the system clock this only bounds the effect
  // of a wall-clock step; tests driving a ManualClock make it short.
  core::Duration clock_recheck = core::Duration::from_secs(1);

  // Starts the worker thread (named "velmor-worker-" + worker_id, cut to the
  // 15 bytes Linux keeps) running run_external_actor_loop, and returns its
  // handle. The first task search happens at once.
  // Panics (core::Panic) on a zero poll_interval or batch_size, or a null
  // backend or executor.
  static WorkerHandle spawn_with_executor(PooledWorker worker, WorkflowTable table,
                                          std::shared_ptr<const TaskExecutor> executor);

  // Runs one offered task from its stored snapshot to a settled result: load,
  // checks, claim, re-read, pause and cancel guards, the run under a
  // heartbeat, then the settlement.
  [[nodiscard]] RuntimeResult<core::WorkflowStatus> execute_external_task(
      std::string_view definition_hash, const core::WorkflowContinuation& tree,
      const TaskExecutor& executor, const core::AvailableTask& task) const;

  // True when a Task, Delay or AwaitSignal node of the tree has this id (a
  // fork's own id is never matched).
  static bool find_task_id_in_continuation(const core::WorkflowContinuation& node,
                                           std::string_view id);
  // True when every Task, Delay and AwaitSignal node has a stored result.
  static bool is_workflow_complete(const core::WorkflowContinuation& node,
                                   const core::WorkflowSnapshot& snapshot);
  // Moves the position to the first node after the finished one; the last
  // node of a chain (a fork branch's or the workflow's) leaves it unchanged.
  void update_position_after_task(const core::WorkflowContinuation& node, std::string_view task_id,
                                  core::WorkflowSnapshot& snapshot) const;

  // The task's claim; nothing when another live claim holds it.
  [[nodiscard]] RuntimeResult<std::optional<ActiveTaskClaim>> claim_task(
      const core::AvailableTask& task) const;
  // Applies a pending cancel request (interrupted at the task), then a pause
  // request; the status reports the one applied.
  [[nodiscard]] RuntimeResult<std::optional<core::WorkflowStatus>> check_post_claim_guards(
      const core::AvailableTask& task) const;
  // Runs the task (deadline set and saved first when it has a timeout) while
  // a heartbeat keeps the claim alive.
  [[nodiscard]] TaskOutcome execute_with_deadline_ext(const core::WorkflowContinuation& tree,
                                                      const TaskExecutor& executor,
                                                      const core::AvailableTask& task,
                                                      core::WorkflowSnapshot& snapshot,
                                                      const ActiveTaskClaim& claim) const;
  // Turns the outcome into the instance's next state; consumes the claim.
  [[nodiscard]] RuntimeResult<core::WorkflowStatus> settle_execution_result_ext(
      const core::WorkflowContinuation& tree, const core::AvailableTask& task,
      core::WorkflowSnapshot& snapshot, ActiveTaskClaim claim, TaskOutcome outcome) const;
  // Records a retry when the task's policy has one left, and saves (the
  // save's error is ignored). Present: the retry was scheduled.
  std::optional<core::WorkflowStatus> try_schedule_retry(const core::WorkflowContinuation& tree,
                                                         const core::AvailableTask& task,
                                                         core::WorkflowSnapshot& snapshot,
                                                         std::string_view error_text) const;

  // The status of a pause (cancellation) a guard has just applied, with the
  // stored details; without them when the load fails or the state differs.
  core::WorkflowStatus load_paused_status(std::string_view instance_id) const;
  core::WorkflowStatus load_cancelled_status(std::string_view instance_id) const;

  // The claim lifetime a claim is taken with: claim_ttl when it fits a signed
  // count of milliseconds, else none.
  std::optional<core::Duration> effective_claim_ttl() const;
};

// Shared state between the handles and the worker thread; defined with them.
struct WorkerHandleInner;

// A cheap, shared reference to one started worker; copies refer to the same
// worker. Dropping the last copy closes the command channel: the loop ends at
// its next look at it, and its thread finishes detached.
class WorkerHandle {
 public:
  explicit WorkerHandle(std::shared_ptr<WorkerHandleInner> inner);

  // The worker's store (the same object the worker uses).
  const std::shared_ptr<persistence::Backend>& backend() const;

  // Asks the loop to stop before its next tick or task; a task already
  // running ends first. Dropped when a request is already queued or the loop
  // has ended. Never blocks, never fails.
  void shutdown() const;

  // Waits for the worker thread to end and yields the loop's result. Only the
  // first join waits; later (or concurrent) ones succeed at once. Called on
  // the worker thread itself (from inside a task) it cannot wait for its own
  // end: it succeeds at once and leaves the wait to a later join.
  [[nodiscard]] RuntimeResult<void> join() const;

  // Runs `operation` with the worker's store on the worker thread, between
  // tasks or while the loop waits, and yields its result. Called from inside
  // a task on the worker thread it runs at once on that thread. Once the loop
  // has ended (or when it ends before running it) the result is the Backend
  // error "Worker runtime shut down before operation completed".
  [[nodiscard]] persistence::BackendResult<void> run_on_worker(ControlOperation operation) const;

 private:
  std::shared_ptr<WorkerHandleInner> inner_;
};

}  // namespace velmor::runtime
