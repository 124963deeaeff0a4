#pragma once
// User-visible texts of the execution runtime. Fixed texts are constants,
// texts with a parameter small functions beside them; tests compare the
// literal texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::runtime::messages {

// A store operation that would change a run its runner no longer holds.
inline constexpr std::string_view kRunNotHeld = "the run is no longer held by this runner";
// A walk that a forked process copied from its parent, which holds the run.
inline constexpr std::string_view kRunHeldByParent =
    "the run is held by the process this one was forked from: a forked process cannot carry on "
    "its parent's walk";

// A run, resume or worker's walk that the store's failure kept from ending
// the run (the store's error follows).
inline std::string run_not_ended(std::string_view store_error) {
  return "the store failed and the run was not ended: it stays at its last checkpoint, and a "
         "later resume or a worker carries it on (" +
         std::string(store_error) + ")";
}

// The in-process walk cannot serve a signal wait (the node's id, not its signal name).
inline std::string sync_signal_unsupported(std::string_view node_id) {
  return "AwaitSignal '" + std::string(node_id) + "' not supported in sync executor";
}

// Why a stored run offers no input to carry on with.
inline constexpr std::string_view kNotInProgress = "workflow not in progress";
inline constexpr std::string_view kNoTaskResults = "no task results available";
inline constexpr std::string_view kNoInitialInput =
    "no completed tasks and initial input not stored";

// A worker task that ended without its result.
inline std::string join_cancelled(std::uint64_t task_id) {
  return "task " + std::to_string(task_id) + " was cancelled";
}
inline std::string join_panicked(std::uint64_t task_id) {
  return "task " + std::to_string(task_id) + " panicked";
}
// The message is written quoted, with escapes.
inline std::string join_panicked_with(std::uint64_t task_id, std::string_view quoted_message) {
  return "task " + std::to_string(task_id) + " panicked with message " +
         std::string(quoted_message);
}

// The pooled worker.
// Its thread's name before the worker id (Linux keeps the first 15 bytes).
inline constexpr std::string_view kWorkerThreadPrefix = "velmor-worker-";
// A control call refused, with nothing stored, because the worker's loop had ended.
inline constexpr std::string_view kWorkerShutDown =
    "Worker runtime shut down before operation completed";
// A task that threw something that carries no text.
inline constexpr std::string_view kUnknownPanicPayload = "Task panicked with unknown payload";
// Spawning a worker with a value its loop cannot run with.
inline constexpr std::string_view kZeroPollInterval =
    "worker poll interval must be greater than zero";
inline constexpr std::string_view kZeroBatchSize = "worker batch size must be greater than zero";
inline constexpr std::string_view kWorkerWithoutBackend = "worker spawned without a store";
inline constexpr std::string_view kWorkerWithoutExecutor = "worker spawned without a task executor";
inline constexpr std::string_view kWorkerWithoutKeeper = "worker ran a task without a claim keeper";

}  // namespace velmor::runtime::messages
