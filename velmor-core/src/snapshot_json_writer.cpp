// The writing half of the snapshot document (see snapshot_json.h).

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "velmor/core/float_text.h"
#include "velmor/core/json_string.h"
#include "velmor/core/snapshot_json.h"

namespace velmor::core {
namespace {

// Appends members of one object: the first without a comma, the rest with.
class ObjectWriter {
 public:
  // The constructor writes the opening brace and the destructor writes the closing one, so an
  // object closes when its writer leaves scope. Nested writers therefore close innermost first,
  // following declaration order.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  // Copying is deleted because each copy's destructor would write another closing brace.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Writes the member's name; the caller writes its value next.
  std::string& member(std::string_view name) {
    // The first member gets no comma and each later one is preceded by one, giving {"a":1,"b":2}.
    if (!first_) out_.push_back(',');
    first_ = false;
    append_json_string(out_, name);
    out_.push_back(':');
    // The returned string is the same buffer; the caller must write exactly one value into it
    // before calling member again.
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void write_unsigned(std::string& out, std::uint64_t value) {
  out += std::to_string(value);
}

void write_string(std::string& out, std::string_view text) {
  append_json_string(out, text);
}

void write_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    write_string(out, *text);
  } else {
    out += "null";
  }
}

void write_bytes(std::string& out, const Bytes& bytes) {
  // Bytes are written as a JSON array of decimal numbers: bytes 1 and 255 give [1,255], and empty
  // bytes give [].
  out.push_back('[');
  bool first = true;
  for (std::uint8_t b : bytes.span()) {
    if (!first) out.push_back(',');
    first = false;
    out += std::to_string(b);
  }
  out.push_back(']');
}

void write_date_time(std::string& out, DateTime t) {
  // Times are written as RFC 3339 strings.
  write_string(out, t.to_rfc3339());
}

void write_duration(std::string& out, Duration d) {
  ObjectWriter o(out);
  // A duration is written as an object holding its secs and nanos fields, in that order.
  write_unsigned(o.member("secs"), d.secs);
  write_unsigned(o.member("nanos"), d.nanos);
}

// See snapshot_to_json for why a non-finite multiplier is written as a number.
float writable_multiplier(float m) {
  // JSON has no token for NaN or infinity, so NaN is written as 0 and an infinity as the largest
  // finite float of the same sign; finite values pass through unchanged.
  if (std::isnan(m)) return 0.0f;
  if (std::isinf(m)) return std::copysign(std::numeric_limits<float>::max(), m);
  return m;
}

void write_policy(std::string& out, const RetryPolicy& p) {
  ObjectWriter o(out);
  write_unsigned(o.member("max_retries"), p.max_retries);
  write_duration(o.member("initial_delay"), p.initial_delay);
  o.member("backoff_multiplier") += float_json_text(writable_multiplier(p.backoff_multiplier));
  // An absent max_delay is written as null, which read_policy's read_optional on the reading side
  // turns back into none.
  auto& max_delay = o.member("max_delay");
  if (p.max_delay) {
    write_duration(max_delay, *p.max_delay);
  } else {
    max_delay += "null";
  }
}

void write_task_result(std::string& out, const TaskResult& r) {
  ObjectWriter o(out);
  write_string(o.member("task_id"), r.task_id);
  write_bytes(o.member("output"), r.output);
}

void write_results(std::string& out, const TaskResultMap& results) {
  ObjectWriter o(out);
  // Map keys become member names, in the map's iteration order.
  for (const auto& [id, result] : results) write_task_result(o.member(id), result);
}

void write_deadline(std::string& out, const TaskDeadline& d) {
  ObjectWriter o(out);
  write_string(o.member("task_id"), d.task_id);
  write_date_time(o.member("deadline"), d.deadline);
  write_unsigned(o.member("timeout_ms"), d.timeout_ms);
}

void write_retry_state(std::string& out, const TaskRetryState& r) {
  ObjectWriter o(out);
  write_unsigned(o.member("attempts"), r.attempts);
  write_policy(o.member("policy"), r.policy);
  write_string(o.member("last_error"), r.last_error);
  write_optional_string(o.member("last_failed_worker"), r.last_failed_worker);
  write_date_time(o.member("next_retry_at"), r.next_retry_at);
}

void write_position(std::string& out, const ExecutionPosition& position) {
  if (position.is<ExecutionPosition::NotStarted>()) {
    // NotStarted is the only position written as a bare string. Every other position is an object
    // with one member, named by variant_name, that holds its fields, e.g.
    // {"AtTask":{"task_id":"t1"}}.
    write_string(out, "NotStarted");
    return;
  }
  // tag is declared before o, so o closes the inner object before tag closes the outer one.
  ObjectWriter tag(out);
  auto& body = tag.member(position.variant_name());
  ObjectWriter o(body);
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ExecutionPosition::AtTask>) {
          write_string(o.member("task_id"), p.task_id);
        } else if constexpr (std::is_same_v<P, ExecutionPosition::AtFork>) {
          write_string(o.member("fork_id"), p.fork_id);
          write_results(o.member("completed_branches"), p.completed_branches);
          write_date_time(o.member("wake_at"), p.wake_at);
        } else if constexpr (std::is_same_v<P, ExecutionPosition::AtJoin>) {
          write_string(o.member("join_id"), p.join_id);
          write_results(o.member("completed_branches"), p.completed_branches);
        } else if constexpr (std::is_same_v<P, ExecutionPosition::AtDelay>) {
          write_string(o.member("delay_id"), p.delay_id);
          write_date_time(o.member("entered_at"), p.entered_at);
          write_date_time(o.member("wake_at"), p.wake_at);
          write_optional_string(o.member("next_task_id"), p.next_task_id);
        } else if constexpr (std::is_same_v<P, ExecutionPosition::AtSignal>) {
          write_string(o.member("signal_id"), p.signal_id);
          write_string(o.member("signal_name"), p.signal_name);
          // wake_at gets its own null branch because it is an optional DateTime, which
          // write_optional_string cannot take.
          auto& wake_at = o.member("wake_at");
          if (p.wake_at) {
            write_date_time(wake_at, *p.wake_at);
          } else {
            wake_at += "null";
          }
          write_optional_string(o.member("next_task_id"), p.next_task_id);
        }
      },
      position.value);
}

