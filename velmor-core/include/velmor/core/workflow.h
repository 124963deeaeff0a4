#pragma once
// The workflow definition tree: what runs in which order (tasks, forks whose
// branches meet in a join node, durable delays and waits for named signals),
// its queries, and its plain form from which the definition hash is computed.
//
// A tree is built once (by the flow builder) and never changed afterwards; the
// root and every fork branch are shared through reference-counted handles,
// while `next` and `join` belong to their parent alone. No node refers to its
// parent.
//
// Immutable: share freely across threads.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmor/core/bytes.h"
#include "velmor/core/duration.h"
#include "velmor/core/task.h"

namespace velmor::core {

class WorkflowContinuation;
class SerializableContinuation;
class ShaHasher;

// A callable bound directly to a task node: input bytes in, output bytes or
// the failure's display text out. Trees built by the flow builder never carry
// one; executors run tasks through their task executor by id.
using TaskFunc = std::function<std::expected<Bytes, std::string>(const Bytes& input)>;

// A successor (`next`) or a fork's `join`, owned by its parent.
using OwnedContinuation = std::unique_ptr<const WorkflowContinuation>;
// A root or a fork branch, shared by the workflow, its runs and its workers.
using SharedContinuation = std::shared_ptr<const WorkflowContinuation>;

class WorkflowContinuation {
 public:
  struct Task {
    std::string id;
    std::optional<Duration> timeout;
    std::optional<RetryPolicy> retry_policy;
    TaskFunc func;  // empty when absent
    OwnedContinuation next;
  };
  struct Fork {
    std::string id;
    std::vector<SharedContinuation> branches;
    OwnedContinuation join;  // continues the chain after every branch ended
  };
  struct Delay {
    std::string id;
    Duration duration;
    OwnedContinuation next;
  };
  struct AwaitSignal {
    std::string id;
    std::string signal_name;
    std::optional<Duration> timeout;  // bounds the wait for the signal
    OwnedContinuation next;
  };
  using Node = std::variant<Task, Fork, Delay, AwaitSignal>;

  explicit WorkflowContinuation(Node node);
  ~WorkflowContinuation();
  WorkflowContinuation(WorkflowContinuation&&) noexcept;
  WorkflowContinuation& operator=(WorkflowContinuation&&) noexcept;
  // A tree is shared through its handle, never copied.
  WorkflowContinuation(const WorkflowContinuation&) = delete;
  WorkflowContinuation& operator=(const WorkflowContinuation&) = delete;

  // Construction. Each returns an owned node, which converts implicitly into
  // a SharedContinuation for a root or a fork branch.
  static OwnedContinuation make(Node node);
  static OwnedContinuation task(std::string id, OwnedContinuation next = nullptr);
  static OwnedContinuation task(std::string id, std::optional<Duration> timeout,
                                std::optional<RetryPolicy> retry_policy,
                                OwnedContinuation next = nullptr);
  static OwnedContinuation fork(std::string id, std::vector<SharedContinuation> branches,
                                OwnedContinuation join = nullptr);
  static OwnedContinuation delay(std::string id, Duration duration,
                                 OwnedContinuation next = nullptr);
  static OwnedContinuation await_signal(std::string id, std::string signal_name,
                                        std::optional<Duration> timeout = std::nullopt,
                                        OwnedContinuation next = nullptr);

  const Node& node() const { return node_; }
  const Task* as_task() const { return std::get_if<Task>(&node_); }
  const Fork* as_fork() const { return std::get_if<Fork>(&node_); }
  const Delay* as_delay() const { return std::get_if<Delay>(&node_); }
  const AwaitSignal* as_await_signal() const { return std::get_if<AwaitSignal>(&node_); }
  // The node's own id, whatever its kind (for a fork branch: the branch key).
  const std::string& id() const;
  // The node after this one in its chain: a Task's, Delay's or AwaitSignal's
  // `next`, a Fork's `join`; null at the end of the chain.
  const WorkflowContinuation* next() const;

  // The id of the first node that runs: a Task, Delay or AwaitSignal gives its
  // own id; a Fork the first task id of its first branch, or "unknown" when it
  // has no branches. Borrowed from the tree (or a static literal).
  std::string_view first_task_id() const;

  // The `timeout` of the Task node with this id. Within one chain the first
  // matching Task decides, even without a timeout; across a fork's branches
  // an absent answer lets the search go on to the next branch, then the join.
  // Delay and AwaitSignal ids are never matched.
  std::optional<Duration> get_task_timeout(std::string_view task_id) const;
  // The `retry_policy` of the Task node with this id, by the same search;
  // borrowed from the tree, null when absent.
  const RetryPolicy* get_task_retry_policy(std::string_view task_id) const;

  // The first id that names two nodes of the tree, in depth-first order:
  // among Task, Delay and AwaitSignal nodes and fork branch roots (a nested
  // fork's own id is its branch's key). Runs record results by these ids, so
  // a tree with a repeated one cannot run durably. Nothing when all differ.
  std::optional<std::string> repeated_id() const;

  SerializableContinuation to_serializable() const;

 private:
  // Mutable only so that the destructor can unlink a long chain and free it
  // in a loop rather than by recursion; nothing else changes a node.
  mutable Node node_;
};

// The tree in plain form: durations in whole milliseconds, no callables, every
// node owned. Used only to compute the definition hash.
//
// Immutable once built: share freely across threads.
class SerializableContinuation {
 public:
  using Owned = std::unique_ptr<const SerializableContinuation>;
  struct Task {
    std::string id;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<RetryPolicy> retry_policy;  // durations unchanged
    Owned next;
  };
  struct Fork {
    std::string id;
    std::vector<Owned> branches;
    Owned join;
  };
  struct Delay {
    std::string id;
    std::uint64_t duration_ms = 0;
    Owned next;
  };
  struct AwaitSignal {
    std::string id;
    std::string signal_name;
    std::optional<std::uint64_t> timeout_ms;
    Owned next;
  };
  using Node = std::variant<Task, Fork, Delay, AwaitSignal>;

  explicit SerializableContinuation(Node node);
  ~SerializableContinuation();
  SerializableContinuation(SerializableContinuation&&) noexcept;
  SerializableContinuation& operator=(SerializableContinuation&&) noexcept;
  SerializableContinuation(const SerializableContinuation&) = delete;
  SerializableContinuation& operator=(const SerializableContinuation&) = delete;

  const Node& node() const { return node_; }

  // 64 lower-case hexadecimal characters: the SHA-256 of the canonical text of
  // this tree. Stored snapshots are compared against hashes computed by other
  // processes, so the text must never change.
  std::string compute_definition_hash() const;

 private:
  // Mutable only so that the destructor can unlink a long chain and free it
  // in a loop rather than by recursion; nothing else changes a node.
  mutable Node node_;
};

namespace compute_definition_hash {

// Streams the canonical text of `node`, and of everything reachable from it,
// into `state`.
void hash_continuation(const SerializableContinuation& node, ShaHasher& state);

}  // namespace compute_definition_hash

}  // namespace velmor::core
