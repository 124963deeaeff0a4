// Engine holder ids against this machine's real processes (this process, a
// child forked, killed and reaped, a child whose main thread has ended before
// its other thread, pids that no process has), against a /proc of the test's
// making (entries hidden, unreadable or showing a group's threads in any
// state), other machines' ids, and texts that are no engine id at all.

#include "velmor/core/holder.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmor::core::holder {
namespace {

using namespace std::string_literals;

// An engine id's fields: boot id, PID namespace, pid, start ticks, n, host.
enum Field : std::size_t { kBoot, kNamespace, kPid, kStart, kN, kHost };

std::vector<std::string> fields_of(std::string_view id) {
  id.remove_prefix(kEnginePrefix.size());
  std::vector<std::string> fields;
  for (std::size_t i = kBoot; i < kHost; ++i) {
    const std::size_t colon = id.find(':');
    fields.emplace_back(id.substr(0, colon));
    id.remove_prefix(colon + 1);
  }
  fields.emplace_back(id);
  return fields;
}

// `id` with one field replaced.
std::string with_field(std::string_view id, Field field, std::string_view value) {
  std::vector<std::string> fields = fields_of(id);
  fields[field] = value;
  std::string out(kEnginePrefix);
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i == 0 ? "" : ":") + fields[i];
  return out;
}

// A pid above any the kernel hands out.
constexpr std::string_view kNeverPid = "2147483647";

// An open file descriptor, closed when dropped or reset.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2] = {-1, -1};
  if (::pipe(fds) != 0) ADD_FAILURE() << "pipe failed";
  return {Fd(fds[0]), Fd(fds[1])};
}

// The state letter (field 3) of /proc/<pid>/stat, or 0 when it cannot be read.
char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const std::size_t close = line.rfind(") ");
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// A child process that gives itself a name meant to mislead a reader of
// /proc/<pid>/stat, makes an engine id, sends it to the parent and then lives
// as `then` says (by default until it is killed). Killed and reaped when
// dropped, if the test has not done so.
class Child {
 public:
  explicit Child(std::function<void()> then = [] {
    for (;;) ::pause();
  }) {
    Pipe id_pipe = make_pipe();
    // Forked from a thread of its own, so that the child's main thread is a
    // copy of that thread and may end by pthread_exit: the unwinding that
    // pthread_exit does then stops at that thread's start. Through the test
    // runner's frames it would meet GoogleTest's catch (...), which aborts.
    std::thread([&] {
      pid_ = ::fork();
      if (pid_ == 0) live(id_pipe, then);
    }).join();
    id_pipe.write.reset();
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(id_pipe.read.get(), buffer, sizeof buffer)) > 0) {
      id_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The id the child made.
  const std::string& id() const { return id_; }

  // Kills the child and waits until it has died, leaving it a zombie.
  void kill_without_reaping() {
    ASSERT_EQ(::kill(pid_, SIGKILL), 0);
    wait_without_reaping();
  }
  // Waits until the child has died, leaving it a zombie.
  void wait_without_reaping() {
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT), 0);
  }
  void reap() {
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  [[noreturn]] static void live(Pipe& id_pipe, const std::function<void()>& then) {
    id_pipe.read.reset();
    // Read from the first ')', the state would be 'Z'.
    ::prctl(PR_SET_NAME, "x) Z 1 (y");
    const std::string id = engine_holder_id(7);
    for (std::size_t sent = 0; sent < id.size();) {
      const ssize_t n = ::write(id_pipe.write.get(), id.data() + sent, id.size() - sent);
      if (n <= 0) ::_exit(1);
      sent += static_cast<std::size_t>(n);
    }
    id_pipe.write.reset();
    then();
    ::_exit(0);
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string id_;
};

// A line of /proc/<pid>/stat in the kernel's own format: this process's, with
// the pid, the state (field 3) and the start ticks (field 22) replaced.
std::string stat_line(std::string_view pid, char state, std::string_view start_ticks) {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  const std::size_t name_start = line.find(' ');
  const std::size_t name_end = line.rfind(')');
  std::istringstream rest(line.substr(name_end + 2));
  std::vector<std::string> fields;  // from field 3 on
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 20) {
    ADD_FAILURE() << "unexpected /proc/self/stat: " << line;
    return {};
  }
  fields[3 - 3] = std::string(1, state);
  fields[22 - 3] = start_ticks;
  std::string out = std::string(pid) + line.substr(name_start, name_end + 1 - name_start);
  for (const std::string& field : fields) out += " " + field;
  return out + "\n";
}

// A /proc of the test's making, in a folder of its own removed when dropped.
class FakeProc {
 public:
  FakeProc() {
    std::string pattern = ::testing::TempDir() + "velmor-holder-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
  }
  ~FakeProc() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  const std::string& root() const { return root_; }

