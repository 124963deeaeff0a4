#include "velmor/core/holder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <optional>
#include <utility>
#include <vector>

#include "velmor/core/process.h"

namespace velmor::core::holder {
namespace {

constexpr std::string_view kUnknown = "unknown";

// An open file descriptor, closed when dropped.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A small file's whole text, or the errno of the failure to read it.
struct FileText {
  std::string text;
  int error = 0;
};

// /proc files report no size: they are read to their end. Far more than any
// file read here holds is refused rather than read.
FileText read_small_file(const char* path) {
  const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {{}, errno};
  FileText out;
  char buffer[1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {{}, errno};
    if (got == 0) return out;
    out.text.append(buffer, static_cast<std::size_t>(got));
    if (out.text.size() > 16 * 1024) return {{}, EFBIG};
  }
}

// A number as this module writes it: decimal digits without sign, spaces or
// leading zeros, so that one value has one text and a text matches only it.
std::optional<std::uint64_t> canonical_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The fields of /proc/<pid>/stat that tell whether a process runs.
struct ProcStat {
  std::uint64_t pid = 0;
  char state = 0;
  // Field 22: when the process started, in clock ticks since boot.
  std::uint64_t start_ticks = 0;
};

// Reads "pid (comm) state ppid ... starttime ...". The command name may hold
// spaces and parentheses (a process names itself), so the fields after it are
// counted from the last ')', never the first.
std::optional<ProcStat> parse_stat(std::string_view text) {
  const std::size_t open = text.find(" (");
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcStat out;
  const auto pid = canonical_number(text.substr(0, open));
  if (!pid) return std::nullopt;
  out.pid = *pid;
  if (!text.substr(close).starts_with(") ")) return std::nullopt;
  std::string_view rest = text.substr(close + 2);
  // Field 3 (the state) is the first after the name; field 22 the twentieth.
  for (int field = 3; field <= 22; ++field) {
    const std::size_t space = rest.find(' ');
    const std::string_view value = rest.substr(0, space);
    if (field == 3) {
      if (value.size() != 1) return std::nullopt;
      out.state = value.front();
    }
    if (field == 22) {
      const auto start = canonical_number(value);
      if (!start) return std::nullopt;
      out.start_ticks = *start;
      return out;
    }
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space + 1);
  }
  return std::nullopt;
}

// What names this process and its machine, as it goes into an id: each part
// in its text form, or "unknown".
struct Identity {
  pid_t pid = 0;
  std::string boot_id{kUnknown};
  std::string pid_namespace{kUnknown};
  std::string start_ticks{kUnknown};
  std::string host;
};

std::string read_boot_id() {
  FileText file = read_small_file("/proc/sys/kernel/random/boot_id");
  std::string& id = file.text;
  if (file.error != 0) return std::string(kUnknown);
  if (!id.empty() && id.back() == '\n') id.pop_back();
  // A UUID; anything else (an empty or odd file) might not round-trip
  // through an id's fields.
  if (id.empty() || id.size() > 64) return std::string(kUnknown);
  for (const char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return std::string(kUnknown);
  }
  return id;
}

// The host name with every byte outside printable ASCII replaced: the id is
// stored as text, and the host is only there for people to read.
std::string read_host() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  std::string out(host);
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

Identity read_identity(pid_t pid) {
  Identity me;
  me.pid = pid;
  me.boot_id = read_boot_id();
  me.host = read_host();
  // /proc shows the pids of the namespace it was mounted for, which need not
  // be ours (a container given the host's /proc). Only when /proc/self names
  // this very pid do its entries speak of our namespace; otherwise the
  // namespace stays unknown and no id is judged by them.
  const FileText file = read_small_file("/proc/self/stat");
  const auto self = file.error == 0 ? parse_stat(file.text) : std::nullopt;
  if (!self || self->pid != static_cast<std::uint64_t>(pid)) return me;
  me.start_ticks = std::to_string(self->start_ticks);
  struct stat ns;
  if (::stat("/proc/self/ns/pid", &ns) == 0) me.pid_namespace = std::to_string(ns.st_ino);
  return me;
}

// Each thread keeps its own copy, read again in another process (a child
// forked after the parent made ids) however its pid compares: a descendant
// given a dead ancestor's pid must not name itself by the ancestor's start
// time, or a runner judging the holder gone would take its claims. Sharing
// no lock, a fork can never leave one held in the child.
const Identity& own_identity() {
  thread_local Identity cached;
  thread_local std::optional<process::Identity> read_in;
  if (read_in != process::current_identity()) {
    cached = read_identity(::getpid());
    read_in = process::current_identity();
  }
  return cached;
}

// An open directory, closed when dropped.
class Dir {
 public:
  explicit Dir(const char* path) : dir_(::opendir(path)) {}
  ~Dir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// The states of a thread that runs no more: a zombie not yet reaped, or dead
// ('x' on older kernels).
bool has_ended(char state) {
  return state == 'Z' || state == 'X' || state == 'x';
}

// The thread ids listed in a task directory, or nothing when it cannot be
// listed in full.
std::optional<std::vector<std::uint64_t>> list_tasks(const std::string& task_dir) {
  const Dir dir(task_dir.c_str());
  if (dir.get() == nullptr) return std::nullopt;
  std::vector<std::uint64_t> tids;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto tid = canonical_number(name);
    if (!tid) return std::nullopt;
    tids.push_back(*tid);
  }
  if (errno != 0) return std::nullopt;
  return tids;
}

// Whether every thread of the group whose leader has ended has ended too.
// Only a thread that is seen, and seen ended, counts as ended: an empty or
// unreadable listing proves nothing.
bool all_threads_ended(const std::string& process_dir) {
  const std::string task_dir = process_dir + "/task";
  const auto tids = list_tasks(task_dir);
  if (!tids || tids->empty()) return false;
  for (const std::uint64_t tid : *tids) {
    const std::string path = task_dir + "/" + std::to_string(tid) + "/stat";
    const FileText file = read_small_file(path.c_str());
    if (file.error != 0) return false;
    const auto thread = parse_stat(file.text);
    if (!thread || thread->pid != tid || !has_ended(thread->state)) return false;
  }
  // A thread read above may have started another just before it ended, after
  // the listing: a second listing that shows no thread unseen before proves
  // that none lives on. (An ended thread starts none, so any live one would
  // have to be new.)
  const auto again = list_tasks(task_dir);
  if (!again) return false;
  for (const std::uint64_t tid : *again) {
    if (std::find(tids->begin(), tids->end(), tid) == tids->end()) return false;
  }
  return true;
}

bool judged_gone(std::string_view id, std::string_view proc_root) {
  if (!id.starts_with(kEnginePrefix)) return false;
  id.remove_prefix(kEnginePrefix.size());
  // boot id, namespace, pid, start ticks, n; the host is what remains.
  std::string_view parts[5];
  for (std::string_view& part : parts) {
    const std::size_t colon = id.find(':');
    if (colon == std::string_view::npos) return false;
    part = id.substr(0, colon);
    id.remove_prefix(colon + 1);
  }
  const auto pid = canonical_number(parts[2]);
  const auto start_ticks = canonical_number(parts[3]);
  if (!pid || *pid == 0 || *pid > INT_MAX || !start_ticks || !canonical_number(parts[4])) {
    return false;
  }
  const Identity& me = own_identity();
  if (me.boot_id == kUnknown || me.pid_namespace == kUnknown) return false;
  if (parts[0] != me.boot_id || parts[1] != me.pid_namespace) return false;

  // Only the kernel can say that no process has the pid. A missing /proc
  // entry cannot: /proc may hide other users' processes.
  if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) return true;

