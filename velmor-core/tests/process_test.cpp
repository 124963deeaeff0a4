// What a forked child may do with what its parent made: build its own
// per-process values, take locks that the parent's other threads held at the
// fork, and drop handles of threads it does not have; and what it never
// keeps: its ancestors' identity and their withheld descriptors; and that
// the library's own threads take no signal sent to the process.
#include "velmor/core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace velmor::core::process {
namespace {

using namespace std::chrono_literals;

// Runs `child` in a forked child, which exits with what it returns; the
// child's exit code, or -1 when it did not end within ten seconds (it is
// killed then) or ended by a signal.
int in_child(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// A value with a lock that a thread of the parent holds while the process
// forks, and that counts its destructions.
struct Guarded {
  explicit Guarded(int settings) : settings(settings) {}
  ~Guarded() { ++destroyed; }
  int settings;
  std::mutex mu;
  static inline std::atomic<int> destroyed{0};
};

TEST(PerProcessTest, ForkedChildBuildsItsOwnValueAndKeepsTheParentsUntouched) {
  auto per_process = std::make_unique<PerProcess<Guarded>>(std::make_shared<Guarded>(7));
  const auto fresh = [](const Guarded& inherited) {
    return std::make_shared<Guarded>(inherited.settings + 1);
  };
  Guarded* parents = per_process->get(fresh).get();
  // A thread of the parent holds the value's lock across the fork.
  std::atomic<bool> locked{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    std::scoped_lock lock(parents->mu);
    locked = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!locked) std::this_thread::sleep_for(1ms);

  const int child = in_child([&] {
    if (per_process->is_this_process()) return 2;
    Guarded& own = *per_process->get(fresh);
    if (&own == parents || own.settings != 8) return 3;
    std::scoped_lock lock(own.mu);  // fresh: never held
    const int before = Guarded::destroyed;
    per_process.reset();  // the child's own goes, the parent's stays
    return Guarded::destroyed == before + 1 ? 0 : 4;
  });
  release = true;
  holder.join();
  EXPECT_EQ(child, 0);
  // Control: the parent's value is its own, unchanged.
  EXPECT_TRUE(per_process->is_this_process());
  EXPECT_EQ(per_process->get(fresh).get(), parents);
}

// A fork waits for whoever holds the lock, reader or writer, and the child
// gets it free, with what it guards whole.
TEST(ForkSafeSharedMutexTest, ForkWaitsForTheHoldersAndTheChildGetsTheLockFree) {
  for (const bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "held by a writer" : "held by a reader");
    ForkSafeSharedMutex mu;
    // Written in two halves while the lock is held: a child must never see
    // one alone.
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
      {
        std::unique_lock writing(mu, std::defer_lock);
        std::shared_lock reading(mu, std::defer_lock);
        exclusive ? writing.lock() : reading.lock();
        inside = true;
        first = 1;
        std::this_thread::sleep_for(100ms);
        second = 1;
      }
      // Running on past the fork: a thread that ended unjoined before it
      // counts as leaked in the child under ThreadSanitizer.
      while (!release) std::this_thread::sleep_for(1ms);
    });
    while (!inside) std::this_thread::sleep_for(1ms);
    const int child = in_child([&] {
      std::unique_lock lock(mu);
      return first == second ? 0 : 2;
    });
    release = true;
    holder.join();
    EXPECT_EQ(child, 0);
    // Control: the parent's lock works as before.
    std::unique_lock lock(mu);
    EXPECT_EQ(first + second, 2);
  }
}

