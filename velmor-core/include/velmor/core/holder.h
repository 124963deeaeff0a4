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
#include <string>
#include <string_view>

namespace velmor::core::holder {

inline constexpr std::string_view kEnginePrefix = "durable-engine:";

// A new id for one engine hold of this process; n tells this process's holds
// apart.
std::string engine_holder_id(std::uint64_t n);

// True when holder_id is an engine id naming a process on this machine (same
// boot, same PID namespace) that no longer runs: its pid is free, is a zombie
// not yet reaped, or belongs to a process started at another time. False for
// any other text (a worker's id, a malformed id, another machine's) and
// whenever something it needs cannot be read: a wrong "gone" would let two
// runners carry one run. Never throws.
bool process_gone(std::string_view holder_id) noexcept;

}  // namespace velmor::core::holder
