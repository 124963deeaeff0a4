#pragma once
// Holder ids of durable engines: the name an engine writes into the claims it
// holds, and the test by which a runner on the same machine tells that the
// engine's process is gone, so that it may take the run over at once instead
// of waiting for the claim to lapse.
//
// An engine id reads
//   durable-engine:<boot id>:<pid namespace inode>:<pid>:<start ticks>:<n>:<host>
// The boot id and the PID namespace name the machine (a pid means something
// only within one boot and one namespace); the pid and its start time (in
// clock ticks since boot, as the kernel keeps it) name the process, so that a
// pid reused by a later process is told apart; n tells the holds of one
// process apart. The host name is for people reading the claims table and
// comes last, since it may hold any character, ":" included. An identity part
// that cannot be read is written "unknown", which never matches: such an id
// is never judged gone.
//
// Thread-safe: all members may be called concurrently, also in a process
// forked from one that made ids (the child's ids name the child).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::core::holder {

inline constexpr std::string_view kEnginePrefix = "durable-engine:";

// A new id for one engine hold of this process; n tells this process's holds
// apart.
std::string engine_holder_id(std::uint64_t n);

// The start that every engine id of this machine and PID namespace shares
// ("durable-engine:<boot id>:<pid namespace inode>:"): the ids this process
// can judge. Nothing when the boot id or the namespace cannot be read (no id
// is judged then).
std::optional<std::string> this_machine_prefix();

// True when holder_id is an engine id naming a process on this machine (same
// boot, same PID namespace) that no longer runs: the kernel has no process of
// its pid, the pid belongs to a process started at another time, or every
// thread of the process has ended (a zombie not yet reaped). A process whose
// main thread has ended while another thread runs on still runs.
//
// False for any other text (a worker's id, a malformed id, another machine's)
// and whenever something it needs cannot be read: a wrong "gone" would let
// two runners carry one run. So a pid that exists but whose /proc entry is
// hidden (/proc mounted with hidepid for another user's process) or
// unreadable is left to its claim's lifetime, like a holder of another
// machine. Never throws.
bool process_gone(std::string_view holder_id) noexcept;

// As above, reading the judged process's entries (<proc_root>/<pid>/stat and
// <proc_root>/<pid>/task/) under proc_root instead of /proc: meant for tests,
// with a /proc of the caller's making. Whether the pid exists is still asked
// of the kernel, and this process's own identity is read from the real /proc.
bool process_gone(std::string_view holder_id, std::string_view proc_root) noexcept;

}  // namespace velmor::core::holder