  // A file at `path` (under the root) holding `text`, or a folder when there
  // is no text; the folders on the way are made.
  void add(const std::string& path, const std::optional<std::string>& text) {
    const std::filesystem::path full = std::filesystem::path(root_) / path;
    if (!text) {
      std::filesystem::create_directories(full);
      return;
    }
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full) << *text;
  }

 private:
  std::string root_;
};

TEST(EngineHolderId, NamesThisProcessAndTellsHoldsApart) {
  const std::string first = engine_holder_id(1);
  const std::string second = engine_holder_id(2);
  EXPECT_TRUE(first.starts_with(kEnginePrefix)) << first;
  EXPECT_NE(first, second);
  const auto fields = fields_of(first);
  EXPECT_NE(fields[kBoot], "unknown");
  EXPECT_NE(fields[kNamespace], "unknown");
  EXPECT_EQ(fields[kPid], std::to_string(::getpid()));
  EXPECT_EQ(fields[kN], "1");
  EXPECT_EQ(fields_of(second)[kN], "2");
  // Only the hold number differs.
  EXPECT_EQ(with_field(first, kN, "2"), second);
}

TEST(ProcessGone, JudgesEngineIdsOfThisMachineByTheirProcess) {
  const std::string own = engine_holder_id(1);
  const std::string dead = with_field(own, kPid, kNeverPid);
  const std::string later_start = std::to_string(std::stoull(fields_of(own)[kStart]) + 1);
  // Every field there, but not the ":" that opens the host.
  std::string without_host = with_field(dead, kHost, "");
  without_host.pop_back();
  const std::string other_namespace = std::to_string(std::stoull(fields_of(own)[kNamespace]) + 1);
  const struct {
    std::string id;
    bool gone;
  } cases[] = {
      {own, false},
      {with_field(own, kN, "99"), false},
      {with_field(own, kHost, "some:other:host"), false},
      // This pid, started at another time: the process that held it is gone.
      {with_field(own, kStart, later_start), true},
      {dead, true},
      {with_field(dead, kHost, "a:b:c"), true},
      {with_field(dead, kHost, ""), true},
      // Another machine, or another boot of this one, or another namespace:
      // its pids say nothing here.
      {with_field(dead, kBoot, "00000000-0000-0000-0000-000000000000"), false},
      {with_field(dead, kNamespace, other_namespace), false},
      {with_field(dead, kBoot, "unknown"), false},
      {with_field(dead, kNamespace, "unknown"), false},
      // Not in the engine id form, however dead its pid.
      {with_field(dead, kPid, "0"), false},
      {with_field(dead, kPid, "-1"), false},
      {with_field(dead, kPid, "+5"), false},
      {with_field(dead, kPid, "02147483647"), false},
      {with_field(dead, kPid, "2147483648"), false},
      {with_field(dead, kPid, "99999999999999999999999"), false},
      {with_field(dead, kPid, " 2147483647"), false},
      {with_field(dead, kPid, "2147\0"s + "483647"), false},
      {with_field(dead, kPid, ""), false},
      {with_field(dead, kStart, "abc"), false},
      {with_field(dead, kStart, ""), false},
      {with_field(dead, kN, "x"), false},
      {without_host, false},
      {" " + dead, false},
      {"DURABLE-ENGINE:" + dead.substr(kEnginePrefix.size()), false},
      {"durable-engine:host:2147483647:1", false},
      {"durable-engine:", false},
      {"durable-engine", false},
      {"worker-1", false},
      {"velmor-worker-2147483647", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process_gone(c.id), c.gone) << c.id;
  }
}

TEST(ProcessGone, ForkedChildNamesItselfAndIsGoneOnceKilled) {
  const std::string parent = engine_holder_id(7);
  Child child;
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(child.id().starts_with(kEnginePrefix)) << child.id();
  EXPECT_EQ(fields_of(child.id())[kPid], std::to_string(child.pid()));
  EXPECT_NE(child.id(), parent);
  EXPECT_FALSE(process_gone(child.id()));

  child.kill_without_reaping();
  EXPECT_TRUE(process_gone(child.id())) << "a zombie";
  child.reap();
  EXPECT_TRUE(process_gone(child.id())) << "reaped";
  EXPECT_FALSE(process_gone(parent));
}

