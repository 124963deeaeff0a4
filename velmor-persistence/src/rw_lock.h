#pragma once
// RwLock<T>: a value behind a blocking read-write lock that poisons itself for
// good when a writer leaves its section by an exception. A half-finished write
// may have left the value inconsistent, so after that nobody, reader or writer,
// may see it again: every later read() and write() reports Poisoned.
//
// A fork waits for the lock (core::process::ForkSafeSharedMutex): a forked
// child gets the value whole, as it stood between two sections, and the lock
// free.
//
// Thread-safe: all members may be called concurrently.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "velmor/core/process.h"

namespace velmor::persistence {

struct LockPoisoned {};

template <class T>
class RwLock {
  using Mutex = core::process::ForkSafeSharedMutex;

 public:
  // Shared access; the lock is held while the guard lives.
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLock;
    ReadGuard(std::shared_lock<Mutex> lock, const T& value)
        : lock_(std::move(lock)), value_(&value) {}
    std::shared_lock<Mutex> lock_;
    const T* value_;
  };

  // Exclusive access; the lock is held while the guard lives. A guard that is
  // destroyed by stack unwinding (an exception escaping the section) poisons
  // the lock before releasing it.
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          uncaught_at_entry_(other.uncaught_at_entry_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    WriteGuard(const WriteGuard&) = delete;
    ~WriteGuard() {
      // Set while still holding the lock, so the next holder is sure to see it.
      if (owner_ != nullptr && std::uncaught_exceptions() > uncaught_at_entry_) {
        owner_->poisoned_.store(true, std::memory_order_relaxed);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class RwLock;
    WriteGuard(RwLock& owner, std::unique_lock<Mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), uncaught_at_entry_(std::uncaught_exceptions()) {}
    RwLock* owner_;
    std::unique_lock<Mutex> lock_;
    int uncaught_at_entry_;
  };

  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Blocks until the lock is had. The poison flag is read only after that: it
  // changes only under the exclusive lock.
  [[nodiscard]] std::expected<ReadGuard, LockPoisoned> read() const {
    std::shared_lock lock(mu_);
    if (poisoned_.load(std::memory_order_relaxed)) return std::unexpected(LockPoisoned{});
    return ReadGuard(std::move(lock), value_);
  }

  [[nodiscard]] std::expected<WriteGuard, LockPoisoned> write() {
    std::unique_lock lock(mu_);
    if (poisoned_.load(std::memory_order_relaxed)) return std::unexpected(LockPoisoned{});
    return WriteGuard(*this, std::move(lock));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

  // Whether nobody, reader or writer, holds the lock at this instant. Only a
  // hint (it may change at once); tests use it to see that a section is held.
  bool is_free() const {
    if (!mu_.try_lock()) return false;
    mu_.unlock();
    return true;
  }

 private:
  mutable Mutex mu_;
  std::atomic<bool> poisoned_{false};
  // Guarded by mu_.
  T value_{};
};

}  // namespace velmor::persistence