void write_state(std::string& out, const WorkflowSnapshotState& state) {
  // Every state, even Completed, is written as a tagged object, because the reader rejects a bare
  // state name.
  ObjectWriter tag(out);
  auto& body = tag.member(state.state_text());
  ObjectWriter o(body);
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, WorkflowSnapshotState::InProgress>) {
          write_position(o.member("position"), s.position);
          write_results(o.member("completed_tasks"), s.completed_tasks);
          write_optional_string(o.member("last_completed_task_id"), s.last_completed_task_id);
        } else if constexpr (std::is_same_v<S, WorkflowSnapshotState::Completed>) {
          write_bytes(o.member("final_output"), s.final_output);
        } else if constexpr (std::is_same_v<S, WorkflowSnapshotState::Failed>) {
          write_string(o.member("error"), s.error);
        } else if constexpr (std::is_same_v<S, WorkflowSnapshotState::Cancelled>) {
          write_optional_string(o.member("reason"), s.reason);
          write_optional_string(o.member("cancelled_by"), s.cancelled_by);
          write_date_time(o.member("cancelled_at"), s.cancelled_at);
          write_results(o.member("completed_tasks"), s.completed_tasks);
          write_optional_string(o.member("interrupted_at_task"), s.interrupted_at_task);
        } else if constexpr (std::is_same_v<S, WorkflowSnapshotState::Paused>) {
          write_optional_string(o.member("reason"), s.reason);
          write_optional_string(o.member("paused_by"), s.paused_by);
          write_date_time(o.member("paused_at"), s.paused_at);
          write_results(o.member("completed_tasks"), s.completed_tasks);
          write_position(o.member("position"), s.position);
          write_optional_string(o.member("last_completed_task_id"), s.last_completed_task_id);
        }
      },
      state.value);
}

}  // namespace

Bytes snapshot_to_json(const WorkflowSnapshot& snapshot) {
  std::string out;
  // reserve only sizes the first allocation; the string still grows as needed.
  out.reserve(128);
  {
    // The enclosing braces end o's scope, so its closing brace is written before shrink_to_fit and
    // the move into Bytes.
    ObjectWriter o(out);
    write_string(o.member("instance_id"), snapshot.instance_id);
    write_string(o.member("definition_hash"), snapshot.definition_hash);
    write_state(o.member("state"), snapshot.state);
    write_unsigned(o.member("created_at"), snapshot.created_at);
    write_unsigned(o.member("updated_at"), snapshot.updated_at);
    // initial_input, task_deadline and an empty task_retries are left out rather than written as
    // null; all three sit outside the reader's field mask for the snapshot.
    if (snapshot.initial_input) write_bytes(o.member("initial_input"), *snapshot.initial_input);
    if (snapshot.task_deadline) write_deadline(o.member("task_deadline"), *snapshot.task_deadline);
    if (!snapshot.task_retries.empty()) {
      // retries is a nested writer, so its closing brace is written at the end of this block,
      // before o's.
      ObjectWriter retries(o.member("task_retries"));
      for (const auto& [id, state] : snapshot.task_retries)
        write_retry_state(retries.member(id), state);
    }
  }
  out.shrink_to_fit();
  return Bytes(std::move(out));
}

Bytes WorkflowSnapshot::to_json() const {
  return snapshot_to_json(*this);
}

}  // namespace velmor::core
