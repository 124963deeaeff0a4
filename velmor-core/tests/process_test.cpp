// What a forked child may do with what its parent made: build its own
// per-process values, take locks that the parent's other threads held at the
// fork, and drop handles of threads it does not have; and what it never
// keeps: its ancestors' identity and their withheld sockets (and nothing else
// of the program's, whatever numbers those sockets once had); and that
// the library's own threads take no signal sent to the process.
#include "velmor/core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// A byte read from `fd` within `ms`, or 0.
char read_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  if (::poll(&p, 1, ms) <= 0 || ::read(fd, &byte, 1) != 1) return 0;
  return byte;
}

// A child that never calls this code again holds no copy of a withheld
// descriptor: the parent's close ends it for good while the child lives on.
// The number stays taken in the child, open on a stand-in socket. A
// descriptor no longer withheld is kept as any other.
TEST(WithholdTest, AForkedChildKeepsNoCopyOfAWithheldDescriptor) {
  for (const bool withheld : {true, false}) {
    SCOPED_TRACE(withheld ? "withheld" : "not withheld");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    WithheldSocket withholding;
    withholding.withhold(ends[1]);
    if (!withheld) withholding.stop();
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // What the child finds under the number, then it just lives on.
      struct stat st {};
      const bool stand_in = ::fstat(ends[1], &st) == 0 && S_ISSOCK(st.st_mode) &&
                            (::fcntl(ends[1], F_GETFD) & FD_CLOEXEC) != 0;
      const char byte = stand_in ? 'n' : 'p';
      (void)::write(report[1], &byte, 1);
      ::pause();
      ::_exit(0);
    }
    char seen = 0;
    ASSERT_EQ(::read(report[0], &seen, 1), 1);
    EXPECT_EQ(seen, withheld ? 'n' : 'p');
    withholding.stop();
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

// What a number names, by fstat: device and inode, or nothing.
struct Named {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Named&) const = default;
};

std::optional<Named> named_by(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Named{st.st_dev, st.st_ino};
}

// Two ends of a pipe, closed with the test.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : ends) ::close(fd);
  }
  int ends[2] = {-1, -1};
};

// A socket whose client closed it (a session the server ended) before its
// withholding was let go, its number taken by another file of the
// program's: a fork leaves that file alone, and what the child writes
// through it arrives. The same for a withholding let go late, after a newer
// one took the number up: it leaves the newer one withheld. Control: a
// socket still open under its number is replaced.
TEST(WithholdTest, AForkReplacesOnlyTheVerySocketWithheld) {
  enum class Case { StillOpen, ClosedAndReused, LetGoLateAfterANewerOne };
  for (const Case c : {Case::StillOpen, Case::ClosedAndReused, Case::LetGoLateAfterANewerOne}) {
    SCOPED_TRACE(static_cast<int>(c));
    int session[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, session), 0);
    const int number = session[0];
    auto withholding = std::make_unique<WithheldSocket>();
    withholding->withhold(number);
    WithheldSocket newer;
    Pipe file;
    if (c != Case::StillOpen) {
      ::close(number);
      ASSERT_EQ(::dup3(file.ends[1], number, O_CLOEXEC), number);
    }
    if (c == Case::LetGoLateAfterANewerOne) {
      newer.withhold(number);
      withholding.reset();
    }
    const std::optional<Named> before = named_by(number);
    ASSERT_TRUE(before);
    const int child = in_child([&] {
      const bool kept = named_by(number) == before;
      if (c != Case::ClosedAndReused) return kept ? 2 : 0;
      return kept && ::write(number, "c", 1) == 1 ? 0 : 3;
    });
    EXPECT_EQ(child, 0);
    if (c == Case::ClosedAndReused) {
      EXPECT_EQ(read_within(file.ends[0], 2000), 'c');
    }
    // The parent's number names what it named before the fork.
    EXPECT_EQ(named_by(number), before);
    ::close(number);
    ::close(session[1]);
  }
}

// A child that drops its copy of its parent's session closes the stand-in
// and frees the number, also in a grandchild; a number the program has
// closed and reused in the child keeps its file. The parent's socket is
// never closed by it.
TEST(WithholdTest, ClosingTheStandInFreesTheNumberAndLeavesEverythingElse) {
  int session[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, session), 0);
  const int number = session[0];
  const std::optional<Named> socket = named_by(number);
  WithheldSocket withholding;
  withholding.withhold(number);
  const auto freed = [&] { return ::fcntl(number, F_GETFD) == -1 && errno == EBADF; };

  const int dropped = in_child([&] {
    if (named_by(number) == socket || withholding.fd() != -1) return 2;
    withholding.close_stand_in();
    return freed() ? 0 : 3;
  });
  EXPECT_EQ(dropped, 0);
  const int in_grandchild = in_child([&] {
    const int grandchild = in_child([&] {
      withholding.close_stand_in();
      return freed() ? 0 : 2;
    });
    return grandchild == 0 && !freed() ? 0 : 10 + grandchild;
  });
  EXPECT_EQ(in_grandchild, 0);
  const int reused = in_child([&] {
    Pipe file;
    ::close(number);
    if (::dup3(file.ends[1], number, O_CLOEXEC) != number) return 2;
    const std::optional<Named> mine = named_by(number);
    withholding.close_stand_in();
    return named_by(number) == mine ? 0 : 3;
  });
  EXPECT_EQ(reused, 0);
  // Control: in the parent it does nothing.
  withholding.close_stand_in();
  EXPECT_EQ(named_by(number), socket);
  withholding.stop();
  ::close(session[0]);
  ::close(session[1]);
}

}  // namespace
}  // namespace velmor::core::process
