/*
 * Keeps a workflow run's durable record: identity, whole-second timestamps, initial input, a state
 * variant, an optional task deadline and per-task retry bookkeeping. The mark_* methods move the
 * state among InProgress, Paused, Cancelled, Completed and Failed. InProgress, Paused and
 * Cancelled carry the completed task results across these moves; Completed and Failed drop them.
 * Most changes end with touch, which refreshes updated_at, and every time value is read from the
 * Clock passed in. Retry due times and task deadlines use saturating arithmetic, so extreme
 * policies or timeouts clamp at the range ends instead of overflowing.
 */
#include "velmor/core/snapshot.h"

#include <cmath>
#include <limits>

namespace velmor::core {
namespace {

// base^n in single precision by square-and-multiply over the bits of n, every
// product rounded to single precision; n = 0 gives exactly 1. Stored retry
// times were computed this way, so the rounding must match bit for bit.
float powi_f32(float base, std::uint32_t n) {
  float result = 1.0f;
  // Example n = 5 (binary 101): result becomes base, base squares twice to base^4, and the last
  // set bit multiplies that in, giving base^5.
  for (;;) {
    if (n & 1u) result *= base;
    n >>= 1;
    // The check comes before squaring, so no square is computed once the top bit of n has been
    // used.
    if (n == 0) break;
    base *= base;
  }
  return result;
}

// Truncates toward zero; beyond the signed range gives the nearest bound and
// not-a-number gives 0.
std::int64_t saturating_to_i64(double x) {
  if (std::isnan(x)) return 0;
  // 9223372036854775808.0 is 2^63, one past the int64 maximum, so any x that reaches the cast
  // truncates to a value inside the range.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// A millisecond count above the 64-bit unsigned maximum clamps to that maximum, so the stored
// timeout_ms cannot wrap.
std::uint64_t whole_millis_saturating(Duration d) {
  auto ms = d.as_millis();
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return ms > kMax ? kMax : static_cast<std::uint64_t>(ms);
}

// Only the three states that keep results give a map; Completed and Failed give nullptr, so result
// lookups in them find nothing.
const TaskResultMap* completed_tasks_of(const WorkflowSnapshotState& state) {
  if (auto* s = state.get_if<WorkflowSnapshotState::InProgress>()) return &s->completed_tasks;
  if (auto* s = state.get_if<WorkflowSnapshotState::Paused>()) return &s->completed_tasks;
  if (auto* s = state.get_if<WorkflowSnapshotState::Cancelled>()) return &s->completed_tasks;
  return nullptr;
}

}  // namespace

// Times before the Unix epoch clamp to 0, so the unsigned created_at and updated_at cannot wrap to
// huge values.
std::uint64_t unix_seconds_floor(DateTime t) {
  auto secs = t.unix_seconds();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string_view ExecutionPosition::variant_name() const {
  static constexpr std::string_view kNames[] = {"NotStarted", "AtTask",  "AtFork",
                                                "AtJoin",     "AtDelay", "AtSignal"};
  // index() picks the name, so the array must follow the order of value's alternatives; the JSON
  // writer uses this text as the tag, and the reader maps it back by position in a list of the
  // same names.
  return kNames[value.index()];
}

// NotStarted is the only position without a node, so it alone yields nullopt; the view refers into
// this position and is valid only while it lives.
std::optional<std::string_view> ExecutionPosition::node_id() const {
  if (auto* at = get_if<AtTask>()) return at->task_id;
  if (auto* at = get_if<AtFork>()) return at->fork_id;
  if (auto* at = get_if<AtJoin>()) return at->join_id;
  if (auto* at = get_if<AtDelay>()) return at->delay_id;
  if (auto* at = get_if<AtSignal>()) return at->signal_id;
  return std::nullopt;
}

std::string_view WorkflowSnapshotState::state_text() const {
  static constexpr std::string_view kNames[] = {"InProgress", "Completed", "Failed", "Cancelled",
                                                "Paused"};
  // Same ordering rule as variant_name: kNames must list the states in the order of value's
  // alternatives.
  return kNames[value.index()];
}

std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>
WorkflowSnapshotState::pause_details() const {
  // Both detail accessors give nullopt unless the state is the matching variant, and either half
  // of the pair may still be empty; the strings are copied out.
  if (auto* p = get_if<Paused>()) return std::pair(p->reason, p->paused_by);
  return std::nullopt;
}

std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>
WorkflowSnapshotState::cancellation_details() const {
  if (auto* c = get_if<Cancelled>()) return std::pair(c->reason, c->cancelled_by);
  return std::nullopt;
}

std::optional<WorkflowStatus> WorkflowSnapshotState::as_terminal_status() const {
  // Only InProgress gives nullopt; Paused counts as a status here along with the three finished
  // states.
  if (is<InProgress>()) return std::nullopt;
  if (is<Completed>()) return WorkflowStatus(WorkflowStatus::Completed{});
  if (auto* f = get_if<Failed>()) return WorkflowStatus(WorkflowStatus::Failed{f->error});
  if (auto* c = get_if<Cancelled>()) {
    return WorkflowStatus(WorkflowStatus::Cancelled{c->reason, c->cancelled_by});
  }
  // With the other four states handled above, only Paused reaches this point.
  auto& p = std::get<Paused>(value);
  return WorkflowStatus(WorkflowStatus::Paused{p.reason, p.paused_by});
}

std::string_view signal_kind_text(SignalKind kind) {
  // Any kind other than Cancel is written as Pause.
  return kind == SignalKind::Cancel ? "Cancel" : "Pause";
}

std::optional<SignalKind> signal_kind_from_text(std::string_view text) {
  // Matching is exact and case-sensitive; any other text gives nullopt.
  if (text == "Cancel") return SignalKind::Cancel;
  if (text == "Pause") return SignalKind::Pause;
  return std::nullopt;
}

PauseRequest PauseRequest::create(std::optional<std::string> reason,
                                  std::optional<std::string> requested_by, const Clock& clock) {
  // Stamped with the clock's current time, whereas from_signal keeps the time carried by the
  // signal itself.
  return {std::move(reason), std::move(requested_by), clock.now()};
}

PauseRequest PauseRequest::from_signal(SignalRequest request) {
  return {std::move(request.reason), std::move(request.requested_by), request.requested_at};
}

WorkflowSnapshot WorkflowSnapshot::with_initial_input(std::string instance_id,
                                                      std::string definition_hash, Bytes input,
                                                      const Clock& clock) {
  WorkflowSnapshot s;
  s.instance_id = std::move(instance_id);
  s.definition_hash = std::move(definition_hash);
  s.state = WorkflowSnapshotState::InProgress{};
  // One clock reading feeds both timestamps, so a new snapshot has created_at equal to updated_at.
  auto now = unix_seconds_floor(clock.now());
  s.created_at = now;
  s.updated_at = now;
  s.initial_input = std::move(input);
  return s;
}

// Stores whole seconds, so two changes within the same second leave the same updated_at.
void WorkflowSnapshot::touch(const Clock& clock) { updated_at = unix_seconds_floor(clock.now()); }

void WorkflowSnapshot::update_position(ExecutionPosition position, const Clock& clock) {
  auto* s = state.get_if<WorkflowSnapshotState::InProgress>();
  // Only an InProgress run has a position to move; in any other state nothing changes, not even
  // updated_at.
  if (!s) return;
  s->position = std::move(position);
  touch(clock);
}

void WorkflowSnapshot::mark_task_completed(std::string id, Bytes output, const Clock& clock) {
  auto* s = state.get_if<WorkflowSnapshotState::InProgress>();
  if (!s) return;
  // id is copied into the map key and into the result before it is moved below; a repeated id
  // replaces the earlier output.
  s->completed_tasks.insert_or_assign(id, TaskResult{id, std::move(output)});
  s->last_completed_task_id = std::move(id);
  touch(clock);
}

void WorkflowSnapshot::mark_completed(Bytes final_output, const Clock& clock) {
  // A finished run has no task left, so its deadline and retry bookkeeping are cleared; the
  // completed results go with the old state, because Completed keeps only final_output. Works from
  // any state.
  task_deadline.reset();
  task_retries.clear();
  state = WorkflowSnapshotState::Completed{std::move(final_output)};
  touch(clock);
}

void WorkflowSnapshot::move_past(std::string_view node_id,
                                 const std::optional<std::string>& next_task_id,
                                 const Clock& clock) {
  if (next_task_id) {
    update_position(ExecutionPosition::AtTask{*next_task_id}, clock);
  } else {
    // With no next task, this node ends the run, and its stored output becomes the final output.
    // If no result is stored for it, the final output is empty bytes; that is always the case when
    // the current state keeps no results. Unlike update_position, this branch acts whatever the
    // state.
    mark_completed(get_task_result_bytes(node_id).value_or(Bytes{}), clock);
  }
}

void WorkflowSnapshot::mark_failed(std::string error, const Clock& clock) {
  // Same clearing as mark_completed; the error text becomes the whole state and earlier results
  // are dropped.
  task_deadline.reset();
  task_retries.clear();
  state = WorkflowSnapshotState::Failed{std::move(error)};
  touch(clock);
}

void WorkflowSnapshot::mark_cancelled(std::optional<std::string> reason,
                                      std::optional<std::string> cancelled_by,
                                      std::optional<std::string> interrupted_at_task,
                                      const Clock& clock) {
  // Callers cancel only InProgress snapshots; a paused or already cancelled
  // one still keeps its results rather than losing them.
  TaskResultMap completed;
  // Copied before the assignment below, because replacing state destroys the alternative that m
  // points into.
  if (auto* m = completed_tasks_of(state)) completed = *m;
  // Only the deadline is cleared; task_retries survive a cancellation, unlike completion and
  // failure.
  task_deadline.reset();
  // cancelled_at and updated_at come from separate clock readings, so they can differ.
  auto cancelled_at = clock.now();
  state = WorkflowSnapshotState::Cancelled{std::move(reason), std::move(cancelled_by), cancelled_at,
                                           std::move(completed), std::move(interrupted_at_task)};
  touch(clock);
}

void WorkflowSnapshot::mark_paused(const PauseRequest& request, const Clock& clock) {
  auto* s = state.get_if<WorkflowSnapshotState::InProgress>();
  // Only an InProgress run can be paused; otherwise nothing changes.
  if (!s) return;
  // The deadline is dropped, but the retry bookkeeping stays.
  task_deadline.reset();
  auto paused_at = clock.now();
  // Paused is built by moving out of s before state is assigned, because s points into the
  // alternative that the assignment destroys; the request strings are copied since request is
  // const.
  WorkflowSnapshotState::Paused paused{request.reason,
                                       request.requested_by,
                                       paused_at,
                                       std::move(s->completed_tasks),
                                       std::move(s->position),
                                       std::move(s->last_completed_task_id)};
  state = std::move(paused);
  touch(clock);
}

void WorkflowSnapshot::mark_unpaused(const Clock& clock) {
  auto* p = state.get_if<WorkflowSnapshotState::Paused>();
  if (!p) return;
  // Position, results and last task move back into InProgress; the pause reason, author and time
  // are dropped, and no deadline comes back since mark_paused cleared it.
  WorkflowSnapshotState::InProgress resumed{std::move(p->position), std::move(p->completed_tasks),
                                            std::move(p->last_completed_task_id)};
  state = std::move(resumed);
  touch(clock);
}

// Any state that keeps results is searched, Paused and Cancelled included; the pointer refers into
// state and dangles once a mark_* call replaces it.
const TaskResult* WorkflowSnapshot::get_task_result(std::string_view id) const {
  auto* m = completed_tasks_of(state);
  if (!m) return nullptr;
  auto it = m->find(id);
  return it == m->end() ? nullptr : &it->second;
}

std::optional<Bytes> WorkflowSnapshot::get_task_result_bytes(std::string_view id) const {
  // The bytes are copied, so the result stays valid after the state changes.
  if (auto* r = get_task_result(id)) return r->output;
  return std::nullopt;
}

std::optional<Bytes> WorkflowSnapshot::get_last_task_output() const {
  // Unlike get_task_result, this looks only at InProgress; a recorded last id with no matching
  // entry also gives nullopt.
  auto* s = state.get_if<WorkflowSnapshotState::InProgress>();
  if (!s || !s->last_completed_task_id) return std::nullopt;
  auto it = s->completed_tasks.find(*s->last_completed_task_id);
  if (it == s->completed_tasks.end()) return std::nullopt;
  return it->second.output;
}

std::optional<std::string_view> WorkflowSnapshot::standing_node() const {
  auto* s = state.get_if<WorkflowSnapshotState::InProgress>();
  // Gives nullopt outside InProgress, and also for a NotStarted position.
  if (!s) return std::nullopt;
  return s->position.node_id();
}

DateTime WorkflowSnapshot::record_retry(std::string_view task_id, const RetryPolicy& policy,
                                        std::string_view error,
                                        std::optional<std::string_view> worker_id,
                                        const Clock& clock) {
  auto it = task_retries.find(task_id);
  // A task's first failure creates its entry with zero attempts and the current time; the
  // increment below makes that 1.
  if (it == task_retries.end()) {
    it = task_retries
             .emplace(std::string(task_id), TaskRetryState{0, policy, {}, {}, clock.now()})
             .first;
  }
  auto& retry = it->second;
  retry.attempts += 1;
  retry.last_error = std::string(error);
  retry.last_failed_worker =
      worker_id ? std::optional<std::string>(std::string(*worker_id)) : std::nullopt;
  // The most recently passed policy replaces the stored one, so a changed policy takes effect on
  // the next failure and in retries_exhausted.
  retry.policy = policy;

  // Failure k waits initial_delay × multiplier^(k-1). With 1000 ms and 2.0, the third failure
  // gives exponent 2 and factor 4, so 4000 ms. attempts reads 0 here only if the increment
  // wrapped, and then the exponent stays 0.
  std::uint32_t exponent = retry.attempts == 0 ? 0 : retry.attempts - 1;
  float factor = powi_f32(policy.backoff_multiplier, exponent);
  auto base = static_cast<double>(policy.initial_delay.as_millis());
  // The single-precision factor is widened and multiplied in double, then truncated toward zero to
  // whole milliseconds.
  std::int64_t delay_ms = saturating_to_i64(base * static_cast<double>(factor));

  // A due time past either end of the range saturates there: a steep
  // back-off reaches the end of the range after a dozen failures, and a
  // negative multiplier can give the most negative delay; neither may abort
  // a durable run. Before the range means due at once, like any past time.
  retry.next_retry_at = clock.now().saturating_add_millis(delay_ms);
  touch(clock);
  return retry.next_retry_at;
}

bool WorkflowSnapshot::retries_exhausted(std::string_view task_id) const {
  auto it = task_retries.find(task_id);
  // A task with no retry entry has not failed yet, so it is not exhausted.
  if (it == task_retries.end()) return false;
  // With max_retries 3 this turns true after the third record_retry; with 0 it is true after the
  // first.
  return it->second.attempts >= it->second.policy.max_retries;
}

void WorkflowSnapshot::clear_retry_state(std::string_view task_id) {
  auto it = task_retries.find(task_id);
  // Erasing an id that has no entry does nothing.
  if (it != task_retries.end()) task_retries.erase(it);
}

void WorkflowSnapshot::set_task_deadline(std::string task_id, Duration timeout,
                                         const Clock& clock) {
  // A timeout reaching past the range means "never" in practice: saturate.
  task_deadline =
      TaskDeadline{std::move(task_id), clock.now().saturating_add(timeout),
                   whole_millis_saturating(timeout)};
}

void WorkflowSnapshot::refresh_task_deadline(const Clock& clock) {
  // Without a deadline this does nothing; otherwise the full stored timeout restarts from the
  // current time.
  if (!task_deadline) return;
  // timeout_ms is read unsigned: a huge timeout stays huge instead of turning
  // into a negative one, which would time the task out at once.
  task_deadline->deadline =
      clock.now().saturating_add(Duration::from_millis(task_deadline->timeout_ms));
}

}  // namespace velmor::core
