// The reading half of the snapshot document (see snapshot_json.h): one pass
// over the text, filling the snapshot directly, built from JsonReader's steps.

#include <limits>

#include "json_reader.h"
#include "velmor/core/snapshot_json.h"

namespace velmor::core {
namespace {

using json::JsonReader;
using json::Read;
using json::RecordForm;

// Upper bounds handed to read_unsigned, each paired with the matching error message.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Bit mask of the fields at the given indexes.
constexpr std::uint32_t fields(std::initializer_list<int> indexes) {
  // Example: fields({0, 1, 2}) is 0b111 = 7 and fields({2, 3}) is 0b1100 = 12; each index must be
  // below 32 for the shift to be defined.
  std::uint32_t mask = 0;
  for (int i : indexes) mask |= std::uint32_t{1} << i;
  return mask;
}

// Reads a value into a field, passing a failure on.
template <class T>
Read<void> assign(T& field, Read<T> value) {
  // On failure the field keeps its previous value, and the error is passed on unchanged.
  if (!value) return std::unexpected(std::move(value.error()));
  field = std::move(*value);
  return {};
}

Read<void> read_string(JsonReader& r, std::string& field) {
  return assign(field, r.read_string());
}
Read<void> read_bytes(JsonReader& r, Bytes& field) {
  return assign(field, r.read_bytes());
}
Read<void> read_date_time(JsonReader& r, DateTime& field) {
  return assign(field, r.read_date_time());
}
Read<void> read_u64(JsonReader& r, std::uint64_t& field) {
  return assign(field, r.read_unsigned(kU64Max, json::messages::kExpectedU64));
}
Read<void> read_u32(JsonReader& r, std::uint32_t& field) {
  // The value is read against the 32-bit bound before the static_cast narrows it.
  auto v = r.read_unsigned(kU32Max, json::messages::kExpectedU32);
  if (!v) return std::unexpected(std::move(v.error()));
  field = static_cast<std::uint32_t>(*v);
  return {};
}

// null gives none; anything else is read by read_value.
template <class T, class ReadValue>
Read<void> read_optional(JsonReader& r, std::optional<T>& field, ReadValue read_value) {
  // read_null reports whether the value was null; an error from it ends the read at once.
  auto null = r.read_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    field.reset();
    return {};
  }
  // The value is read into a fresh T and moved in only on success, so a failed read leaves the old
  // contents; T must be default-constructible.
  T value{};
  if (auto v = read_value(r, value); !v) return v;
  field = std::move(value);
  return {};
}

Read<void> read_optional_string(JsonReader& r, std::optional<std::string>& field) {
  return read_optional(r, field, read_string);
}

// --- Records -----------------------------------------------------------------

constexpr std::string_view kTaskResultFields[] = {"task_id", "output"};
// Each form gives the type name, a description with the element count, the field names in order, a
// mask built by fields, and a count for the array form. Across the forms here, only fields whose
// type can be empty are left out of the mask: optional members and the retry map.
constexpr RecordForm kTaskResultForm{"struct TaskResult", "struct TaskResult with 2 elements",
                                     kTaskResultFields, fields({0, 1}), 2};

Read<void> read_task_result(JsonReader& r, TaskResult& result) {
  // read_record calls the lambda with each field's index into kTaskResultFields; any index other
  // than 0 is output.
  return r.read_record(kTaskResultForm, [&](std::size_t field) {
    return field == 0 ? read_string(r, result.task_id) : read_bytes(r, result.output);
  });
}

Read<void> read_results(JsonReader& r, TaskResultMap& results) {
  return r.read_map([&](std::string key) -> Read<void> {
    TaskResult result;
    if (auto v = read_task_result(r, result); !v) return v;
    // A key given twice keeps the later value.
    results.insert_or_assign(std::move(key), std::move(result));
    return {};
  });
}

constexpr std::string_view kDeadlineFields[] = {"task_id", "deadline", "timeout_ms"};
constexpr RecordForm kDeadlineForm{"struct TaskDeadline", "struct TaskDeadline with 3 elements",
                                   kDeadlineFields, fields({0, 1, 2}), 3};

Read<void> read_deadline(JsonReader& r, TaskDeadline& d) {
  return r.read_record(kDeadlineForm, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0:
        return read_string(r, d.task_id);
      case 1:
        return read_date_time(r, d.deadline);
      // timeout_ms is the only index left after 0 and 1, so it takes the default branch.
      default:
        return read_u64(r, d.timeout_ms);
    }
  });
}