  // Some process has the pid (or had it a moment ago). Whatever cannot be
  // read about it below leaves it to its claim's lifetime, as a holder of
  // another machine is.
  const std::string process_dir = std::string(proc_root) + "/" + std::to_string(*pid);
  const FileText file = read_small_file((process_dir + "/stat").c_str());
  if (file.error != 0) return false;
  const auto process = parse_stat(file.text);
  if (!process || process->pid != *pid) return false;
  // Another start time: the pid now belongs to a later process.
  if (process->start_ticks != *start_ticks) return true;
  // The stat of a pid is its group leader's: a leader that has ended (the
  // main thread left by pthread_exit) leaves the process running as long as
  // any other thread of it does.
  if (!has_ended(process->state)) return false;
  return all_threads_ended(process_dir);
}

}  // namespace

std::string engine_holder_id(std::uint64_t n) {
  const Identity& me = own_identity();
  std::string id(kEnginePrefix);
  id += me.boot_id;
  id += ':';
  id += me.pid_namespace;
  id += ':';
  id += std::to_string(me.pid);
  id += ':';
  id += me.start_ticks;
  id += ':';
  id += std::to_string(n);
  id += ':';
  id += me.host;
  return id;
}

std::optional<std::string> this_machine_prefix() {
  const Identity& me = own_identity();
  if (me.boot_id == kUnknown || me.pid_namespace == kUnknown) return std::nullopt;
  std::string prefix(kEnginePrefix);
  prefix += me.boot_id;
  prefix += ':';
  prefix += me.pid_namespace;
  prefix += ':';
  return prefix;
}

bool process_gone(std::string_view holder_id) noexcept {
  return process_gone(holder_id, "/proc");
}

bool process_gone(std::string_view holder_id, std::string_view proc_root) noexcept {
  try {
    return judged_gone(holder_id, proc_root);
  } catch (...) {
    // Out of memory, say: not knowing is never "gone".
    return false;
  }
}

}  // namespace velmor::core::holder
