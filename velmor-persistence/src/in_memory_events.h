#pragma once
// EventQueues: the signal events of InMemoryBackend, one first-in first-out
// queue per (instance id, signal name). Every event gets a token when it is
// sent, unique within the store, so that an event read in place can later be
// taken by name (Backend::save_held) even if others were taken meanwhile.
//
// Queues are grouped by instance, so that an event named by its token is
// found among one instance's few queues; within a queue tokens rise from
// front to back.
//
// Not thread-safe: one thread at a time (it lives behind the store's events
// lock).

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "velmor/core/bytes.h"
#include "velmor/persistence/backend.h"

namespace velmor::persistence {

class EventQueues {
 public:
  // Appends the payload to the back of the pair's queue; returns its token.
  std::uint64_t push(std::string_view instance_id, std::string_view signal_name,
                     core::Bytes payload) {
    auto instance = queues_.find(instance_id);
    if (instance == queues_.end()) {
      instance = queues_.emplace(std::string(instance_id), NamedQueues{}).first;
    }
    auto queue = instance->second.find(signal_name);
    if (queue == instance->second.end()) {
      queue = instance->second.emplace(std::string(signal_name), Queue{}).first;
    }
    const std::uint64_t token = next_token_++;
    queue->second.push_back(QueuedEvent{token, std::move(payload)});
    return token;
  }

  // The oldest event of the pair, left queued.
  const QueuedEvent* front(std::string_view instance_id, std::string_view signal_name) const {
    const Queue* queue = find(instance_id, signal_name);
    return queue == nullptr ? nullptr : &queue->front();
  }

  // Takes the oldest event of the pair.
  std::optional<core::Bytes> take_front(std::string_view instance_id,
                                        std::string_view signal_name) {
    auto instance = queues_.find(instance_id);
    if (instance == queues_.end()) return std::nullopt;
    auto queue = instance->second.find(signal_name);
    if (queue == instance->second.end()) return std::nullopt;
    core::Bytes payload = std::move(queue->second.front().payload);
    queue->second.pop_front();
    drop_if_empty(instance, queue);
    return payload;
  }

  // Whether the instance's event with that token is still queued.
  bool contains(std::string_view instance_id, std::uint64_t token) const {
    auto instance = queues_.find(instance_id);
    if (instance == queues_.end()) return false;
    for (const auto& [name, queue] : instance->second) {
      if (locate(queue, token) != queue.end()) return true;
    }
    return false;
  }

  // Takes the instance's event with that token, wherever it stands in its
  // queue; false when it is no longer queued.
  bool take(std::string_view instance_id, std::uint64_t token) {
    auto instance = queues_.find(instance_id);
    if (instance == queues_.end()) return false;
    for (auto queue = instance->second.begin(); queue != instance->second.end(); ++queue) {
      auto event = locate(queue->second, token);
      if (event == queue->second.end()) continue;
      queue->second.erase(event);
      drop_if_empty(instance, queue);
      return true;
    }
    return false;
  }

  // Whether a queue is stored for the pair (an emptied queue is not).
  bool has_queue(std::string_view instance_id, std::string_view signal_name) const {
    return find(instance_id, signal_name) != nullptr;
  }

 private:
  // Never empty: a queue goes as soon as its last event is taken, and an
  // instance's entry with its last queue.
  using Queue = std::deque<QueuedEvent>;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using NamedQueues = std::unordered_map<std::string, Queue, Hash, std::equal_to<>>;
  using InstanceQueues = std::unordered_map<std::string, NamedQueues, Hash, std::equal_to<>>;

  const Queue* find(std::string_view instance_id, std::string_view signal_name) const {
    auto instance = queues_.find(instance_id);
    if (instance == queues_.end()) return nullptr;
    auto queue = instance->second.find(signal_name);
    return queue == instance->second.end() ? nullptr : &queue->second;
  }

  static Queue::const_iterator locate(const Queue& queue, std::uint64_t token) {
    auto at = std::lower_bound(queue.begin(), queue.end(), token,
                               [](const QueuedEvent& e, std::uint64_t t) { return e.token < t; });
    return at != queue.end() && at->token == token ? at : queue.end();
  }

  void drop_if_empty(InstanceQueues::iterator instance, NamedQueues::iterator queue) {
    if (!queue->second.empty()) return;
    instance->second.erase(queue);
    if (instance->second.empty()) queues_.erase(instance);
  }

  InstanceQueues queues_;
  // Starts at 1: a token of 0 is what a store that cannot read events in
  // place hands out, and never names an event here.
  std::uint64_t next_token_ = 1;
};

}  // namespace velmor::persistence
