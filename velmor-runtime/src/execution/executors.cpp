/*
 * Runs a workflow continuation graph node by node, in two modes. The in-process walk executes
 * tasks under their retry policy, sleeps on the clock for delays and retry waits, fails at any
 * signal wait, and walks fork branches one after another before resolving the join. The
 * checkpointing walk hands tasks, delays, signal waits and forks to the helpers and fork code,
 * which record results and positions in the snapshot and the store. A parked run can therefore
 * resume later and pass finished nodes by their stored results. Both walks follow next links in a
 * loop and move on to a fork's join with the branch results.
 */
#include "velmor/runtime/execution/executors.h"

#include <cmath>
#include <utility>

#include "execution/executors_internal.h"
#include "velmor/runtime/execution/fork.h"
#include "velmor/runtime/execution/helpers.h"
#include "velmor/runtime/messages.h"

namespace velmor::runtime::executors {
namespace {

using core::Bytes;
using core::Clock;
using core::Duration;
using core::WorkflowContinuation;
using core::WorkflowError;
using core::WorkflowSnapshot;

// The policy of a task that has none: max_retries 0, so it runs exactly once.
const core::RetryPolicy kNoRetries{0, Duration::from_secs(1), 2.0f, Duration::from_secs(60)};

// Runs one task until it succeeds or a failure is not retried: the predicate rejects it, all
// max_retries retries are used, or no wait can be computed. For example, max_retries 2 allows
// three executor calls, with a wait of initial_delay after the first failure and the grown delay
// after the second.
RuntimeResult<Bytes> run_sync_task(const WorkflowContinuation::Task& task, const Bytes& input,
                                   TaskInputKind input_kind, const TaskExecutor& executor,
                                   const RetryPredicate& retry_predicate, const Clock& clock) {
  const core::RetryPolicy& policy = task.retry_policy ? *task.retry_policy : kNoRetries;
  std::uint32_t retries = 0;
  std::optional<Duration> previous_wait;
  for (;;) {
    auto output = executor(task.id, input, input_kind);
    if (output) return output;
    if (!retry_predicate(output.error()) || retries >= policy.max_retries) {
      return std::unexpected(RuntimeError(std::move(output.error())));
    }
    auto wait = next_sync_retry_wait(previous_wait, policy);
    if (!wait) return std::unexpected(RuntimeError(std::move(output.error())));
    previous_wait = wait;
    ++retries;
    // A zero wait skips the sleep call altogether.
    if (*wait != Duration{}) clock.sleep_for(*wait);
  }
}

// Follows next links iteratively and recurses only into fork branches. The input kind becomes
// kValue after a task and kBranchResults after a join, because the join's first node receives the
// combined branch results rather than a single value.
RuntimeResult<Bytes> walk_sync(const WorkflowContinuation& root, Bytes input,
                               TaskInputKind input_kind, const TaskExecutor& executor,
                               const RetryPredicate& retry_predicate, const Clock& clock) {
  const WorkflowContinuation* node = &root;
  Bytes current = std::move(input);
  TaskInputKind kind = input_kind;
  for (;;) {
    const core::OwnedContinuation* next = nullptr;
    if (auto* task = node->as_task()) {
      auto output = run_sync_task(*task, current, kind, executor, retry_predicate, clock);
      if (!output) return output;
      current = std::move(*output);
      kind = TaskInputKind::kValue;
      next = &task->next;
    } else if (auto* delay = node->as_delay()) {
      if (delay->duration != Duration{}) clock.sleep_for(delay->duration);
      next = &delay->next;
    } else if (auto* wait = node->as_await_signal()) {
      // The in-process walk has no store in which to wait for a signal, so any signal wait ends
      // the run with a CannotResume error.
      return std::unexpected(
          RuntimeError(WorkflowError::CannotResume{messages::sync_signal_unsupported(wait->id)}));
    } else {
      // Any node that is not a task, delay or signal wait is handled as a fork.
      auto& fork = *node->as_fork();
      fork::BranchPairs pairs;
      pairs.reserve(fork.branches.size());
      for (const auto& branch : fork.branches) {
        // Every branch starts from the fork's input, not the previous branch's output.
        auto output = walk_sync(*branch, current, kind, executor, retry_predicate, clock);
        // The first failing branch ends the fork, and the later branches are not run.
        if (!output) return output;
        pairs.emplace_back(branch->id(), std::move(*output));
      }
      auto resolved = fork::resolve_join(fork.join.get(), pairs);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      // Without a join, resolve_join yields the last branch's output and the walk returns it.
      if (!resolved->join) return std::move(resolved->value);
      node = resolved->join;
      current = std::move(resolved->value);
      kind = TaskInputKind::kBranchResults;
      continue;
    }
    // An empty next link ends the walk, returning the current value.
    if (!*next) return current;
    node = next->get();
  }
}

}  // namespace

// Converts through exact 128-bit integer arithmetic instead of a float multiplication, so no
// precision is lost before the single rounding step.
std::optional<Duration> duration_from_secs_f32(float seconds) {
  if (std::isnan(seconds) || seconds < 0.0f || std::isinf(seconds) ||
      seconds >= 18446744073709551616.0f) {
    return std::nullopt;
  }
  if (seconds < 0x1p-31f) return Duration{};
  // seconds = mantissa * 2^exponent exactly, with a 24-bit integer mantissa.
  int exp2 = 0;
  float fraction = std::frexp(seconds, &exp2);
  // frexp gives a fraction in [0.5, 1), so scaling it by 2^24 yields the float's exact 24-bit
  // mantissa as an integer.
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 24));
  // For 1.5 s: frexp gives 0.75 and exp2 1, the mantissa is 12582912 and the exponent -23, so
  // nanos becomes 12582912e9 >> 23 = 1.5e9 exactly, giving {1, 500000000}.
  int exponent = exp2 - 24;
  // The mantissa is below 2^24 and 10^9 is below 2^30, so the product is below 2^54. With seconds
  // below 2^64 the exponent is at most 40, so a left shift stays below 2^94.
  unsigned __int128 nanos = static_cast<unsigned __int128>(mantissa) * 1'000'000'000u;
  if (exponent >= 0) {
    nanos <<= exponent;
  } else {
    // Values at or above 2^-31 s keep the shift below 56 bits.
    int shift = -exponent;
    unsigned __int128 quotient = nanos >> shift;
    unsigned __int128 remainder = nanos - (quotient << shift);
    unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    // Round half to even. With shift 1, nanos 5 gives quotient 2 and remainder 1, equal to half;
    // the quotient is even, so the result stays 2. Nanos 7 gives quotient 3, which is odd, so the
    // result rounds up to 4.
    if (remainder > half || (remainder == half && (quotient & 1u))) ++quotient;
    nanos = quotient;
  }
  // The nanosecond total is split into whole seconds and the sub-second remainder.
  return Duration{static_cast<std::uint64_t>(nanos / 1'000'000'000u),
                  static_cast<std::uint32_t>(nanos % 1'000'000'000u)};
}

// Example with initial 1 s, multiplier 2 and max 60 s: the waits are 1, 2, 4, 8, 16 and 32 s. The
// next product, 64 s, is capped to 60 s, and from then on the early return gives 60 s without
// multiplying.
std::optional<Duration> next_sync_retry_wait(std::optional<Duration> previous,
                                             const core::RetryPolicy& policy) {
  if (!previous) return policy.initial_delay;
  // Once the previous wait has reached the cap it stays at the cap, skipping the float product.
  if (policy.max_delay && *previous >= *policy.max_delay) return policy.max_delay;
  float previous_secs =
      static_cast<float>(previous->secs) + static_cast<float>(previous->nanos) / 1e9f;
  auto grown = duration_from_secs_f32(policy.backoff_multiplier * previous_secs);
  if (!policy.max_delay) return grown;
  // A product that cannot be converted falls back to the cap rather than ending the retries.
  if (!grown || *grown > *policy.max_delay) return policy.max_delay;
  return grown;
}

// Starts the in-process walk with the input marked as a plain value.
RuntimeResult<Bytes> execute_continuation_sync(const WorkflowContinuation& root, Bytes input,
                                               const TaskExecutor& executor,
                                               const RetryPredicate& retry_predicate,
                                               const Clock& clock) {
  return walk_sync(root, std::move(input), TaskInputKind::kValue, executor, retry_predicate, clock);
}

// Uses the same node-by-node loop as the in-process walk, but each step first consults the store
// for pending cancel or pause requests. It also checks the snapshot for results recorded on an
// earlier visit, so a resumed run passes finished nodes instead of redoing them.
RuntimeResult<Bytes> execute_continuation_with_checkpointing(
    const WorkflowContinuation& root, Bytes input, WorkflowSnapshot& snapshot,
    persistence::SignalStore& store, const TaskExecutor& executor, const Clock& clock,
    const helpers::WalkOptions& options) {
  const WorkflowContinuation* node = &root;
  Bytes current = std::move(input);
  TaskInputKind kind = TaskInputKind::kValue;
  for (;;) {
    const core::OwnedContinuation* next = nullptr;
    if (auto* task = node->as_task()) {
      auto output =
          helpers::execute_task_step(*task, current, kind, snapshot, store, executor, clock, options);
      if (!output) return output;
      current = std::move(*output);
      kind = TaskInputKind::kValue;
      next = &task->next;
    } else if (auto* delay = node->as_delay()) {
      // Guards run before the delay's result is looked up, so a pending cancel or pause takes
      // effect at the delay with the delay's id.
      if (auto guards = helpers::check_guards(store, snapshot.instance_id, delay->id); !guards) {
        return std::unexpected(std::move(guards.error()));
      }
      // A passed delay hands its input on; its stored result is not read.
      if (!snapshot.get_task_result(delay->id)) {
        // On the first visit the delay is recorded and this pass ends with the error park_at_delay
        // gives, which is Waiting with the wake time unless the save failed.
        return std::unexpected(helpers::park_at_delay(*delay, current, snapshot, store, clock));
      }
      next = &delay->next;
    } else if (auto* wait = node->as_await_signal()) {
      if (auto guards = helpers::check_guards(store, snapshot.instance_id, wait->id); !guards) {
        return std::unexpected(std::move(guards.error()));
      }
      if (!snapshot.get_task_result(wait->id)) {
        auto parked = helpers::park_at_signal(*wait, snapshot, store, clock);
        // SignalConsumed means an event was already waiting and has been recorded, so the walk
        // carries on past the wait. Any other outcome, such as still awaiting the signal or a
        // store failure, ends this pass.
        if (!parked.is_workflow<WorkflowError::SignalConsumed>()) {
          return std::unexpected(std::move(parked));
        }
      }
      // The payload, taken now or at an earlier visit, is the next input.
      auto* payload = snapshot.get_task_result(wait->id);
      current = payload ? payload->output : Bytes();
      kind = TaskInputKind::kValue;
      next = &wait->next;
    } else {
      auto& fork = *node->as_fork();
      // A fork is guarded without a task id.
      if (auto guards = helpers::check_guards(store, snapshot.instance_id, std::nullopt); !guards) {
        return std::unexpected(std::move(guards.error()));
      }
      auto resolved = fork::execute_fork(fork, current, kind, snapshot, store, executor, clock);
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

}  // namespace velmor::runtime::executors
