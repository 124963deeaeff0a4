#pragma once
// RecordingStore: a SignalStore for the runtime's tests. It keeps snapshots,
// requests and events in plain maps, logs every call the runtime makes (in
// order, with its main argument), keeps a copy of every saved snapshot, can
// fail any call by its number or by its operation's occurrence, and can run
// a hook before a call (to store a request "while a task runs", say).
//
// Not thread-safe: one test thread.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/core/clock.h"
#include "velmor/core/snapshot.h"
#include "velmor/persistence/backend.h"

namespace velmor::runtime::testing {

class RecordingStore final : public persistence::SignalStore {
 public:
  using BackendError = persistence::BackendError;
  template <class T>
  using Result = persistence::BackendResult<T>;

  explicit RecordingStore(const core::Clock& clock) : clock_(clock) {}

  // Every call in order, e.g. "save_snapshot", "load_snapshot",
  // "save_task_result a", "check_and_cancel t1" ("check_and_cancel -" without
  // an interrupted task), "check_and_pause", "consume_event approved".
  std::vector<std::string> calls;
  // A copy of the snapshot handed to each successful save_snapshot.
  std::vector<core::WorkflowSnapshot> saves;

  // Fails the n-th call overall (1-based), after logging it.
  void fail_call(std::size_t n, BackendError error = BackendError::backend("injected")) {
    fail_by_number_[n] = std::move(error);
  }
  // Fails the n-th call of one operation ("save_snapshot", ...), 1-based.
  void fail_op(std::string op, std::size_t nth,
               BackendError error = BackendError::backend("injected")) {
    fail_by_op_[{std::move(op), nth}] = std::move(error);
  }
  // Runs `hook` just before the n-th call of `op` is served.
  void before_op(std::string op, std::size_t nth, std::function<void()> hook) {
    hooks_[{std::move(op), nth}] = std::move(hook);
  }
  // Forgets the log; call numbers of later failures and hooks count from here.
  void clear_log() {
    calls.clear();
    saves.clear();
    op_counts_.clear();
  }
  // Forgets the failures and hooks still to come.
  void clear_faults() {
    fail_by_number_.clear();
    fail_by_op_.clear();
    hooks_.clear();
  }
  std::size_t count(std::string_view op) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c == op || c.starts_with(std::string(op) + " ");
    return n;
  }

  // Direct access for setting up and inspecting; never logged.
  void put(core::WorkflowSnapshot snapshot) {
    auto id = snapshot.instance_id;
    snapshots_.insert_or_assign(std::move(id), std::move(snapshot));
  }
  const core::WorkflowSnapshot& stored(std::string_view instance_id) const {
    return snapshots_.find(instance_id)->second;
  }
  bool has(std::string_view instance_id) const { return snapshots_.contains(instance_id); }
  void request(std::string_view instance_id, core::SignalKind kind,
               std::optional<std::string> reason = std::nullopt,
               std::optional<std::string> by = std::nullopt) {
    requests_[{std::string(instance_id), kind}] = core::SignalRequest{reason, by, clock_.now()};
  }
  bool has_request(std::string_view instance_id, core::SignalKind kind) const {
    return requests_.contains({std::string(instance_id), kind});
  }
  void push_event(std::string_view instance_id, std::string_view name, core::Bytes payload) {
    events_[{std::string(instance_id), std::string(name)}].push_back(std::move(payload));
  }
  std::size_t queued(std::string_view instance_id, std::string_view name) const {
    auto it = events_.find({std::string(instance_id), std::string(name)});
    return it == events_.end() ? 0 : it->second.size();
  }

  // SnapshotStore.
  Result<void> save_snapshot(const core::WorkflowSnapshot& snapshot) override {
    if (auto e = enter("save_snapshot", "")) return std::unexpected(*e);
    saves.push_back(snapshot);
    put(snapshot);
    return {};
  }
  Result<void> save_task_result(std::string_view instance_id, std::string_view task_id,
                                core::Bytes output) override {
    if (auto e = enter("save_task_result", task_id)) return std::unexpected(*e);
    auto it = snapshots_.find(instance_id);
    if (it == snapshots_.end()) return missing(instance_id);
    it->second.mark_task_completed(std::string(task_id), std::move(output), clock_);
    return {};
  }
  Result<core::WorkflowSnapshot> load_snapshot(std::string_view instance_id) override {
    if (auto e = enter("load_snapshot", "")) return std::unexpected(*e);
    auto it = snapshots_.find(instance_id);
    if (it == snapshots_.end()) return missing(instance_id);
    return it->second;
  }