TEST(KeepForeverTest, ChildDropsAHandleOfItsParentsThreadWithoutEndingTheProgram) {
  std::atomic<bool> release{false};
  std::thread parents([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  const int child = in_child([&] {
    // Destroying the joinable handle would end the program; detaching it
    // would fail, and joining it would wait for ever.
    keep_forever(std::move(parents));
    return parents.joinable() ? 2 : 0;
  });
  release = true;
  parents.join();
  EXPECT_EQ(child, 0);
}

// A signal sent to the process while its only other thread blocks it is
// handed to a quiet thread only if that thread takes it: one the quiet
// thread sends itself shows that at once, without waiting. Faults of the
// thread's own reach it, and its starter's mask is left as it was.
TEST(QuietThreadTest, LeavesSignalsSentToTheProcessToTheOtherThreads) {
  const int child = in_child([] {
    static std::atomic<int> taken{0};
    struct sigaction counting {};
    counting.sa_handler = [](int) { taken.fetch_add(1); };
    if (::sigaction(SIGUSR1, &counting, nullptr) != 0) return 1;
    int seen = -1;
    bool own_faults_reach_it = false;
    // The starter blocks SIGUSR1 only once the quiet thread has started.
    std::atomic<bool> starter_blocks{false};
    std::thread quiet = start_quiet_thread([&] {
      while (!starter_blocks) std::this_thread::sleep_for(1ms);
      (void)::kill(::getpid(), SIGUSR1);
      seen = taken.load();
      sigset_t mine;
      (void)::pthread_sigmask(SIG_BLOCK, nullptr, &mine);
      own_faults_reach_it =
          ::sigismember(&mine, SIGSEGV) == 0 && ::sigismember(&mine, SIGPIPE) == 0;
    });
    sigset_t usr1;
    ::sigemptyset(&usr1);
    ::sigaddset(&usr1, SIGUSR1);
    sigset_t starters;
    (void)::pthread_sigmask(SIG_BLOCK, &usr1, &starters);
    starter_blocks = true;
    quiet.join();
    if (seen != 0) return 2;
    if (!own_faults_reach_it) return 3;
    if (::sigismember(&starters, SIGINT) != 0 || ::sigismember(&starters, SIGTERM) != 0) return 4;
    // Still pending for the process, for a thread that takes it.
    sigset_t pending;
    (void)::sigpending(&pending);
    if (::sigismember(&pending, SIGUSR1) != 1) return 5;
    (void)::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    return taken.load() == 1 ? 0 : 6;
  });
  EXPECT_EQ(child, 0);
}

// Along a line of descent no two processes share an identity, so what an
// ancestor made is never a descendant's, and what a process made stays its
// own until it forks.
TEST(OriginTest, EveryDescendantTellsItselfFromEachAncestor) {
  const Origin parents;
  const int child = in_child([&] {
    if (parents.is_this_process()) return 2;
    const Origin childs;
    const Identity child_identity = current_identity();
    const int grandchild = in_child([&] {
      if (parents.is_this_process() || childs.is_this_process()) return 2;
      return Origin().is_this_process() ? 0 : 3;
    });
    if (grandchild != 0) return 10 + grandchild;
    // Control: the child's own stays its own after its fork.
    return childs.is_this_process() && current_identity() == child_identity ? 0 : 4;
  });
  EXPECT_EQ(child, 0);
  EXPECT_TRUE(parents.is_this_process());
}

// Whether the reading end of a pipe sees its end (every copy of the writing
// end closed) within `ms`.
bool ends_within(int read_end, int ms) {
  pollfd fd{read_end, POLLIN, 0};
  if (::poll(&fd, 1, ms) <= 0) return false;
  char byte = 0;
  return ::read(read_end, &byte, 1) == 0;
}

// A child that never calls this code again holds no copy of a withheld
// descriptor: the parent's close ends it for good while the child lives on.
// The number stays taken in the child, open on a stand-in. A descriptor no
// longer withheld is kept as any other.
TEST(WithholdTest, AForkedChildKeepsNoCopyOfAWithheldDescriptor) {
  for (const bool withheld : {true, false}) {
    SCOPED_TRACE(withheld ? "withheld" : "not withheld");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    withhold_from_children(ends[1]);
    if (!withheld) stop_withholding(ends[1]);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // What the child finds under the number, then it just lives on.
      struct stat st {};
      const bool stand_in = ::fstat(ends[1], &st) == 0 && S_ISCHR(st.st_mode) &&
                            (::fcntl(ends[1], F_GETFD) & FD_CLOEXEC) != 0;
      const char byte = stand_in ? 'n' : 'p';
      (void)::write(report[1], &byte, 1);
      ::pause();
      ::_exit(0);
    }
    char seen = 0;
    ASSERT_EQ(::read(report[0], &seen, 1), 1);
    EXPECT_EQ(seen, withheld ? 'n' : 'p');
    if (withheld) stop_withholding(ends[1]);
    ::close(ends[1]);
    // Withheld, the end comes at once; otherwise not while the child lives.
    EXPECT_EQ(ends_within(ends[0], withheld ? 2000 : 300), withheld);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Control: once the child is gone, its copy (when it had one) is too.
    EXPECT_TRUE(ends_within(ends[0], 2000));
    for (int fd : {ends[0], report[0], report[1]}) ::close(fd);
  }
}

}  // namespace
}  // namespace velmor::core::process
