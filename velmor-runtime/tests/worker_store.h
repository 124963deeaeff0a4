#pragma once
// WorkerStore: the worker tests' store. It hands every operation to an
// InMemoryBackend and, on the way, logs the call ("claim_task t1",
// "save_snapshot", ...), can fail the n-th call of an operation, and can run
// a hook just before one (to store a request "while a task runs", say).
//
// Thread-safe: all members may be called concurrently (the worker thread and
// its heartbeat call it at once); hooks run without the log's lock.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/persistence/in_memory.h"

namespace velmor::runtime::testing {

class WorkerStore final : public persistence::Backend {
 public:
  using BackendError = persistence::BackendError;
  template <class T>
  using Result = persistence::BackendResult<T>;

  explicit WorkerStore(const core::Clock& clock) : inner(clock) {}

  // Direct access for setting up and inspecting; never logged.
  persistence::InMemoryBackend inner;

  void fail_op(std::string op, std::size_t nth,
               BackendError error = BackendError::backend("injected")) {
    std::scoped_lock lock(mu_);
    fails_[{std::move(op), nth}] = std::move(error);
  }
  void before_op(std::string op, std::size_t nth, std::function<void()> hook) {
    std::scoped_lock lock(mu_);
    hooks_[{std::move(op), nth}] = std::move(hook);
  }
  std::vector<std::string> calls() const {
    std::scoped_lock lock(mu_);
    return calls_;
  }
  std::size_t count(std::string_view op) const {
    std::scoped_lock lock(mu_);
    auto it = counts_.find(std::string(op));
    return it == counts_.end() ? 0 : it->second;
  }
  // Blocks until `op` was called at least n times (false after ~10 s).
  bool wait_for_count(std::string_view op, std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      auto it = counts_.find(std::string(op));
      return it != counts_.end() && it->second >= n;
    });
  }
  // The calls logged after the first call of `op` (inclusive).
  std::vector<std::string> calls_from(std::string_view op) const {
    auto all = calls();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == op || all[i].starts_with(std::string(op) + " ")) {
        return {all.begin() + static_cast<std::ptrdiff_t>(i), all.end()};
      }
    }
    return {};
  }

  Result<void> save_snapshot(const core::WorkflowSnapshot& s) override {
    return enter("save_snapshot", "", [&] { return inner.save_snapshot(s); });
  }
  Result<void> save_task_result(std::string_view i, std::string_view t, core::Bytes o) override {
    return enter("save_task_result", t, [&] { return inner.save_task_result(i, t, o); });
  }
  Result<core::WorkflowSnapshot> load_snapshot(std::string_view i) override {
    return enter("load_snapshot", "", [&] { return inner.load_snapshot(i); });
  }
  Result<void> store_signal(std::string_view i, core::SignalKind k,
                            const core::SignalRequest& r) override {
    return enter("store_signal", "", [&] { return inner.store_signal(i, k, r); });
  }
  Result<std::optional<core::SignalRequest>> get_signal(std::string_view i,
                                                        core::SignalKind k) override {
    return enter("get_signal", "", [&] { return inner.get_signal(i, k); });
  }
  Result<void> clear_signal(std::string_view i, core::SignalKind k) override {
    return enter("clear_signal", "", [&] { return inner.clear_signal(i, k); });
  }
  Result<void> send_event(std::string_view i, std::string_view n, core::Bytes p) override {
    return enter("send_event", n, [&] { return inner.send_event(i, n, p); });
  }
  Result<std::optional<core::Bytes>> consume_event(std::string_view i,
                                                   std::string_view n) override {
    return enter("consume_event", n, [&] { return inner.consume_event(i, n); });
  }
  Result<bool> check_and_cancel(std::string_view i, std::optional<std::string_view> at) override {
    return enter("check_and_cancel", at.value_or("-"),
                 [&] { return inner.check_and_cancel(i, at); });
  }
  Result<bool> check_and_pause(std::string_view i) override {
    return enter("check_and_pause", "", [&] { return inner.check_and_pause(i); });
  }
  Result<core::WorkflowSnapshot> unpause(std::string_view i) override {
    return enter("unpause", "", [&] { return inner.unpause(i); });
  }
  Result<std::optional<core::TaskClaim>> claim_task(std::string_view i, std::string_view t,
                                                    std::string_view w,
                                                    std::optional<core::Duration> ttl) override {
    return enter("claim_task", t, [&] { return inner.claim_task(i, t, w, ttl); });
  }
  Result<void> release_task_claim(std::string_view i, std::string_view t,
                                  std::string_view w) override {
    return enter("release_task_claim", t, [&] { return inner.release_task_claim(i, t, w); });
  }
  Result<void> extend_task_claim(std::string_view i, std::string_view t, std::string_view w,
                                 core::Duration d) override {
    return enter("extend_task_claim", t, [&] { return inner.extend_task_claim(i, t, w, d); });
  }
  Result<std::vector<core::AvailableTask>> find_available_tasks(
      std::string_view w, std::size_t limit, std::span<const std::string> hashes) override {
    return enter("find_available_tasks", "",
                 [&] { return inner.find_available_tasks(w, limit, hashes); });
  }

 private:
  using OpKey = std::pair<std::string, std::size_t>;

  template <class Call>
  auto enter(std::string_view op, std::string_view arg, Call call) -> decltype(call()) {
    std::function<void()> hook;
    std::optional<BackendError> failure;
    {
      std::scoped_lock lock(mu_);
      std::string entry(op);
      if (!arg.empty()) entry += " " + std::string(arg);
      calls_.push_back(std::move(entry));
      auto nth = ++counts_[std::string(op)];
      if (auto it = hooks_.find({std::string(op), nth}); it != hooks_.end()) hook = it->second;
      if (auto it = fails_.find({std::string(op), nth}); it != fails_.end()) failure = it->second;
    }
    cv_.notify_all();
    if (hook) hook();
    if (failure) return std::unexpected(*failure);
    return call();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_.
  std::vector<std::string> calls_;
  std::map<std::string, std::size_t> counts_;
  std::map<OpKey, BackendError> fails_;
  std::map<OpKey, std::function<void()>> hooks_;
};

}  // namespace velmor::runtime::testing
