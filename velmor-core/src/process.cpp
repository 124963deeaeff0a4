#include "velmor/core/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace velmor::core::process {

namespace detail {

std::atomic<Identity> g_identity{0};

namespace {

void renew_identity_in_child() {
  g_identity.store(g_identity.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Registered as the library loads, before any object can record an identity:
// a fork before anything else of this file was used must renew it too.
[[maybe_unused]] const int g_identity_renewal =
    ::pthread_atfork(nullptr, nullptr, &renew_identity_in_child);

}  // namespace
}  // namespace detail

// The process-wide state behind this file: the registry of fork-safe locks,
// the mutex that guards PerProcess replacements, and what is kept for good.
// Made once and never destroyed: what it keeps must outlive every static
// destructor, and a fork may come at any time.
struct ForkLocks {
  // Taken first before a fork: a PerProcess replacement under way (which may
  // make a lock, and so take `registry`) finishes first.
  std::mutex replace;
  // Guarded by replace.
  std::vector<std::shared_ptr<const void>> kept;

  std::mutex registry;
  // Guarded by registry: the fork-safe locks, oldest first.
  ForkSafeSharedMutex* head = nullptr;
  ForkSafeSharedMutex* tail = nullptr;
  // Guarded by registry: the descriptors no child keeps.
  std::vector<int> withheld;

  static ForkLocks& get() {
    static ForkLocks* const locks = [] {
      auto* made = new ForkLocks;
      (void)::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
      return made;
    }();
    return *locks;
  }

  // In the forking thread, just before the fork. The locks are taken in the
  // order they were made, which is the order in which their owners nest them.
  static void before_fork() {
    ForkLocks& l = get();
    l.replace.lock();
    l.registry.lock();
    for (ForkSafeSharedMutex* m = l.head; m != nullptr; m = m->next_) m->mu_.lock();
  }

  static void after_fork_in_parent() {
    ForkLocks& l = get();
    for (ForkSafeSharedMutex* m = l.tail; m != nullptr; m = m->prev_) m->mu_.unlock();
    l.registry.unlock();
    l.replace.unlock();
  }

  // The child's only thread held every lock at the fork. Each is made afresh
  // rather than unlocked: a read-write lock knows its writer by thread id,
  // and this thread's id changed with the fork.
  static void after_fork_in_child() {
    ForkLocks& l = get();
    for (ForkSafeSharedMutex* m = l.head; m != nullptr; m = m->next_) {
      std::construct_at(&m->mu_);
    }
    replace_withheld(l.withheld);
    std::construct_at(&l.registry);
    std::construct_at(&l.replace);
  }

  // Only calls a forked child of a threaded process may make (the list is
  // cleared, never freed): the parent's descriptors are none of this
  // process's to withhold any more.
  static void replace_withheld(std::vector<int>& withheld) {
    if (withheld.empty()) return;
    int blank = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (blank < 0) blank = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (const int fd : withheld) {
      // Without a descriptor to put in its place (none can be opened), the
      // copy is kept rather than its number freed for another file.
      if (blank >= 0) (void)::dup3(blank, fd, O_CLOEXEC);
    }
    if (blank >= 0) ::close(blank);
    withheld.clear();
  }
};

namespace detail {

// A thread inherits its starter's mask, so the starter blocks them for the
// moment it starts one.
ProcessSignalsBlocked::ProcessSignalsBlocked() {
  sigset_t blocked;
  ::sigfillset(&blocked);
  for (const int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGPIPE, SIGXFSZ}) {
    ::sigdelset(&blocked, own);
  }
  (void)::pthread_sigmask(SIG_BLOCK, &blocked, &saved_);
}

ProcessSignalsBlocked::~ProcessSignalsBlocked() {
  (void)::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace detail

void keep_forever(std::shared_ptr<const void> value) {
  std::scoped_lock lock(detail::replace_mutex());
  detail::keep_forever_locked(std::move(value));
}

void keep_forever(std::thread&& thread) {
  if (!thread.joinable()) return;
  keep_forever(std::make_shared<const std::thread>(std::move(thread)));
}

namespace detail {

std::mutex& replace_mutex() {
  return ForkLocks::get().replace;
}

void keep_forever_locked(std::shared_ptr<const void> value) {
  if (value) ForkLocks::get().kept.push_back(std::move(value));
}

}  // namespace detail

ForkSafeSharedMutex::ForkSafeSharedMutex() {
  ForkLocks& l = ForkLocks::get();
  std::scoped_lock lock(l.registry);
  prev_ = l.tail;
  (l.tail != nullptr ? l.tail->next_ : l.head) = this;
  l.tail = this;
}

void withhold_from_children(int fd) {
  if (fd < 0) return;
  ForkLocks& l = ForkLocks::get();
  std::scoped_lock lock(l.registry);
  l.withheld.push_back(fd);
}

void stop_withholding(int fd) {
  ForkLocks& l = ForkLocks::get();
  std::scoped_lock lock(l.registry);
  std::erase(l.withheld, fd);
}

ForkSafeSharedMutex::~ForkSafeSharedMutex() {
  ForkLocks& l = ForkLocks::get();
  std::scoped_lock lock(l.registry);
  (prev_ != nullptr ? prev_->next_ : l.head) = next_;
  (next_ != nullptr ? next_->prev_ : l.tail) = prev_;
}

}  // namespace velmor::core::process
