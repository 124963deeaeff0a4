#pragma once
// InMemoryBackendTestAccess: reaches into an InMemoryBackend's map locks so
// that tests can reproduce a writer failing inside its section, the one way a
// lock becomes poisoned.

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

 private:
  template <class T>
  [[noreturn]] static void fail_inside(RwLock<T>& lock) {
    auto guard = lock.write();
    core::panic(guard ? "failure inside a write section" : "lock already poisoned");
  }
};

}  // namespace velmor::persistence
