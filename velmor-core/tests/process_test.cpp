// What a forked child may do with what its parent made: build its own
// per-process values, take locks that the parent's other threads held at the
// fork, and drop handles of threads it does not have.
#include "velmor/core/process.h"

#include <gtest/gtest.h>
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

}  // namespace
}  // namespace velmor::core::process
