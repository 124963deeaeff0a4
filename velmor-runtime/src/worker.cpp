// The worker thread, its loop, and the handle that stops and joins it and
// runs control operations on its store.

#include "velmor/runtime/worker.h"

#include <cxxabi.h>
#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "velmor/core/panic.h"
#include "velmor/core/process.h"
#include "velmor/runtime/messages.h"
#include "timing.h"

namespace velmor::runtime {
namespace {

persistence::BackendError shut_down_error() {
  return persistence::BackendError::backend(std::string(messages::kWorkerShutDown));
}

void name_this_thread(const std::string& worker_id) {
  std::string name = std::string(messages::kWorkerThreadPrefix) + worker_id;
  name.resize(std::min<std::size_t>(name.size(), 15));
  (void)pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

// The channel between the handles and the worker thread: the one-slot stop
// command, and the loop's result once it ended.
struct WorkerChannel {
  // The process the loop runs in. A process forked from it has copies of
  // the channel and the handles but not the thread: there the worker does
  // not run, and the channel's and the join's locks, which a thread it does
  // not have may have held at the fork, are never taken.
  core::process::Origin origin;
  std::mutex mu;
  // Signals a stop request or the last handle's end to the loop.
  std::condition_variable cv;
  // Guarded by mu.
  std::optional<WorkerCommand> command;  // a stop request waits
  bool senders_gone = false;             // every handle was dropped
  bool ended = false;                    // the loop has ended; control calls are refused
  std::optional<RuntimeResult<void>> result;
  // Set once, first thing on the worker thread.
  std::thread::id worker_thread;
};

struct WorkerHandleInner {
  std::shared_ptr<persistence::Backend> backend;
  std::shared_ptr<WorkerChannel> channel;
  std::mutex join_mu;
  // Guarded by join_mu; empty once a join took it.
  std::thread thread;

  ~WorkerHandleInner() {
    if (!channel->origin.is_this_process()) {
      core::process::keep_forever(std::move(thread));
      return;
    }
    {
      std::scoped_lock lock(channel->mu);
      channel->senders_gone = true;
    }
    channel->cv.notify_all();
    // The loop ends at its next look at the channel. Waiting for that here
    // could block for a whole task, or on the worker thread itself.
    std::scoped_lock lock(join_mu);
    if (thread.joinable()) thread.detach();
  }
};

namespace {

// Answers whether the loop must stop (a stop request, consumed, or every
// handle gone). Waits for one of them until the tick at `due`, if given.
// A process forked from a task of the worker has a copy of its loop, which
// stops there at once: the worker runs in the parent.
bool look_at_channel(WorkerChannel& channel, const PooledWorker& worker,
                     std::optional<timing::SteadyTime> due) {
  if (!channel.origin.is_this_process()) return true;
  std::unique_lock lock(channel.mu);
  if (due) {
    (void)timing::wait_until(lock, channel.cv, *worker.clock, *due, worker.clock_recheck,
                             [&] { return channel.command || channel.senders_gone; });
  }
  if (channel.command) {
    channel.command.reset();
    return true;
  }
  return channel.senders_gone;
}

// Between two steps of a run: whether a stop is pending (without taking it:
// the loop still has to see it).
bool stop_pending(WorkerChannel& channel) {
  if (!channel.origin.is_this_process()) return true;
  std::scoped_lock lock(channel.mu);
  return channel.command || channel.senders_gone;
}

// One tick's work: the search, then each offered run of a served workflow.
// Answers true when the loop must stop. Whatever happens to a run, and a
// failed search (a store error, a lost connection), leaves the loop going:
// the run's own state records its outcome (a run the store failed to end
// stays at its last checkpoint, its claim given back by the keeper once the
// store answers), and the next tick searches again.
bool serve_tick(const PooledWorker& worker, const WorkflowTable& table,
                const std::vector<std::string>& served_hashes, const TaskExecutor& executor,
                WorkerChannel& channel) {
  auto& store = *worker.backend;
  auto tasks = store.find_available_tasks(worker.worker_id, worker.batch_size, served_hashes);
  if (!tasks) return false;
  for (const auto& task : *tasks) {
    if (look_at_channel(channel, worker, std::nullopt)) return true;
    auto served = table.find(task.definition_hash);
    if (served == table.end() || !served->second.definition) continue;
    const TaskExecutor& run_with =
        served->second.executor ? *served->second.executor : executor;
    (void)worker.execute_external_task(task.definition_hash, *served->second.definition, run_with,
                                       task, [&] { return stop_pending(channel); });
  }
  return false;
}

// The worker thread's loop: a tick (one search, then each offered run
// carried on) at the start and then once per poll interval, the channel
// looked at before each tick and between runs, until a stop request or the
// last handle's end. A throwing tick costs that tick only.
RuntimeResult<void> run_external_actor_loop(const PooledWorker& worker, const WorkflowTable& table,
                                            const TaskExecutor& executor, WorkerChannel& channel) {
  std::vector<std::string> served_hashes;
  for (const auto& [hash, served] : table) {
    if (served.definition) served_hashes.push_back(hash);
  }
  // On the monotonic clock: a step of the wall clock moves no tick.
  const timing::SteadyTime start = worker.clock->steady_now();
  // Tick k is due k poll intervals after the start; a tick missed while a
  // run was carried on comes at once, one per turn, until the schedule
  // caught up.
  for (std::uint64_t k = 0;; ++k) {
    auto due = timing::tick_due(start, worker.poll_interval, k);
    if (look_at_channel(channel, worker, due)) return {};
    try {
      if (serve_tick(worker, table, served_hashes, executor, channel)) return {};
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::exception&) {
      // A store that throws (out of memory, say) costs this tick only.
    }
  }
}

void finish(WorkerChannel& channel, RuntimeResult<void> result) {
  if (!channel.origin.is_this_process()) return;
  {
    std::scoped_lock lock(channel.mu);
    channel.ended = true;
    channel.result = std::move(result);
  }
  channel.cv.notify_all();
}

// The loop has ended: nothing of the worker's uses its store any more, but
// its handles (kept by a program long after a join) share it, and with it
// its sessions. They close now; a control call still under way closes its
// own as it ends.
void let_go_of_store(const WorkerChannel& channel, persistence::Backend& store) {
  if (!channel.origin.is_this_process()) return;
  try {
    store.close_sessions();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Out of memory: the sessions close with the store's last handle.
  }
}

JoinError panicked(std::optional<std::string> message) {
  return JoinError{std::hash<std::thread::id>{}(std::this_thread::get_id()),
                   JoinError::Kind::Panicked, std::move(message)};
}

}  // namespace

WorkerHandle PooledWorker::spawn_with_executor(PooledWorker worker, WorkflowTable table,
                                               std::shared_ptr<const TaskExecutor> executor) {
  if (worker.poll_interval == core::Duration{})
    core::panic(std::string(messages::kZeroPollInterval));
  if (worker.batch_size == 0) core::panic(std::string(messages::kZeroBatchSize));
  if (!worker.backend) core::panic(std::string(messages::kWorkerWithoutBackend));
  if (!executor || !*executor) core::panic(std::string(messages::kWorkerWithoutExecutor));

  if (!worker.keeper) {
    worker.keeper =
        std::make_shared<ClaimKeeper>(worker.backend, *worker.clock, worker.clock_recheck);
  }
  auto inner = std::make_shared<WorkerHandleInner>();
  inner->backend = worker.backend;
  inner->channel = std::make_shared<WorkerChannel>();
  inner->thread = std::thread([worker = std::move(worker), table = std::move(table),
                               executor = std::move(executor), channel = inner->channel] {
    {
      std::scoped_lock lock(channel->mu);
      channel->worker_thread = std::this_thread::get_id();
    }
    name_this_thread(worker.worker_id);
    RuntimeResult<void> result;
    try {
      result = run_external_actor_loop(worker, table, *executor, *channel);
    } catch (abi::__forced_unwind&) {
      finish(*channel, std::unexpected(RuntimeError(panicked(std::nullopt))));
      throw;
    } catch (const std::exception& e) {
      result = std::unexpected(RuntimeError(panicked(std::string(e.what()))));
    } catch (...) {
      result = std::unexpected(RuntimeError(panicked(std::nullopt)));
    }
    let_go_of_store(*channel, *worker.backend);
    finish(*channel, std::move(result));
  });
  return WorkerHandle(std::move(inner));
}

WorkerHandle::WorkerHandle(std::shared_ptr<WorkerHandleInner> inner) : inner_(std::move(inner)) {}

const std::shared_ptr<persistence::Backend>& WorkerHandle::backend() const {
  return inner_->backend;
}

bool WorkerHandle::runs_in_this_process() const {
  return inner_->channel->origin.is_this_process();
}

void WorkerHandle::shutdown() const {
  if (!runs_in_this_process()) return;
  auto& channel = *inner_->channel;
  {
    std::scoped_lock lock(channel.mu);
    if (channel.command || channel.ended) return;
    channel.command = WorkerCommand{};
  }
  channel.cv.notify_all();
}

RuntimeResult<void> WorkerHandle::join() const {
  if (!runs_in_this_process()) return {};
  std::thread thread;
  {
    std::scoped_lock lock(inner_->join_mu);
    if (!inner_->thread.joinable()) return {};
    // The worker thread cannot wait for its own end; a later join will.
    if (inner_->thread.get_id() == std::this_thread::get_id()) return {};
    thread = std::move(inner_->thread);
  }
  thread.join();
  std::scoped_lock lock(inner_->channel->mu);
  return inner_->channel->result.value_or(RuntimeResult<void>());
}

bool WorkerHandle::on_worker_thread() const {
  if (!runs_in_this_process()) return false;
  std::scoped_lock lock(inner_->channel->mu);
  return inner_->channel->worker_thread == std::this_thread::get_id();
}

persistence::BackendResult<void> WorkerHandle::run_control(
    const ControlOperation& operation) const {
  // In a forked process the worker does not run, and never ended there: the
  // call goes to the store, on that process's own sessions.
  if (runs_in_this_process()) {
    std::scoped_lock lock(inner_->channel->mu);
    if (inner_->channel->ended) return std::unexpected(shut_down_error());
  }
  // Here, on the caller's thread: the store is thread-safe, and a wait for
  // the worker thread would never end when that thread's task waits for
  // this caller.
  return operation(*inner_->backend);
}

}  // namespace velmor::runtime