constexpr std::string_view kPolicyFields[] = {"max_retries", "initial_delay", "backoff_multiplier",
                                              "max_delay"};
// max_delay, the one optional field, is outside the mask, and the array count of 3 stops before
// it.
constexpr RecordForm kPolicyForm{"struct RetryPolicy",
                                 "struct RetryPolicy with 4 elements",
                                 kPolicyFields,
                                 fields({0, 1, 2}),
                                 3,
                                 "max_attempts",
                                 0};

Read<void> read_policy(JsonReader& r, RetryPolicy& p) {
  return r.read_record(kPolicyForm, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0:
        return read_u32(r, p.max_retries);
      case 1:
        return assign(p.initial_delay, r.read_duration());
      case 2:
        return assign(p.backoff_multiplier, r.read_f32());
      default:
        // The inner lambda adapts read_duration to read_optional's reader signature; null leaves
        // max_delay empty.
        return read_optional(r, p.max_delay, [](JsonReader& rr, Duration& d) {
          return assign(d, rr.read_duration());
        });
    }
  });
}

constexpr std::string_view kRetryStateFields[] = {"attempts", "policy", "last_error",
                                                  "last_failed_worker", "next_retry_at"};
// last_failed_worker, index 3, is the only field left out of the mask.
constexpr RecordForm kRetryStateForm{"struct TaskRetryState",
                                     "struct TaskRetryState with 5 elements", kRetryStateFields,
                                     fields({0, 1, 2, 4}), 5};

Read<void> read_retry_state(JsonReader& r, TaskRetryState& s) {
  return r.read_record(kRetryStateForm, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0:
        return read_u32(r, s.attempts);
      case 1:
        return read_policy(r, s.policy);
      case 2:
        return read_string(r, s.last_error);
      case 3:
        return read_optional_string(r, s.last_failed_worker);
      // Index 4, next_retry_at, is the only one left, so it takes the default branch.
      default:
        return read_date_time(r, s.next_retry_at);
    }
  });
}

Read<void> read_retries(JsonReader& r, TaskRetryMap& retries) {
  return r.read_map([&](std::string key) -> Read<void> {
    TaskRetryState state;
    if (auto v = read_retry_state(r, state); !v) return v;
    // A repeated task id keeps the later state, as in read_results.
    retries.insert_or_assign(std::move(key), std::move(state));
    return {};
  });
}

// --- Positions -------------------------------------------------------------

constexpr std::string_view kPositionVariants[] = {"NotStarted", "AtTask",  "AtFork",
                                                  "AtJoin",     "AtDelay", "AtSignal"};

constexpr std::string_view kAtTaskFields[] = {"task_id"};
constexpr RecordForm kAtTaskForm{"struct variant ExecutionPosition::AtTask",
                                 "struct variant ExecutionPosition::AtTask with 1 element",
                                 kAtTaskFields, fields({0}), 1};

constexpr std::string_view kAtForkFields[] = {"fork_id", "completed_branches", "wake_at"};
constexpr RecordForm kAtForkForm{"struct variant ExecutionPosition::AtFork",
                                 "struct variant ExecutionPosition::AtFork with 3 elements",
                                 kAtForkFields, fields({0, 1, 2}), 3};