  // SignalStore.
  Result<void> store_signal(std::string_view instance_id, core::SignalKind kind,
                            const core::SignalRequest& request) override {
    if (auto e = enter("store_signal", "")) return std::unexpected(*e);
    requests_[{std::string(instance_id), kind}] = request;
    return {};
  }
  Result<std::optional<core::SignalRequest>> get_signal(std::string_view instance_id,
                                                        core::SignalKind kind) override {
    if (auto e = enter("get_signal", "")) return std::unexpected(*e);
    auto it = requests_.find({std::string(instance_id), kind});
    if (it == requests_.end()) return std::nullopt;
    return it->second;
  }
  Result<void> clear_signal(std::string_view instance_id, core::SignalKind kind) override {
    if (auto e = enter("clear_signal", "")) return std::unexpected(*e);
    requests_.erase({std::string(instance_id), kind});
    return {};
  }
  Result<void> send_event(std::string_view instance_id, std::string_view signal_name,
                          core::Bytes payload) override {
    if (auto e = enter("send_event", signal_name)) return std::unexpected(*e);
    push_event(instance_id, signal_name, std::move(payload));
    return {};
  }
  Result<std::optional<core::Bytes>> consume_event(std::string_view instance_id,
                                                   std::string_view signal_name) override {
    if (auto e = enter("consume_event", signal_name)) return std::unexpected(*e);
    auto it = events_.find({std::string(instance_id), std::string(signal_name)});
    if (it == events_.end() || it->second.empty()) return std::nullopt;
    auto payload = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) events_.erase(it);
    return payload;
  }
  Result<bool> check_and_cancel(std::string_view instance_id,
                                std::optional<std::string_view> interrupted_at_task) override {
    if (auto e = enter("check_and_cancel", interrupted_at_task.value_or("-"))) {
      return std::unexpected(*e);
    }
    return apply(instance_id, core::SignalKind::Cancel,
                 [&](core::WorkflowSnapshot& s, const core::SignalRequest& r) {
                   std::optional<std::string> at;
                   if (interrupted_at_task) at.emplace(*interrupted_at_task);
                   s.mark_cancelled(r.reason, r.requested_by, std::move(at), clock_);
                 });
  }
  Result<bool> check_and_pause(std::string_view instance_id) override {
    if (auto e = enter("check_and_pause", "")) return std::unexpected(*e);
    return apply(instance_id, core::SignalKind::Pause,
                 [&](core::WorkflowSnapshot& s, const core::SignalRequest& r) {
                   s.mark_paused(core::PauseRequest::from_signal(r), clock_);
                 });
  }
  Result<core::WorkflowSnapshot> unpause(std::string_view instance_id) override {
    if (auto e = enter("unpause", "")) return std::unexpected(*e);
    auto it = snapshots_.find(instance_id);
    if (it == snapshots_.end()) return missing(instance_id);
    it->second.mark_unpaused(clock_);
    return it->second;
  }

 private:
  using OpKey = std::pair<std::string, std::size_t>;

  // Logs the call, runs its hook, and answers the injected error, if any.
  std::optional<BackendError> enter(std::string_view op, std::string_view arg) {
    std::string entry(op);
    if (!arg.empty()) {
      entry.push_back(' ');
      entry += arg;
    }
    calls.push_back(entry);
    auto nth = ++op_counts_[std::string(op)];
    if (auto it = hooks_.find({std::string(op), nth}); it != hooks_.end()) it->second();
    if (auto it = fail_by_number_.find(calls.size()); it != fail_by_number_.end()) {
      return it->second;
    }
    if (auto it = fail_by_op_.find({std::string(op), nth}); it != fail_by_op_.end()) {
      return it->second;
    }
    return std::nullopt;
  }

  static std::unexpected<BackendError> missing(std::string_view instance_id) {
    return std::unexpected(BackendError::not_found(std::string(instance_id)));
  }

  template <class Apply>
  Result<bool> apply(std::string_view instance_id, core::SignalKind kind, Apply change) {
    auto request = requests_.find({std::string(instance_id), kind});
    if (request == requests_.end()) return false;
    auto it = snapshots_.find(instance_id);
    if (it == snapshots_.end()) return missing(instance_id);
    if (!it->second.state.is<core::WorkflowSnapshotState::InProgress>()) return false;
    change(it->second, request->second);
    requests_.erase(request);
    return true;
  }

  const core::Clock& clock_;
  std::map<std::string, core::WorkflowSnapshot, std::less<>> snapshots_;
  std::map<std::pair<std::string, core::SignalKind>, core::SignalRequest> requests_;
  std::map<std::pair<std::string, std::string>, std::deque<core::Bytes>> events_;
  std::map<std::size_t, BackendError> fail_by_number_;
  std::map<OpKey, BackendError> fail_by_op_;
  std::map<OpKey, std::function<void()>> hooks_;
  std::map<std::string, std::size_t> op_counts_;
};

}  // namespace velmor::runtime::testing
