#pragma once
// PooledWorker: serves workflows from a shared store on a thread of its own.
// Its loop searches the store at once and then once per poll interval for
// runs that are ready (standing at a task nobody holds, whose retry is due,
// of a workflow it serves) and carries each offered run on: it takes the
// run's claim, reads the run again, and walks it exactly as a durable resume
// would, handing the claim on from node to node, until the run ends, parks
// at a delay or signal wait, is paused or cancelled, or fails. A task that
// fails with a retry left is recorded as this worker's failure and left to a
// later search once its retry is due, so the worker never sits out a
// back-off. Nothing that happens to one run, and no failed search, ends the
// loop: only a stop request (or every handle gone) does. WorkerHandle stops
// and joins the loop and runs control operations (pause, cancel, signals) on
// the worker's store.
//
// How it is built: threads, the channel, locks and ownership.
//
// Threads. The worker thread ("velmor-worker-" + id), started by
// spawn_with_executor, runs run_external_actor_loop: every task search,
// every task (through the executor) and every store call of a run. While it
// holds a run, the worker's ClaimKeeper renews the claim every half claim
// lifetime on a thread of its own (one per worker, started with the first
// run held, and joined when the worker thread ends, unless it is inside a
// store call or still has a release to make that the store could not take:
// it then goes on by itself until it has, see ClaimKeeper), through the
// store's renewal path, which no control call or other work of the process
// can hold up. The Python binding adds, per
// started worker, one joiner thread ("velmor-joiner",
// velmor-py/src/started_workers.h) that waits in WorkerHandle::join for the
// worker thread's end and tells every Python join and the exit hook. Handles
// may be used from any thread, the worker's own included.
//
// Control operations run on their caller's thread, never on the worker's:
// run_control checks that the loop has not ended and calls the worker's
// store (which is thread-safe) at once, whatever the worker thread is doing.
// Nothing waits for the worker thread, so a caller that the worker's task
// waits for (a helper thread the task joins, an executor thread of a
// coroutine task, another worker's task that this worker's task calls in
// turn) is never stuck behind it. What stays promised: calls from one thread
// reach the store in the order they were made (each has returned before the
// next starts); a pause or cancel stored while a run is carried on takes
// effect at the run's next checkpoint, where the save (or the guard check
// after it) reads the run's requests from the store; once the loop has ended
// every call fails with the shut-down error and stores nothing.
//
// The channel (WorkerChannel, worker.cpp), shared by the handles and the
// worker thread: one mutex and one condition variable guarding the one-slot
// stop command (WorkerCommand), whether every handle is gone, whether the
// loop has ended and its result once it has. The loop waits on the condition
// variable for its next tick, and looks at the channel before each offered
// run and at each checkpoint of a run.
//
// A stop and a long run: shutdown() fills the command slot. The walk's
// HeldRun asks its checkpoint hook after every save that keeps the run held;
// the worker's hook answers whether a stop waits, and the HeldRun gives the
// run up at the first such checkpoint that moved it on to a task yet to run:
// the run stays saved there, ready for the next runner. The loop sees the
// command at its next look at the channel and ends.
//
// Locks. The channel's mutex, the join mutex of WorkerHandleInner and the
// keeper's mutex are each held for a few
// reads and writes only: none is held while another is taken, or while a
// task, a control operation, the store or Python runs, so there is no order
// among them to keep. A task's executor takes the Python interpreter lock for
// the Python call alone; every binding call that blocks (join, control
// operations) releases that lock first, as the worker may need it to finish
// a task.
//
// Ownership. The worker thread owns what spawn_with_executor moved into it:
// the PooledWorker copy, the workflow table and the executors; they are
// dropped on that thread once the loop has ended. WorkerHandleInner, shared
// by a handle's copies, owns the std::thread until a join takes it, and
// shares the store and the channel with the worker thread; dropping the last
// handle closes the channel and detaches the thread. As its loop ends, the
// worker thread has the store close this process's sessions
// (Backend::close_sessions): a joined worker keeps none open, however long
// its handles live, but for a release its keeper still makes (the store then
// opens a session for each try and closes it after). A HeldRun lives on the
// worker thread's stack for one run; the keeper belongs to the worker's copy
// of PooledWorker.
//
// Forks. The worker runs in the process that started it. A process forked
// from that one has copies of its handles but not its thread: there the
// worker is not running (join returns at once, shutdown does nothing), its
// control calls go to the store on that process's own sessions, and a copy
// of the loop (a task of the worker that forked) stops at its next look at
// the channel, writing nothing under its parent's claims (HeldRun).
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
#include "velmor/core/workflow.h"
#include "velmor/core/workflow_status.h"
#include "velmor/persistence/backend.h"
#include "velmor/runtime/claim_keeper.h"
#include "velmor/runtime/error.h"
#include "velmor/runtime/task_executor.h"