constexpr std::string_view kAtJoinFields[] = {"join_id", "completed_branches"};
constexpr RecordForm kAtJoinForm{"struct variant ExecutionPosition::AtJoin",
                                 "struct variant ExecutionPosition::AtJoin with 2 elements",
                                 kAtJoinFields, fields({0, 1}), 2};

constexpr std::string_view kAtDelayFields[] = {"delay_id", "entered_at", "wake_at", "next_task_id"};
// next_task_id is outside the mask, yet the array form still counts all four elements.
constexpr RecordForm kAtDelayForm{"struct variant ExecutionPosition::AtDelay",
                                  "struct variant ExecutionPosition::AtDelay with 4 elements",
                                  kAtDelayFields, fields({0, 1, 2}), 4};

constexpr std::string_view kAtSignalFields[] = {"signal_id", "signal_name", "wake_at",
                                                "next_task_id"};
// Both wake_at and next_task_id are outside the mask; the writer emits null for either one when it
// is empty.
constexpr RecordForm kAtSignalForm{"struct variant ExecutionPosition::AtSignal",
                                   "struct variant ExecutionPosition::AtSignal with 4 elements",
                                   kAtSignalFields, fields({0, 1}), 4};

// variant indexes kPositionVariants, whose order matches ExecutionPosition::variant_name, the tag
// the writer emits. bare tells whether the name stood alone rather than naming a member.
Read<void> read_position_variant(JsonReader& r, std::size_t variant, bool bare,
                                 ExecutionPosition& position) {
  if (variant == 0) {
    // NotStarted: the bare name, or its name holding null.
    position = ExecutionPosition::NotStarted{};
    return bare ? Read<void>() : r.read_unit();
  }
  // Every other position carries fields, so a bare name for one of them is an error.
  if (bare) return JsonReader::unit_variant_error();
  switch (variant) {
    case 1: {
      ExecutionPosition::AtTask p;
      // AtTask has a single field, so the lambda ignores the index.
      if (auto v =
              r.read_record(kAtTaskForm, [&](std::size_t) { return read_string(r, p.task_id); });
          !v) {
        return v;
      }
      // Each case fills a local and assigns position only after the whole record has been read, so
      // a failure leaves position as it was.
      position = std::move(p);
      return {};
    }
    case 2: {
      ExecutionPosition::AtFork p;
      auto v = r.read_record(kAtForkForm, [&](std::size_t field) -> Read<void> {
        switch (field) {
          case 0:
            return read_string(r, p.fork_id);
          case 1:
            return read_results(r, p.completed_branches);
          default:
            return read_date_time(r, p.wake_at);
        }
      });
      if (!v) return v;
      position = std::move(p);
      return {};
    }
    case 3: {
      ExecutionPosition::AtJoin p;
      auto v = r.read_record(kAtJoinForm, [&](std::size_t field) {
        return field == 0 ? read_string(r, p.join_id) : read_results(r, p.completed_branches);
      });
      if (!v) return v;
      position = std::move(p);
      return {};
    }
    case 4: {
      ExecutionPosition::AtDelay p;
      auto v = r.read_record(kAtDelayForm, [&](std::size_t field) -> Read<void> {
        switch (field) {
          case 0:
            return read_string(r, p.delay_id);
          case 1:
            return read_date_time(r, p.entered_at);
          case 2:
            return read_date_time(r, p.wake_at);
          default:
            return read_optional_string(r, p.next_task_id);
        }
      });
      if (!v) return v;
      position = std::move(p);
      return {};
    }
    // Index 5, AtSignal, is the last name in kPositionVariants, so it takes the default branch.
    default: {
      ExecutionPosition::AtSignal p;
      auto v = r.read_record(kAtSignalForm, [&](std::size_t field) -> Read<void> {
        switch (field) {
          case 0:
            return read_string(r, p.signal_id);
          case 1:
            return read_string(r, p.signal_name);
          case 2:
            // read_date_time already has the reader signature read_optional expects, so it is
            // passed without an adapter.
            return read_optional(r, p.wake_at, read_date_time);
          default:
            return read_optional_string(r, p.next_task_id);
        }
      });
      if (!v) return v;
      position = std::move(p);
      return {};
    }
  }
}

