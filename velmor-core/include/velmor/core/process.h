#pragma once
// What belongs to the process that made it. A process forked from one that
// holds engines, backends or workers (multiprocessing's default start on
// Linux, a preloading server, a task that forks) has a copy of their memory
// but only the thread that forked. The sessions its parent opened, the
// threads it started, the claims it took and any lock one of its other
// threads held at the fork all stay the parent's: the child must not use,
// close, join or release them, and must not wait for them.
//
// - Origin stamps a thing with the process that made it.
// - PerProcess<T> keeps one value per process: a child builds its own on
//   first use, and the parent's copy is kept untouched (keep_forever).
// - ForkSafeSharedMutex is a read-write lock that a fork waits for, so the
//   child inherits it free and whatever it guards whole.
//
// Thread-safe: all members may be called concurrently, also in a forked
// child whose parent had threads inside them at the fork.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

namespace velmor::core::process {

// The calling process's id, asked of the kernel each time (the C library
// caches none), so a forked child always sees its own.
pid_t current_id();

// Keeps `value` alive, never destroyed, for the rest of this process: for
// what a child copied from its parent and must not tear down (its destructor
// would close the parent's sessions, join the parent's threads, or take a
// lock a thread the child does not have may hold).
void keep_forever(std::shared_ptr<const void> value);

// Keeps a thread handle of another process for good: in a forked child the
// thread it names does not run, so neither joining (which would wait for
// ever) nor detaching (which fails) is possible, and destroying it while it
// looks joinable ends the program.
void keep_forever(std::thread&& thread);

// The process that made something: compare before using it.
class Origin {
 public:
  Origin() : pid_(current_id()) {}
  bool is_this_process() const { return pid_ == current_id(); }

 private:
  pid_t pid_;
};

namespace detail {
// Guards the replacement of values in PerProcess. A fork waits for it, and
// the child gets it free (pthread_atfork).
std::mutex& replace_mutex();
// keep_forever, for a caller holding replace_mutex().
void keep_forever_locked(std::shared_ptr<const void> value);
}  // namespace detail

// One value per process. The process that builds the PerProcess owns its
// first value; in a forked child the first get() builds the child's own and
// keeps the parent's copy, untouched, for good.
template <class T>
class PerProcess {
 public:
  explicit PerProcess(std::shared_ptr<T> value) : value_(std::move(value)), pid_(current_id()) {}
  // A value of another process is kept, not destroyed.
  ~PerProcess() {
    if (pid_.load(std::memory_order_acquire) == current_id()) return;
    std::scoped_lock lock(detail::replace_mutex());
    detail::keep_forever_locked(std::move(value_));
  }
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  // This process's value. In a process forked from the one the value was
  // built for, the first call builds this process's own with `fresh`, which
  // is given the inherited value to copy settings from: it must take none of
  // that value's locks and use none of its resources.
  template <class Fresh>
  const std::shared_ptr<T>& get(Fresh&& fresh) {
    const pid_t me = current_id();
    if (pid_.load(std::memory_order_acquire) != me) {
      std::scoped_lock lock(detail::replace_mutex());
      if (pid_.load(std::memory_order_relaxed) != me) {
        std::shared_ptr<T> own = std::forward<Fresh>(fresh)(std::as_const(*value_));
        detail::keep_forever_locked(std::exchange(value_, std::move(own)));
        pid_.store(me, std::memory_order_release);
      }
    }
    return value_;
  }

  // Whether the value held now was built for this process.
  bool is_this_process() const { return pid_.load(std::memory_order_acquire) == current_id(); }

 private:
  // Written only under replace_mutex(), before pid_ names this process.
  std::shared_ptr<T> value_;
  std::atomic<pid_t> pid_;
};

// A read-write lock (std::shared_mutex's members) that a fork waits for: the
// forking thread takes every such lock just before the fork, in the order
// they were made, and lets them go just after it, in the parent, while the
// child gets them fresh. So a child never inherits one held by a thread it
// does not have, and copies what it guards whole, never half written. Meant
// for locks held briefly, never around a call that waits for the process's
// other threads.
class ForkSafeSharedMutex {
 public:
  ForkSafeSharedMutex();
  ~ForkSafeSharedMutex();
  ForkSafeSharedMutex(const ForkSafeSharedMutex&) = delete;
  ForkSafeSharedMutex& operator=(const ForkSafeSharedMutex&) = delete;

  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }
  void lock_shared() { mu_.lock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

 private:
  friend struct ForkLocks;
  std::shared_mutex mu_;
  // The registry's list, in the order the locks were made; guarded by the
  // registry's mutex.
  ForkSafeSharedMutex* prev_ = nullptr;
  ForkSafeSharedMutex* next_ = nullptr;
};

}  // namespace velmor::core::process
