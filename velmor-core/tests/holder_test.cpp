// Engine holder ids against this machine's real processes: this process, a
// child forked, killed and reaped, pids that no process has, other machines'
// ids, and texts that are no engine id at all.

#include "velmor/core/holder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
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

// A child process that gives itself a name meant to mislead a reader of
// /proc/<pid>/stat, makes an engine id, sends it to the parent and waits to
// be killed. Killed and reaped when dropped, if the test has not done so.
class Child {
 public:
  Child() {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // Read from the first ')', the state would be 'Z'.
      ::prctl(PR_SET_NAME, "x) Z 1 (y");
      const std::string id = engine_holder_id(7);
      for (std::size_t sent = 0; sent < id.size();) {
        const ssize_t n = ::write(fds[1], id.data() + sent, id.size() - sent);
        if (n <= 0) ::_exit(1);
        sent += static_cast<std::size_t>(n);
      }
      ::close(fds[1]);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
      id_.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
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
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT), 0);
  }
  void reap() {
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string id_;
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

}  // namespace
}  // namespace velmor::core::holder