Read<void> read_position(JsonReader& r, ExecutionPosition& position) {
  // read_enum resolves the name to its index and reports whether it appeared bare.
  return r.read_enum(kPositionVariants, [&](std::size_t variant, bool bare) {
    return read_position_variant(r, variant, bare, position);
  });
}

// --- States ------------------------------------------------------------------

constexpr std::string_view kStateVariants[] = {"InProgress", "Completed", "Failed", "Cancelled",
                                               "Paused"};

constexpr std::string_view kInProgressFields[] = {"position", "completed_tasks",
                                                  "last_completed_task_id"};
// last_completed_task_id is the only field left out of the mask.
constexpr RecordForm kInProgressForm{
    "struct variant WorkflowSnapshotState::InProgress",
    "struct variant WorkflowSnapshotState::InProgress with 3 elements", kInProgressFields,
    fields({0, 1}), 3};

constexpr std::string_view kCompletedFields[] = {"final_output"};
constexpr RecordForm kCompletedForm{
    "struct variant WorkflowSnapshotState::Completed",
    "struct variant WorkflowSnapshotState::Completed with 1 element", kCompletedFields, fields({0}),
    1};

constexpr std::string_view kFailedFields[] = {"error"};
constexpr RecordForm kFailedForm{"struct variant WorkflowSnapshotState::Failed",
                                 "struct variant WorkflowSnapshotState::Failed with 1 element",
                                 kFailedFields, fields({0}), 1};

constexpr std::string_view kCancelledFields[] = {"reason", "cancelled_by", "cancelled_at",
                                                 "completed_tasks", "interrupted_at_task"};
// Only cancelled_at and completed_tasks are in the mask; reason, cancelled_by and
// interrupted_at_task are optional.
constexpr RecordForm kCancelledForm{
    "struct variant WorkflowSnapshotState::Cancelled",
    "struct variant WorkflowSnapshotState::Cancelled with 5 elements", kCancelledFields,
    fields({2, 3}), 5};

constexpr std::string_view kPausedFields[] = {
    "reason", "paused_by", "paused_at", "completed_tasks", "position", "last_completed_task_id"};
// The mask holds paused_at, completed_tasks and position; the optional reason, paused_by and
// last_completed_task_id are left out.
constexpr RecordForm kPausedForm{"struct variant WorkflowSnapshotState::Paused",
                                 "struct variant WorkflowSnapshotState::Paused with 6 elements",
                                 kPausedFields, fields({2, 3, 4}), 6};

