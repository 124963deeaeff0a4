#pragma once
// InMemoryBackendTestAccess: reaches into an InMemoryBackend's maps so that
// tests can reproduce a writer failing inside its section (the one way a lock
// becomes poisoned), act between the phases of a task search, and look at the
// maps' invariants.

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "in_memory_maps.h"
#include "velmor/core/panic.h"
#include "velmor/persistence/in_memory.h"

namespace velmor::persistence {

class InMemoryBackendTestAccess {
 public:
  enum class Map { Snapshots, Claims, Signals, Events };

  // Enters a write section of the map and fails inside it with a panic, which
  // is caught here once it has left the section.
  static void panic_inside_write(InMemoryBackend& store, Map map) {
    InMemoryMaps& maps = *store.maps_;
    try {
      switch (map) {
        case Map::Snapshots:
          fail_inside(maps.snapshots);
        case Map::Claims:
          fail_inside(maps.claims);
        case Map::Signals:
          fail_inside(maps.signals);
        case Map::Events:
          fail_inside(maps.events);
      }
    } catch (const core::Panic&) {
    }
  }

  // Runs `inside` within a write section of the request map.
  template <class F>
  static void with_signals_write(InMemoryBackend& store, F inside) {
    auto guard = store.maps_->signals.write();
    if (guard) inside();
  }

  // Whether some operation holds the snapshot lock at this instant.
  static bool snapshots_busy(InMemoryBackend& store) { return !store.maps_->snapshots.is_free(); }

  // Runs `hook` inside every later task search, between its scan and its
  // settling, with no lock held. Requires: no operation runs on the store yet.
  static void after_scan(InMemoryBackend& store, std::function<void()> hook) {
    store.maps_->after_scan = std::move(hook);
  }

  // The claim stored under the pair, as it would be handed out.
  static std::optional<core::TaskClaim> claim_of(InMemoryBackend& store,
                                                 std::string_view instance_id,
                                                 std::string_view task_id) {
    auto claims = store.maps_->claims.read();
    if (!claims) return std::nullopt;
    auto it = (*claims)->map.find(IdPairView{instance_id, task_id});
    if (it == (*claims)->map.end()) return std::nullopt;
    return it->second.claim;
  }

  // Whether an event queue is stored under the pair (emptied queues must go).
  static bool has_event_queue(InMemoryBackend& store, std::string_view instance_id,
                              std::string_view signal_name) {
    auto events = store.maps_->events.read();
    return events && (*events)->has_queue(instance_id, signal_name);
  }

  // Whether the instance has an entry in the request map (emptied ones must go).
  static bool has_request_entry(InMemoryBackend& store, std::string_view instance_id) {
    auto signals = store.maps_->signals.read();
    return signals && (*signals)->contains(instance_id);
  }

 private:
  template <class T>
  [[noreturn]] static void fail_inside(RwLock<T>& lock) {
    auto guard = lock.write();
    core::panic(guard ? "failure inside a write section" : "lock already poisoned");
  }
};

}  // namespace velmor::persistence
