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
// - WithheldSocket names a socket (a session's) that no forked child keeps,
//   so that the parent's death ends what it stands for.
//
// - start_quiet_thread starts a thread of the library's own that leaves the
//   signals sent to the process to the program's threads.
//
// Thread-safe: all members may be called concurrently, also in a forked
// child whose parent had threads inside them at the fork.

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

namespace velmor::core::process {

// What tells this process from every process whose memory it holds: the
// processes it descends from. A pid does not (a dead ancestor's pid may be
// given to a descendant, and pid namespaces are small); this does, and
// reading it asks nothing of the kernel. Every fork gives the child its
// parent's identity plus one, so along a line of descent no two are equal,
// and whatever a process finds in its memory was made by itself or by one of
// its ancestors. (Processes of other lines may share a number: they share no
// memory either.)
using Identity = std::uint64_t;

namespace detail {
// Renewed in the child at every fork, before anything else runs there.
extern std::atomic<Identity> g_identity;
}  // namespace detail

inline Identity current_identity() {
  // Written only in a forked child while it has one thread, and a thread
  // started later sees what its starter saw: no ordering is needed.
  return detail::g_identity.load(std::memory_order_relaxed);
}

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

namespace detail {
// While it lives, the calling thread blocks every signal that is sent to
// the process rather than raised by the thread's own faults.
class ProcessSignalsBlocked {
 public:
  ProcessSignalsBlocked();
  ~ProcessSignalsBlocked();
  ProcessSignalsBlocked(const ProcessSignalsBlocked&) = delete;
  ProcessSignalsBlocked& operator=(const ProcessSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};
}  // namespace detail

// Starts `body` on a thread that never takes a signal sent to the process
// (Ctrl-C, kill): for a thread that runs none of the program's code. The
// kernel may hand such a signal to any thread that does not block it, even
// one just starting, and the handler would then run there, later than the
// thread that sent it (Python's os.kill of its own process) expects to see
// it. Blocked from the start: a thread that blocked them itself would leave
// a window as it starts. Faults of the thread's own (SIGSEGV, SIGPIPE and
// the like) still reach it.
template <class F>
std::thread start_quiet_thread(F&& body) {
  detail::ProcessSignalsBlocked blocked;
  return std::thread(std::forward<F>(body));
}

// The process that made something: compare before using it.
class Origin {
 public:
  Origin() : identity_(current_identity()) {}
  bool is_this_process() const { return identity_ == current_identity(); }

 private:
  Identity identity_;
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
  explicit PerProcess(std::shared_ptr<T> value)
      : value_(std::move(value)), owner_(current_identity()) {}
  // A value of another process is kept, not destroyed.
  ~PerProcess() {
    if (owner_.load(std::memory_order_acquire) == current_identity()) return;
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
    const Identity me = current_identity();
    if (owner_.load(std::memory_order_acquire) != me) {
      std::scoped_lock lock(detail::replace_mutex());
      if (owner_.load(std::memory_order_relaxed) != me) {
        std::shared_ptr<T> own = std::forward<Fresh>(fresh)(std::as_const(*value_));
        detail::keep_forever_locked(std::exchange(value_, std::move(own)));
        owner_.store(me, std::memory_order_release);
      }
    }
    return value_;
  }

  // Whether the value held now was built for this process.
  bool is_this_process() const {
    return owner_.load(std::memory_order_acquire) == current_identity();
  }

 private:
  // Written only under replace_mutex(), before owner_ names this process.
  std::shared_ptr<T> value_;
  std::atomic<Identity> owner_;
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

// A socket of this process's that no forked child keeps: at every fork, in
// the child (whether or not it ever calls this code again), its copy is
// replaced by a stand-in, an unconnected socket that the fork makes. Nothing
// is sent or shut down, so the parent's use goes on undisturbed, and once the
// parent is gone nothing holds the other end open: a session's socket so
// withheld ends with the parent, its transaction and locks with it. The
// number stays taken in the child, so whatever still names it there (a
// client library's state) never reaches another file.
//
// The socket is known by what it is, not by its number alone: by the device
// and inode that fstat gave for the number when it was withheld, which the
// fork checks again before it replaces anything. A client library may close
// a session's socket on its own (a session the server ended) before its
// owner can tell, and the program's next file may take the number: a fork
// then finds another file there and leaves it alone. So nothing but the very
// socket withheld is ever replaced, whatever numbers sockets once had.
//
// Not thread-safe: one thread at a time (its owner's); forks may come on any
// thread at any time.
class WithheldSocket {
 public:
  WithheldSocket() = default;
  // Stops withholding.
  ~WithheldSocket();
  WithheldSocket(const WithheldSocket&) = delete;
  WithheldSocket& operator=(const WithheldSocket&) = delete;

  // Withholds the socket `fd` names now, in place of whatever this one
  // withheld before; a negative number, or one that names no open file,
  // withholds nothing. Called again whenever the socket may have changed,
  // also under the same number.
  void withhold(int fd);
  void stop() { withhold(-1); }
  // The number withheld in this process, or -1.
  int fd() const { return socket_.fd; }

  // In a process forked from the one that withheld the socket (or from one
  // of its descendants): closes the stand-in that the fork put under the
  // socket's number, if the number still names that stand-in, and frees the
  // number so. Whatever else the number names is left alone, and so is
  // everything in the process that withheld the socket.
  void close_stand_in();

 private:
  friend struct ForkLocks;

  // A number and the file it named, as fstat tells it.
  struct Named {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  // Written under the withheld list's mutex by the owner and, in a forked
  // child, by the fork; read by the owner and by the fork. fd -1: nothing
  // withheld.
  Named socket_;
  WithheldSocket* prev_ = nullptr;
  WithheldSocket* next_ = nullptr;
  // Written by the fork, in the child: the stand-in it put in place of the
  // socket (fd -1 for none).
  Named stand_in_;
};

}  // namespace velmor::core::process