TEST(ProcessGone, JudgesByTheKernelAndTheThreadsOfTheGroup) {
  const std::string own = engine_holder_id(1);
  const std::string start = fields_of(own)[kStart];
  const std::string later_start = std::to_string(std::stoull(start) + 1);
  const std::string pid = std::to_string(::getpid());
  // The threads below need not exist: only the fake /proc shows them.
  const std::string tid = std::to_string(::getpid() + 1);
  const std::string tid2 = std::to_string(::getpid() + 2);

  // A pid that no process has any more: a child's, forked and reaped.
  const pid_t reaped = ::fork();
  if (reaped == 0) ::_exit(0);
  ASSERT_GT(reaped, 0);
  ASSERT_EQ(::waitpid(reaped, nullptr, 0), reaped);
  ASSERT_NE(::kill(reaped, 0), 0);
  const std::string free_pid = std::to_string(reaped);
  const std::string free_id = with_field(own, kPid, free_pid);

  const std::string alive = stat_line(pid, 'S', start);
  const std::string zombie = stat_line(pid, 'Z', start);
  const std::string leader_task = pid + "/task/" + pid + "/stat";
  const std::string thread_task = pid + "/task/" + tid + "/stat";
  const std::string thread2_task = pid + "/task/" + tid2 + "/stat";
  using Entries = std::vector<std::pair<std::string, std::optional<std::string>>>;
  const struct {
    const char* what;
    std::string id;
    Entries entries;  // a missing text makes a folder
    bool gone;
  } cases[] = {
      {"running", own, {{pid + "/stat", alive}}, false},
      // /proc mounted with hidepid shows no entry for another user's process.
      {"hidden entry of a live pid", own, {}, false},
      {"stat not readable", own, {{pid + "/stat", std::nullopt}}, false},
      {"stat not parsable", own, {{pid + "/stat", "garbage\n"}}, false},
      {"stat of another pid", own, {{pid + "/stat", stat_line(tid, 'S', start)}}, false},
      {"no process has the pid",
       free_id,
       {{free_pid + "/stat", stat_line(free_pid, 'S', start)}},
       true},
      {"started at another time", own, {{pid + "/stat", stat_line(pid, 'S', later_start)}}, true},
      {"zombie leader, a thread running",
       own,
       {{pid + "/stat", zombie},
        {leader_task, zombie},
        {thread_task, stat_line(tid, 'Z', start)},
        {thread2_task, stat_line(tid2, 'R', start)}},
       false},
      {"zombie leader, every thread ended",
       own,
       {{pid + "/stat", zombie},
        {leader_task, zombie},
        {thread_task, stat_line(tid, 'X', start)},
        {thread2_task, stat_line(tid2, 'x', start)}},
       true},
      {"zombie leader alone", own, {{pid + "/stat", zombie}, {leader_task, zombie}}, true},
      {"zombie leader, no task folder", own, {{pid + "/stat", zombie}}, false},
      {"zombie leader, task folder empty",
       own,
       {{pid + "/stat", zombie}, {pid + "/task", std::nullopt}},
       false},
      {"zombie leader, task folder not a folder",
       own,
       {{pid + "/stat", zombie}, {pid + "/task", "x"}},
       false},
      {"zombie leader, a thread's stat not readable",
       own,
       {{pid + "/stat", zombie}, {leader_task, zombie}, {thread_task, std::nullopt}},
       false},
  };
  for (const auto& c : cases) {
    FakeProc proc;
    for (const auto& [path, text] : c.entries) proc.add(path, text);
    EXPECT_EQ(process_gone(c.id, proc.root()), c.gone) << c.what;
  }
}

// An embedding program may end its main thread by pthread_exit while the
// engine's thread runs on: the group leader then shows as a zombie, yet the
// process runs until its last thread ends.
TEST(ProcessGone, RunsWhileAThreadOutlivesTheMainThread) {
#if defined(__SANITIZE_THREAD__)
  // The child is forked from a thread (see Child) and starts one of its own,
  // which ThreadSanitizer refuses after a fork of a threaded process.
  GTEST_SKIP() << "a child that starts a thread after a threaded fork is not run under TSan";
#endif
  Pipe hold = make_pipe();
  Child child([read = hold.read.get(), write = hold.write.get()] {
    ::close(write);
    std::thread([read] {
      char byte;
      for (;;) {
        const ssize_t n = ::read(read, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) ::_exit(0);
      }
    }).detach();
    ::pthread_exit(nullptr);
  });
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(child.id().starts_with(kEnginePrefix)) << child.id();
  hold.read.reset();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (state_of(child.pid()) != 'Z' && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(state_of(child.pid()), 'Z') << "the main thread has not ended";
  EXPECT_FALSE(process_gone(child.id()));

  // Its last thread ends once the pipe is closed.
  hold.write.reset();
  child.wait_without_reaping();
  EXPECT_TRUE(process_gone(child.id()));
  child.reap();
  EXPECT_TRUE(process_gone(child.id()));
}

}  // namespace
}  // namespace velmor::core::holder
