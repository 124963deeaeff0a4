/*
 * Holds nothing but text: each function builds a new std::string through join and keeps no state,
 * while each constant is a view of a string literal, which lives for the whole program, so such a
 * view never dangles however long a caller keeps it.
 */
#pragma once
// Every text the _velmor module shows to Python: fixed texts as constants,
// texts with a parameter as small functions beside them.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velmor::py::messages {

// The parts joined into one text. (Chains of operator+ starting from a
// literal trip a false -Wrestrict in g++ 12's optimiser.)
inline std::string join(std::initializer_list<std::string_view> parts) {
  // The sizes are summed first so that the reserve below gives the text all its room at once and
  // no append has to grow it; for "Branch ", "3" and " must have at least one task" that is 7 + 1
  // + 28 = 36 characters. An empty list gives an empty string.
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (std::string_view part : parts) text.append(part);
  return text;
}

// Module and class docstrings.
inline constexpr const char* kModuleDoc = "Python module for Velmor workflow library.";

// Binding layer.
inline constexpr std::string_view kAlreadyBorrowed = "Already borrowed";
inline constexpr std::string_view kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr std::string_view kNoDeleter = "property has no deleter";
inline constexpr std::string_view kStrIsNotAList = "a str is not accepted where a list is expected";
inline constexpr std::string_view kOutOfRangeIntegral =
    "out of range integral type conversion attempted";
inline constexpr std::string_view kAppendToAllFailed = "could not append __name__ to __all__";
inline constexpr std::string_view kExceptionTypeFailed = "Failed to initialize new exception type.";
inline constexpr std::string_view kUnknownCxxException = "unknown C++ exception";
inline constexpr std::string_view kNoSubinterpreters =
    "module _velmor does not support loading in subinterpreters";
inline constexpr std::string_view kModuleStateGone = "the _velmor module is no longer initialised";

// Puts the parameter's name before a converter's text: argument_error("url", "bad value") reads
// "argument 'url': bad value".
inline std::string argument_error(std::string_view name, std::string_view text) {
  return join({"argument '", name, "': ", text});
}
inline std::string not_an_instance(std::string_view type_name, std::string_view expected) {
  return join({"'", type_name, "' object is not an instance of '", expected, "'"});
}
inline std::string none_not_an_instance(std::string_view expected) {
  return join({"'None' is not an instance of '", expected, "'"});
}
inline std::string class_init_failed(std::string_view class_name) {
  return join({"An error occurred while initializing class ", class_name});
}
// Both counts are written in decimal with std::to_string: wrong_tuple_length(2, 3) reads "expected
// tuple of length 2, but got tuple of length 3".
inline std::string wrong_tuple_length(std::size_t expected, std::size_t actual) {
  return join({"expected tuple of length ", std::to_string(expected), ", but got tuple of length ",
               std::to_string(actual)});
}

// Flow builder and workflow build.
inline constexpr std::string_view kDelayOutOfRange =
    "delay duration must be a finite non-negative number";
// The delay and timeout bounds each come as two texts: one for a value that is negative or not
// finite, and one for a finite value at or above 2^64 seconds.
inline constexpr std::string_view kDelayTooLong = "delay duration must be below 2^64 seconds";
inline constexpr std::string_view kTimeoutOutOfRange =
    "timeout must be a finite non-negative number";
inline constexpr std::string_view kTimeoutTooLong = "timeout must be below 2^64 seconds";
inline constexpr std::string_view kForkWithoutBranches = "Fork must have at least one branch";
inline constexpr std::string_view kEachBranchNeedsATask = "Each branch must have at least one task";
inline constexpr std::string_view kWorkflowWithoutTasks = "Workflow must have at least one task";
inline constexpr std::string_view kBuildFailed = "Failed to build workflow";
// The branch is named by the index it is given: branch_without_tasks(0) reads "Branch 0 must have
// at least one task".
inline std::string branch_without_tasks(std::size_t index) {
  return join({"Branch ", std::to_string(index), " must have at least one task"});
}

// Task metadata conversion.
inline constexpr std::string_view kTaskTimeoutOutOfRange =
    "timeout_secs must be a finite non-negative number of seconds below 2^64";
// Unlike the builder's texts, each metadata text puts both bounds into a single message, so one
// text covers negative, non-finite and too-large seconds alike.
inline constexpr std::string_view kInitialDelayOutOfRange =
    "initial_delay_secs must be a finite non-negative number of seconds below 2^64";
// Single precision is named because a double above about 3.4e38 becomes infinity when it is
// narrowed to float.
inline constexpr std::string_view kBackoffNotFinite =
    "backoff_multiplier must be finite in single precision (magnitude below about 3.4e38)";

// Value codec and task calls.
inline std::string invalid_utf8(std::size_t length, std::size_t index) {
  // invalid_utf8(2, 5) reads "invalid utf-8 sequence of 2 bytes from index 5". The incomplete text
  // below gives only where the sequence starts, since it runs to the end of the input.
  return join({"invalid utf-8 sequence of ", std::to_string(length), " bytes from index ",
               std::to_string(index)});
}
inline std::string incomplete_utf8(std::size_t index) {
  return join({"incomplete utf-8 byte sequence from index ", std::to_string(index)});
}
inline std::string task_not_found(std::string_view task_id) {
  return join({"Task '", task_id, "' not found"});
}
inline constexpr std::string_view kWorkflowEngineRepr = "WorkflowEngine()";

// Durable engine.
inline constexpr std::string_view kBackendMustBe =
    "backend must be InMemoryBackend or PostgresBackend";
inline constexpr std::string_view kGilUnavailable = "Failed to acquire Python GIL";

// PostgreSQL backend object.
inline constexpr std::string_view kPostgresBackendRepr = "PostgresBackend(...)";
inline constexpr std::string_view kUrlHoldsNul = "url holds a NUL character";

// Worker and worker handle.
inline std::string task_not_in_any_registry(std::string_view task_id) {
  return join({"Task '", task_id, "' not found in any workflow registry"});
}
// PostgreSQL text cannot hold NUL, so such a worker id could not be written
// into a claim.
inline constexpr std::string_view kWorkerIdHoldsNul =
    "worker_id holds a NUL character, which PostgreSQL cannot store";

inline std::string worker_repr(std::string_view worker_id) {
  return join({"Worker(id='", worker_id, "')"});
}
// The system's text is added after the colon as given: spawn_failed("Resource temporarily
// unavailable") reads "Failed to spawn worker thread: Resource temporarily unavailable".
inline std::string spawn_failed(std::string_view os_text) {
  return join({"Failed to spawn worker thread: ", os_text});
}
inline constexpr std::string_view kWorkerHandleRepr = "WorkerHandle(...)";
// The poll interval's lower bound is strict, above zero, while the claim TTL's lowest accepted
// value is 2e-9 seconds, two nanoseconds; both must stay below 2^64 seconds.
inline constexpr std::string_view kPollIntervalOutOfRange =
    "poll_interval_secs must be a finite positive number of seconds below 2^64";
inline constexpr std::string_view kClaimTtlOutOfRange =
    "claim_ttl_secs must be a finite number of seconds from 2e-9 up to below 2^64";

}  // namespace velmor::py::messages