Read<void> read_state_variant(JsonReader& r, std::size_t variant, bool bare,
                              WorkflowSnapshotState& state) {
  // Every state has fields: a bare name is a wrong type.
  if (bare) return JsonReader::unit_variant_error();
  // variant indexes kStateVariants, whose order matches WorkflowSnapshotState::state_text, the tag
  // the writer emits.
  switch (variant) {
    case 0: {
      WorkflowSnapshotState::InProgress s;
      auto v = r.read_record(kInProgressForm, [&](std::size_t field) -> Read<void> {
        switch (field) {
          case 0:
            return read_position(r, s.position);
          case 1:
            return read_results(r, s.completed_tasks);
          default:
            return read_optional_string(r, s.last_completed_task_id);
        }
      });
      if (!v) return v;
      // As with positions, the state is replaced only once its whole record has been read.
      state = std::move(s);
      return {};
    }
    case 1: {
      WorkflowSnapshotState::Completed s;
      if (auto v = r.read_record(kCompletedForm,
                                 [&](std::size_t) { return read_bytes(r, s.final_output); });
          !v) {
        return v;
      }
      state = std::move(s);
      return {};
    }
    case 2: {
      WorkflowSnapshotState::Failed s;
      if (auto v = r.read_record(kFailedForm, [&](std::size_t) { return read_string(r, s.error); });
          !v) {
        return v;
      }
      state = std::move(s);
      return {};
    }
    case 3: {
      WorkflowSnapshotState::Cancelled s;
      auto v = r.read_record(kCancelledForm, [&](std::size_t field) -> Read<void> {
        switch (field) {
          case 0:
            return read_optional_string(r, s.reason);
          case 1:
            return read_optional_string(r, s.cancelled_by);
          case 2:
            return read_date_time(r, s.cancelled_at);
          case 3:
            return read_results(r, s.completed_tasks);
          default:
            return read_optional_string(r, s.interrupted_at_task);
        }
      });
      if (!v) return v;
      state = std::move(s);
      return {};
    }
    // Index 4, Paused, is the last state name, so it takes the default branch.
    default: {
      WorkflowSnapshotState::Paused s;
      auto v = r.read_record(kPausedForm, [&](std::size_t field) -> Read<void> {
        switch (field) {
          case 0:
            return read_optional_string(r, s.reason);
          case 1:
            return read_optional_string(r, s.paused_by);
          case 2:
            return read_date_time(r, s.paused_at);
          case 3:
            return read_results(r, s.completed_tasks);
          case 4:
            return read_position(r, s.position);
          default:
            return read_optional_string(r, s.last_completed_task_id);
        }
      });
      if (!v) return v;
      state = std::move(s);
      return {};
    }
  }
}

// --- The snapshot ------------------------------------------------------------

constexpr std::string_view kSnapshotFields[] = {"instance_id",   "definition_hash", "state",
                                                "created_at",    "updated_at",      "initial_input",
                                                "task_deadline", "task_retries"};
// The array form may end after initial_input.
constexpr RecordForm kSnapshotForm{"struct WorkflowSnapshot",
                                   "struct WorkflowSnapshot with 8 elements", kSnapshotFields,
                                   fields({0, 1, 2, 3, 4}), 6};

Read<void> read_snapshot(JsonReader& r, WorkflowSnapshot& s) {
  return r.read_record(kSnapshotForm, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0:
        return read_string(r, s.instance_id);
      case 1:
        return read_string(r, s.definition_hash);
      case 2:
        // The state is read in place: read_state_variant assigns s.state only after its record
        // succeeds.
        return r.read_enum(kStateVariants, [&](std::size_t variant, bool bare) {
          return read_state_variant(r, variant, bare, s.state);
        });
      case 3:
        return read_u64(r, s.created_at);
      case 4:
        return read_u64(r, s.updated_at);
      case 5:
        // null leaves initial_input empty; bytes fill it.
        return read_optional(r, s.initial_input, read_bytes);
      case 6:
        return read_optional(r, s.task_deadline, read_deadline);
      // Unlike the other two optional members, null is no empty map.
      default:
        return read_retries(r, s.task_retries);
    }
  });
}

}  // namespace

// The document is read into a default-constructed snapshot, so any member that is not read keeps
// its default value. On any error the partial snapshot is discarded, and the error's display text
// is returned instead.
std::expected<WorkflowSnapshot, std::string> snapshot_from_json(std::string_view document) {
  JsonReader reader(document);
  WorkflowSnapshot snapshot;
  if (auto v = read_snapshot(reader, snapshot); !v) return std::unexpected(v.error().display());
  // reader.end() is checked after the value; if it fails, the whole document is rejected even
  // though the snapshot itself read without error.
  if (auto v = reader.end(); !v) return std::unexpected(v.error().display());
  return snapshot;
}

std::expected<WorkflowSnapshot, std::string> WorkflowSnapshot::from_json(
    std::string_view document) {
  return snapshot_from_json(document);
}

}  // namespace velmor::core