namespace velmor::runtime {

// One served workflow: its definition tree, shared read-only, and the task
// executor that runs its tasks (when absent, the one the worker was spawned
// with). Two workflows may use one task id for different callables.
struct ExternalWorkflow {
  core::SharedContinuation definition;
  std::shared_ptr<const TaskExecutor> executor;
};

// Served workflows by definition hash.
using WorkflowTable = std::map<std::string, ExternalWorkflow, std::less<>>;

// The stop request, the one thing a handle sends through the channel's
// one-slot command; it carries nothing else.
struct WorkerCommand {};

// A store operation run with the worker's store for a handle's caller, on the
// caller's thread.
using ControlOperation = std::function<persistence::BackendResult<void>(persistence::Backend&)>;

class WorkerHandle;

struct PooledWorker {
  // Written into claims and into the retry records of tasks failing here.
  std::string worker_id;
  // Lifetime of a claim, renewed every half lifetime while a run is held.
  // Absent: claims never expire and are not renewed.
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
  // Renews the claims of the runs the worker holds. spawn_with_executor makes
  // one (on backend, clock and clock_recheck) when none is given. Requires:
  // set, on `backend`, before execute_external_task is called.
  std::shared_ptr<ClaimKeeper> keeper;

  // Starts the worker thread (named "velmor-worker-" + worker_id, cut to the
  // 15 bytes Linux keeps) running run_external_actor_loop, the loop of
  // searches and runs (worker.cpp), and returns its handle. The first task
  // search happens at once.
  // Panics (core::Panic) on a zero poll_interval or batch_size, or a null
  // backend or executor.
  static WorkerHandle spawn_with_executor(PooledWorker worker, WorkflowTable table,
                                          std::shared_ptr<const TaskExecutor> executor);

  // Carries one offered run on: claims the offered task, reads the run again
  // under the claim and, when it still stands there ready (in progress, that
  // task not done, its retry due), walks it on as a resume would, with
  // failed attempts left to later searches. `between_steps` is asked after
  // each checkpoint whether to stop; the run is given up at the first
  // checkpoint where it stands at a task yet to run
  // (HeldRun::set_checkpoint_hook). The result is the run's outcome:
  // InProgress when the task was taken, done or not yet due meanwhile, and
  // when the run was given up between steps or its hold was lost;
  // DefinitionMismatch when the stored run was made by another workflow than
  // the one served under its hash; TaskNotFound when the tree has no such
  // node; a store error.
  [[nodiscard]] RuntimeResult<core::WorkflowStatus> execute_external_task(
      std::string_view definition_hash, const core::WorkflowContinuation& tree,
      const TaskExecutor& executor, const core::AvailableTask& task,
      std::function<bool()> between_steps = {}) const;

  // True when a Task, Delay or AwaitSignal node of the tree has this id (a
  // fork's own id is never matched).
  static bool find_task_id_in_continuation(const core::WorkflowContinuation& node,
                                           std::string_view id);

  // The claim lifetime a claim is taken with: claim_ttl when it fits a signed
  // count of milliseconds, else none.
  std::optional<core::Duration> effective_claim_ttl() const;
};

// What a handle's copies share: the store, the channel to the worker
// thread, and that thread until a join takes it (worker.cpp).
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

  // True when called on the worker thread itself: from inside one of its
  // tasks. A wait for the worker's end from there could never end.
  bool on_worker_thread() const;

  // False in a process forked from the one the worker thread runs in.
  bool runs_in_this_process() const;

  // Runs `operation` with the worker's store at once, on the calling thread,
  // and yields its result; it never waits for the worker thread, which may be
  // running a task meanwhile. Once the loop has ended the operation is not
  // run and the result is the Backend error "Worker runtime shut down before
  // operation completed". An exception the operation throws reaches the
  // caller.
  [[nodiscard]] persistence::BackendResult<void> run_control(
      const ControlOperation& operation) const;

 private:
  std::shared_ptr<WorkerHandleInner> inner_;
};

}  // namespace velmor::runtime
