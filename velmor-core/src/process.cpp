#include "velmor/core/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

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

namespace {

// Tells ThreadSanitizer that a lock the forking thread took before the fork
// is free in the child, which makes it afresh: the sanitizer sees no lock
// made in place, and would take it for still held.
void released_in_child([[maybe_unused]] void* native_handle) {
#if defined(__SANITIZE_THREAD__)
  __tsan_mutex_pre_unlock(native_handle, 0);
  __tsan_mutex_post_unlock(native_handle, 0);
#endif
}

}  // namespace

// The process-wide state behind this file: the registry of fork-safe locks,
// the mutex that guards PerProcess replacements, what is kept for good, and
// the withheld sockets. Made once and never destroyed: what it keeps must
// outlive every static destructor, and a fork may come at any time.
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

  // Taken last before a fork, after every fork-safe lock: a socket may be
  // withheld, or let go, by a thread that holds one of them (a client's
  // connection step, which may close a socket and open another, withholds
  // what it left before it lets the fork go on).
  std::mutex withheld_mu;
  // Guarded by withheld_mu: the sockets no child keeps, newest first.
  WithheldSocket* withheld = nullptr;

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
    l.withheld_mu.lock();
  }

  static void after_fork_in_parent() {
    ForkLocks& l = get();
    l.withheld_mu.unlock();
    for (ForkSafeSharedMutex* m = l.tail; m != nullptr; m = m->prev_) m->mu_.unlock();
    l.registry.unlock();
    l.replace.unlock();
  }

  // The child's only thread held every lock at the fork. Each is made afresh
  // rather than unlocked: a read-write lock knows its writer by thread id,
  // and this thread's id changed with the fork.
  static void after_fork_in_child() {
    ForkLocks& l = get();
    replace_withheld(l);
    released_in_child(l.withheld_mu.native_handle());
    std::construct_at(&l.withheld_mu);
    for (ForkSafeSharedMutex* m = l.head; m != nullptr; m = m->next_) {
      released_in_child(m->mu_.native_handle());
      std::construct_at(&m->mu_);
    }
    released_in_child(l.registry.native_handle());
    std::construct_at(&l.registry);
    released_in_child(l.replace.native_handle());
    std::construct_at(&l.replace);
  }

  // Puts the fork's stand-in in place of every withheld socket that its
  // number still names, and empties the list: the parent's sockets are none
  // of this process's to withhold any more. Only calls a forked child of a
  // threaded process may make, and nothing is allocated or freed.
  static void replace_withheld(ForkLocks& l) {
    if (l.withheld == nullptr) return;
    // One of the fork's own, whose file no other descriptor of the program's
    // can name: the only one a later close_stand_in will close.
    WithheldSocket::Named stand_in{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    struct stat seen {};
    if (stand_in.fd >= 0 && ::fstat(stand_in.fd, &seen) == 0) {
      stand_in.dev = seen.st_dev;
      stand_in.ino = seen.st_ino;
    } else if (stand_in.fd >= 0) {
      ::close(stand_in.fd);
      stand_in.fd = -1;
    }
    for (WithheldSocket* s = l.withheld; s != nullptr;) {
      WithheldSocket* const next = s->next_;
      const WithheldSocket::Named& socket = s->socket_;
      // A number whose socket was closed names nothing, or another file of
      // the program's: left as it is. Without a stand-in (none could be
      // made) the copy is kept rather than its number freed for another
      // file.
      const bool still_there =
          ::fstat(socket.fd, &seen) == 0 && seen.st_dev == socket.dev && seen.st_ino == socket.ino;
      if (still_there && stand_in.fd >= 0 && ::dup3(stand_in.fd, socket.fd, O_CLOEXEC) >= 0) {
        s->stand_in_ = {socket.fd, stand_in.dev, stand_in.ino};
      }
      s->socket_ = {};
      s->prev_ = nullptr;
      s->next_ = nullptr;
      s = next;
    }
    l.withheld = nullptr;
    if (stand_in.fd >= 0) ::close(stand_in.fd);
  }

  // Requires: withheld_mu held.
  void unlist(WithheldSocket& s) {
    if (s.socket_.fd < 0) return;
    (s.prev_ != nullptr ? s.prev_->next_ : withheld) = s.next_;
    if (s.next_ != nullptr) s.next_->prev_ = s.prev_;
    s.prev_ = nullptr;
    s.next_ = nullptr;
    s.socket_ = {};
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

WithheldSocket::~WithheldSocket() {
  stop();
}

void WithheldSocket::withhold(int fd) {
  ForkLocks& l = ForkLocks::get();
  std::scoped_lock lock(l.withheld_mu);
  l.unlist(*this);
  struct stat seen {};
  if (fd < 0 || ::fstat(fd, &seen) != 0) return;
  socket_ = {fd, seen.st_dev, seen.st_ino};
  next_ = l.withheld;
  if (next_ != nullptr) next_->prev_ = this;
  l.withheld = this;
}

void WithheldSocket::close_stand_in() {
  const Named stand_in = std::exchange(stand_in_, {});
  if (stand_in.fd < 0) return;
  struct stat seen {};
  if (::fstat(stand_in.fd, &seen) == 0 && seen.st_dev == stand_in.dev &&
      seen.st_ino == stand_in.ino) {
    ::close(stand_in.fd);
  }
}

ForkSafeSharedMutex::~ForkSafeSharedMutex() {
  ForkLocks& l = ForkLocks::get();
  std::scoped_lock lock(l.registry);
  (prev_ != nullptr ? prev_->next_ : l.head) = next_;
  (next_ != nullptr ? next_->prev_ : l.tail) = prev_;
}

}  // namespace velmor::core::process
