/*
 * Holds a workflow as a tree of continuation nodes (task, fork, delay, signal wait), each linked
 * to one successor through `next` or, for a fork, `join`, with fork branches kept as separate
 * subtrees. Lookups by task id and the duplicate-id check walk this tree. to_serializable copies
 * it into a SerializableContinuation whose durations are held as milliseconds, and
 * compute_definition_hash feeds a text encoding of that copy into a SHA-256 hasher. Chains are
 * walked, copied and freed with loops, and only fork branches recurse, so stack depth follows fork
 * nesting rather than chain length.
 */
#include "velmor/core/workflow.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velmor/core/float_text.h"
#include "velmor/core/sha256.h"

namespace velmor::core {
namespace {

// Merges several lambdas into one visitor for std::visit, with one call operator per variant
// alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// The task-id search behind get_task_timeout and get_task_retry_policy.
// `field` reads the wanted field of a matching Task as an optional answer.
// Chains are followed in a loop; only fork branches recurse.
template <class Answer, class Field>
std::optional<Answer> search_task(const WorkflowContinuation* node, std::string_view task_id,
                                  const Field& field) {
  while (node != nullptr) {
    const WorkflowContinuation* following = nullptr;
    bool decided = false;
    std::optional<Answer> answer;
    std::visit(
        Overloaded{
            [&](const WorkflowContinuation::Task& t) {
              if (t.id == task_id) {
                // The first matching task of a chain decides, present or not.
                answer = field(t);
                decided = true;
              } else {
                following = t.next.get();
              }
            },
            [&](const WorkflowContinuation::Fork& f) {
              for (const auto& branch : f.branches) {
                // A branch counts only if it returns a value. So a matching task inside a branch
                // whose field is absent does not end the search: later branches, and then the
                // join, are still tried.
                answer = search_task<Answer>(branch.get(), task_id, field);
                if (answer) {
                  decided = true;
                  return;
                }
              }
              following = f.join.get();
            },
            [&](const WorkflowContinuation::Delay& d) { following = d.next.get(); },
            [&](const WorkflowContinuation::AwaitSignal& s) { following = s.next.get(); },
        },
        node->node());
    if (decided) return answer;
    node = following;
  }
  return std::nullopt;
}

// Seconds × 1000 + nanoseconds ÷ 1e6, wrapping in 64 bits: the node fields'
// form. (A retry policy's initial delay is written exactly instead.)
std::uint64_t millis_wrapping(Duration d) { return d.as_millis_wrapping(); }

// An absent duration stays absent rather than becoming zero.
std::optional<std::uint64_t> millis_wrapping(const std::optional<Duration>& d) {
  if (!d) return std::nullopt;
  return millis_wrapping(*d);
}

// Declared ahead because serialize_alone copies fork branches through serialize, which calls
// serialize_node and so serialize_alone again.
SerializableContinuation::Owned serialize(const WorkflowContinuation* node);

// The successor slot of a node: `next`, or a fork's `join`.
template <class Variant>
auto& successor_of(Variant& node) {
  // std::visit needs every alternative to return the same type, so each node kind's successor
  // field must share one pointer type. The address is taken and then dereferenced to hand back a
  // reference that the caller can assign to or move from.
  return *std::visit(
      [](auto& n) {
        // A node kind with a `join` member uses it as its successor; every other kind must have
        // `next`.
        if constexpr (requires { n.join; }) {
          return &n.join;
        } else {
          return &n.next;
        }
      },
      node);
}

// One node copied without its successor; fork branches are copied whole.
SerializableContinuation::Node serialize_alone(const WorkflowContinuation& node) {
  return std::visit(
      Overloaded{
          [](const WorkflowContinuation::Task& t) -> SerializableContinuation::Node {
            // The successor is left null here; serialize_node links it afterwards.
            return SerializableContinuation::Task{t.id, millis_wrapping(t.timeout), t.retry_policy,
                                                  nullptr};
          },
          [](const WorkflowContinuation::Fork& f) -> SerializableContinuation::Node {
            std::vector<SerializableContinuation::Owned> branches;
            branches.reserve(f.branches.size());
            for (const auto& branch : f.branches) branches.push_back(serialize(branch.get()));
            return SerializableContinuation::Fork{f.id, std::move(branches), nullptr};
          },
          [](const WorkflowContinuation::Delay& d) -> SerializableContinuation::Node {
            return SerializableContinuation::Delay{d.id, millis_wrapping(d.duration), nullptr};
          },
          [](const WorkflowContinuation::AwaitSignal& s) -> SerializableContinuation::Node {
            return SerializableContinuation::AwaitSignal{s.id, s.signal_name,
                                                         millis_wrapping(s.timeout), nullptr};
          },
      },
      node.node());
}

// Copies a chain from its last node back to its first, so that a chain of any
// length is copied without recursion along it.
SerializableContinuation::Node serialize_node(const WorkflowContinuation& head) {
  // Pointers to every node of the chain, head first, stepping past forks through `join`. This
  // vector, not the stack, grows with chain length.
  std::vector<const WorkflowContinuation*> chain;
  for (const WorkflowContinuation* n = &head; n != nullptr;) {
    chain.push_back(n);
    n = std::visit(Overloaded{[](const WorkflowContinuation::Fork& f) { return f.join.get(); },
                              [](const auto& other) { return other.next.get(); }},
                   n->node());
  }
  SerializableContinuation::Owned following;
  // Runs from the tail back to the second node, skipping the head, which is returned by value
  // rather than owned. For a chain A→B→C, C is copied with a null successor, then B takes C, and A
  // is built below holding B.
  for (auto it = chain.rbegin(); it + 1 != chain.rend(); ++it) {
    auto node = serialize_alone(**it);
    successor_of(node) = std::move(following);
    following = std::make_unique<const SerializableContinuation>(std::move(node));
  }
  auto node = serialize_alone(head);
  successor_of(node) = std::move(following);
  return node;
}

SerializableContinuation::Owned serialize(const WorkflowContinuation* node) {
  if (node == nullptr) return nullptr;
  return std::make_unique<const SerializableContinuation>(serialize_node(*node));
}

// Writes an unsigned 128-bit value as decimal, producing digits least significant first and then
// reversing them: 1234 gives "4321", returned as "1234".
std::string u128_text(unsigned __int128 value) {
  // Zero needs its own case, because the digit loop would not run and would leave the string
  // empty.
  if (value == 0) return "0";
  std::string reversed;
  while (value != 0) {
    reversed.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return {reversed.rbegin(), reversed.rend()};
}

}  // namespace

// ---- WorkflowContinuation ----

WorkflowContinuation::WorkflowContinuation(Node node) : node_(std::move(node)) {}
// A chain is freed in a loop: each successor is unlinked from its own
// successor before it is destroyed, so destruction never recurses along a
// chain (a workflow may have hundreds of thousands of steps).
WorkflowContinuation::~WorkflowContinuation() {
  OwnedContinuation following = std::move(successor_of(node_));
  while (following) {
    // The successor's own link is taken out first. When the old `following` is released on the
    // next line, its destructor then finds an empty slot and walks no further.
    OwnedContinuation after = std::move(successor_of(following->node_));
    following = std::move(after);
  }
}
// Declaring a destructor suppresses the implicit move operations, so they are restored explicitly
// as defaults.
WorkflowContinuation::WorkflowContinuation(WorkflowContinuation&&) noexcept = default;
WorkflowContinuation& WorkflowContinuation::operator=(WorkflowContinuation&&) noexcept = default;

OwnedContinuation WorkflowContinuation::make(Node node) {
  return std::make_unique<const WorkflowContinuation>(std::move(node));
}

OwnedContinuation WorkflowContinuation::task(std::string id, OwnedContinuation next) {
  return make(Task{std::move(id), std::nullopt, std::nullopt, {}, std::move(next)});
}

OwnedContinuation WorkflowContinuation::task(std::string id, std::optional<Duration> timeout,
                                             std::optional<RetryPolicy> retry_policy,
                                             OwnedContinuation next) {
  return make(Task{std::move(id), timeout, std::move(retry_policy), {}, std::move(next)});
}

OwnedContinuation WorkflowContinuation::fork(std::string id,
                                             std::vector<SharedContinuation> branches,
                                             OwnedContinuation join) {
  return make(Fork{std::move(id), std::move(branches), std::move(join)});
}

OwnedContinuation WorkflowContinuation::delay(std::string id, Duration duration,
                                              OwnedContinuation next) {
  return make(Delay{std::move(id), duration, std::move(next)});
}

OwnedContinuation WorkflowContinuation::await_signal(std::string id, std::string signal_name,
                                                     std::optional<Duration> timeout,
                                                     OwnedContinuation next) {
  return make(AwaitSignal{std::move(id), std::move(signal_name), timeout, std::move(next)});
}

const std::string& WorkflowContinuation::id() const {
  return std::visit([](const auto& n) -> const std::string& { return n.id; }, node_);
}

const WorkflowContinuation* WorkflowContinuation::next() const {
  return successor_of(node_).get();
}

// Descends through each nested fork's first branch until it reaches a non-fork node and returns
// that node's id; the node may be a delay or signal wait. A fork with no branches yields
// "unknown". Joins are not consulted.
std::string_view WorkflowContinuation::first_task_id() const {
  const WorkflowContinuation* node = this;
  while (const Fork* fork = node->as_fork()) {
    if (fork->branches.empty()) return "unknown";
    node = fork->branches.front().get();
  }
  return node->id();
}

// Returns nothing both when no task has this id and when the deciding task has no timeout.
std::optional<Duration> WorkflowContinuation::get_task_timeout(std::string_view task_id) const {
  return search_task<Duration>(this, task_id, [](const Task& t) { return t.timeout; });
}

// The answer points into the matching Task's stored policy, so it is valid only while this
// continuation lives. Null covers both a missing task and a task without a policy.
const RetryPolicy* WorkflowContinuation::get_task_retry_policy(std::string_view task_id) const {
  auto found = search_task<const RetryPolicy*>(
      this, task_id, [](const Task& t) -> std::optional<const RetryPolicy*> {
        if (!t.retry_policy) return std::nullopt;
        return &*t.retry_policy;
      });
  return found.value_or(nullptr);
}

namespace {

// Adds the ids of the chain from `node` on to `seen`; answers the first id
// seen before. Chains are followed in a loop; only fork branches recurse.
std::optional<std::string> first_repeat(const WorkflowContinuation* node,
                                        std::unordered_set<std::string_view>& seen) {
  while (node != nullptr) {
    if (const auto* fork = node->as_fork()) {
      for (const auto& branch : fork->branches) {
        if (!branch) continue;
        // A nested fork's id keys its branch; a task root's id is seen below.
        if (branch->as_fork() && !seen.insert(branch->id()).second) return branch->id();
        if (auto repeat = first_repeat(branch.get(), seen)) return repeat;
      }
      node = fork->join.get();
      continue;
    }
    // `seen` holds views of the ids stored in the nodes, so it is usable only while the tree
    // lives. An insert that finds the id already present reports it. Branches are checked in order
    // before the join, so two tasks named "a" in different branches give "a".
    if (!seen.insert(node->id()).second) return node->id();
    node = node->next();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> WorkflowContinuation::repeated_id() const {
  std::unordered_set<std::string_view> seen;
  return first_repeat(this, seen);
}

// Copies the whole tree with durations in wrapping milliseconds; the head node is built by value
// and wrapped, and every later node is owned through pointers.
SerializableContinuation WorkflowContinuation::to_serializable() const {
  return SerializableContinuation(serialize_node(*this));
}

// ---- SerializableContinuation ----

SerializableContinuation::SerializableContinuation(Node node) : node_(std::move(node)) {}
SerializableContinuation::~SerializableContinuation() {
  Owned following = std::move(successor_of(node_));
  while (following) {
    Owned after = std::move(successor_of(following->node_));
    following = std::move(after);
  }
}
SerializableContinuation::SerializableContinuation(SerializableContinuation&&) noexcept = default;
SerializableContinuation& SerializableContinuation::operator=(SerializableContinuation&&) noexcept =
    default;

std::string SerializableContinuation::compute_definition_hash() const {
  ShaHasher state(ShaHasher::Algorithm::Sha256);
  compute_definition_hash::hash_continuation(*this, state);
  return state.finish();
}

namespace compute_definition_hash {

// Each node writes a tag letter and its id. Optional fields are written only when present, each
// behind its own marker (":t:" for a timeout, ":r:" for a retry policy). For example, a task "a"
// with a 5000 ms timeout writes "T:a:t:5000;", and a fork "f" with branches task "a" and task "b"
// and no join writes "F:f[T:a;,T:b;,]".
void hash_continuation(const SerializableContinuation& root, ShaHasher& state) {
  // Each piece goes into the digest as soon as it is produced; a chain is
  // followed in a loop and only fork branches and joins recurse.
  const SerializableContinuation* node = &root;
  while (node != nullptr) {
    const SerializableContinuation* following = nullptr;
    std::visit(
        Overloaded{
            [&](const SerializableContinuation::Task& t) {
              state.update("T:");
              state.update(t.id);
              if (t.timeout_ms) {
                state.update(":t:");
                state.update(std::to_string(*t.timeout_ms));
              }
              if (t.retry_policy) {
                state.update(":r:");
                state.update(std::to_string(t.retry_policy->max_retries));
                state.update(":");
                // The initial delay is written as exact 128-bit milliseconds and the multiplier
                // through float_positional_text, while the timeout fields hold the wrapped
                // milliseconds produced at copy time.
                state.update(u128_text(t.retry_policy->initial_delay.as_millis()));
                state.update(":");
                state.update(float_positional_text(t.retry_policy->backoff_multiplier));
              }
              state.update(";");
              following = t.next.get();
            },
            [&](const SerializableContinuation::Fork& f) {
              state.update("F:");
              state.update(f.id);
              state.update("[");
              for (const auto& branch : f.branches) {
                hash_continuation(*branch, state);
                state.update(",");
              }
              state.update("]");
              // A fork without a join ends this chain's encoding. With a join, "J:" is written and
              // the join node follows in the same loop.
              if (f.join) {
                state.update("J:");
                following = f.join.get();
              }
            },
            [&](const SerializableContinuation::Delay& d) {
              state.update("D:");
              state.update(d.id);
              state.update(":");
              state.update(std::to_string(d.duration_ms));
              state.update(";");
              following = d.next.get();
            },
            [&](const SerializableContinuation::AwaitSignal& s) {
              state.update("S:");
              state.update(s.id);
              state.update(":");
              state.update(s.signal_name);
              if (s.timeout_ms) {
                state.update(":t:");
                state.update(std::to_string(*s.timeout_ms));
              }
              state.update(";");
              following = s.next.get();
            },
        },
        node->node());
    node = following;
  }
}

}  // namespace compute_definition_hash

}  // namespace velmor::core
