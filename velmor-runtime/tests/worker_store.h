#pragma once
// WorkerStore: the store of the worker and hold tests. It hands every
// operation to an InMemoryBackend and, on the way, logs the call
// ("claim_task t1", "save_held", ...), can fail the n-th call of an
// operation, and can run a hook just before one (to store a request "while a
// task runs", say). Two modes stand in for a store with atomic held saves:
// - held_in_steps: save_held runs the contract's default steps on this store
//   (each claim, save and release logged and failable) instead of the inner
//   store's own save_held;
// - events_in_place: peek_event leaves the event queued and save_held takes
//   it, by its token, only when the save succeeds.
// It also follows the expiry of every claim taken through it.
//
// Thread-safe: all members may be called concurrently (the worker thread and
// the claim keeper's call it at once); hooks run without the log's lock.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "velmor/persistence/in_memory.h"

namespace velmor::runtime::testing {

class WorkerStore final : public persistence::Backend {
 public:
  using BackendError = persistence::BackendError;
  template <class T>
  using Result = persistence::BackendResult<T>;

  explicit WorkerStore(const core::Clock& clock) : inner(clock), clock_(clock) {}

  // Direct access for setting up and inspecting; never logged.
  persistence::InMemoryBackend inner;

  // The modes above; set before the store is used.
  bool held_in_steps = false;
  bool events_in_place = false;

  void fail_op(std::string op, std::size_t nth,
               BackendError error = BackendError::backend("injected")) {
    std::scoped_lock lock(mu_);
    fails_[{std::move(op), nth}] = std::move(error);
  }
  // While away, every call fails (and is logged), as against a store out of
  // reach; the inner store keeps what it held.
  void set_away(bool away) {
    std::scoped_lock lock(mu_);
    away_ = away;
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
  // Blocks until at least n calls of `op` have returned (false after ~10 s).
  bool wait_for_count(std::string_view op, std::size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      auto it = done_.find(std::string(op));
      return it != done_.end() && it->second >= n;
    });
  }
  // Moves `clock` on a millisecond at a time (with a moment of real time in
  // between) until at least n calls of `op` have returned: for a call due a
  // moment after another, which a single move made while the caller computes
  // its time could leave waiting (false after ~10 s).
  bool nudge_until_count(core::ManualClock& clock, std::string_view op, std::size_t n) {
    for (int i = 0; i < 5000 && count(op) < n; ++i) {
      clock.advance(core::Duration::from_millis(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return wait_for_count(op, n);
  }

  // The expiry (unix seconds) of the live claim on (instance, node) taken
  // through this store, as the in-memory store keeps it: nothing when there
  // is none or it never expires. With held_in_steps, also for hand-overs.
  std::optional<std::uint64_t> expiry(std::string_view instance_id, std::string_view node) const {
    std::scoped_lock lock(mu_);
    auto it = expiries_.find({std::string(instance_id), std::string(node)});
    if (it == expiries_.end()) return std::nullopt;
    return it->second;
  }
  // events_in_place: whether an event read by peek_event still waits to be
  // taken, and the tokens that save_held was handed, in order.
  // Each successful renewal: when it was made and the expiry it left, in
  // unix seconds.
  struct Renewal {
    std::string node;
    std::int64_t at;
    std::optional<std::uint64_t> expiry;
  };
  std::vector<Renewal> renewals() const {
    std::scoped_lock lock(mu_);
    return renewals_;
  }
  bool event_waiting(std::string_view instance_id, std::string_view name) const {
    std::scoped_lock lock(mu_);
    return peeked_.contains({std::string(instance_id), std::string(name)});
  }
  std::vector<std::optional<std::uint64_t>> save_held_tokens() const {
    std::scoped_lock lock(mu_);
    return tokens_;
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
  Result<persistence::AppliedRequest> apply_pending_request(
      std::string_view i, std::optional<std::string_view> at) override {
    return enter("apply_pending_request", at.value_or("-"),
                 [&] { return inner.apply_pending_request(i, at); });
  }
  Result<std::optional<persistence::QueuedEvent>> peek_event(std::string_view i,
                                                             std::string_view n) override {
    return enter("peek_event", n, [&]() -> Result<std::optional<persistence::QueuedEvent>> {
      if (!events_in_place) return inner.peek_event(i, n);
      IdPair key{std::string(i), std::string(n)};
      {
        std::scoped_lock lock(mu_);
        if (auto it = peeked_.find(key); it != peeked_.end()) return it->second;
      }
      // Held here, out of the inner queue, until a save takes it.
      auto taken = inner.consume_event(i, n);
      if (!taken) return std::unexpected(std::move(taken.error()));
      if (!*taken) return std::nullopt;
      std::scoped_lock lock(mu_);
      persistence::QueuedEvent event{++last_token_, std::move(**taken)};
      peeked_.emplace(key, event);
      return event;
    });
  }
  Result<persistence::HeldSave> save_held(const core::WorkflowSnapshot& s,
                                          const persistence::RunHold& hold,
                                          std::optional<std::uint64_t> token) override {
    {
      std::scoped_lock lock(mu_);
      tokens_.push_back(token);
    }
    return enter("save_held", "", [&]() -> Result<persistence::HeldSave> {
      std::optional<IdPair> consumed;
      {
        std::scoped_lock lock(mu_);
        if (events_in_place && token) {
          for (const auto& [key, event] : peeked_) {
            if (key.first == s.instance_id && event.token == *token) consumed = key;
          }
          if (!consumed) return std::unexpected(BackendError::backend("event already taken"));
        }
      }
      // An event held here is this double's to take; the inner store never
      // saw its token.
      const std::optional<std::uint64_t> inner_token = events_in_place ? std::nullopt : token;
      auto saved = held_in_steps ? Backend::save_held(s, hold, inner_token)
                                 : inner.save_held(s, hold, inner_token);
      if (saved && consumed && saved->hold != persistence::HoldAfterSave::Lost) {
        std::scoped_lock lock(mu_);
        peeked_.erase(*consumed);
      }
      return saved;
    });
  }
  // The bookkeeping of expiries happens inside the logged call, so that a
  // test waiting for the call sees it done.
  Result<std::optional<core::TaskClaim>> claim_task(std::string_view i, std::string_view t,
                                                    std::string_view w,
                                                    std::optional<core::Duration> ttl) override {
    return enter("claim_task", t, [&] {
      auto claimed = inner.claim_task(i, t, w, ttl);
      if (claimed && *claimed) {
        std::scoped_lock lock(mu_);
        expiries_.insert_or_assign({std::string(i), std::string(t)}, (*claimed)->expires_at);
      }
      return claimed;
    });
  }
  Result<void> release_task_claim(std::string_view i, std::string_view t,
                                  std::string_view w) override {
    return enter("release_task_claim", t, [&] {
      auto released = inner.release_task_claim(i, t, w);
      if (released) {
        std::scoped_lock lock(mu_);
        expiries_.erase({std::string(i), std::string(t)});
      }
      return released;
    });
  }
  Result<void> extend_task_claim(std::string_view i, std::string_view t, std::string_view w,
                                 core::Duration d) override {
    return enter("extend_task_claim", t, [&] { return inner.extend_task_claim(i, t, w, d); });
  }
  Result<bool> renew_claim(const persistence::HeldClaim& c,
                           std::optional<core::Duration> ttl) override {
    const auto at = clock_.now().unix_seconds();  // before a waiting test moves the clock on
    return enter("renew_claim", c.node, [&] {
      auto renewed = inner.renew_claim(c, ttl);
      if (renewed && *renewed) {
        std::scoped_lock lock(mu_);
        auto expiry = ttl ? std::optional<std::uint64_t>(at + ttl->secs) : std::nullopt;
        expiries_.insert_or_assign({std::string(c.instance_id), std::string(c.node)}, expiry);
        // A save's own check (renewing by nothing, with held_in_steps) is
        // no renewal.
        if (ttl != core::Duration{}) renewals_.push_back({std::string(c.node), at, expiry});
      }
      return renewed;
    });
  }
  // The batch a keeper sends: logged once ("renew_claims"), then each claim
  // as renew_claim (the contract's default), with the time left until the
  // batch's deadline kept.
  Result<std::vector<persistence::RenewalOutcome>> renew_claims(
      std::span<const persistence::ClaimRenewal> renewals,
      std::chrono::steady_clock::time_point deadline) override {
    keep_time_left("renew_claims", deadline);
    return enter("renew_claims", "",
                 [&] { return persistence::Backend::renew_claims(renewals, deadline); });
  }
  // For each call of `op` that has a deadline (renew_claims,
  // release_claims), the time it had left when it was made.
  std::vector<std::chrono::steady_clock::duration> time_left(std::string_view op) const {
    std::scoped_lock lock(mu_);
    auto it = time_left_.find(std::string(op));
    return it == time_left_.end() ? TimeLeft{} : it->second;
  }
  std::vector<std::chrono::steady_clock::duration> renewal_time_left() const {
    return time_left("renew_claims");
  }
  Result<bool> release_claim(const persistence::HeldClaim& c) override {
    return enter("release_claim", c.node, [&] {
      auto released = inner.release_claim(c);
      if (released && *released) {
        std::scoped_lock lock(mu_);
        expiries_.erase({std::string(c.instance_id), std::string(c.node)});
      }
      return released;
    });
  }
  // The batch a keeper sends for late releases: logged once
  // ("release_claims"), then each claim as release_claim, with the time left
  // until the batch's deadline kept.
  Result<void> release_claims(std::span<const persistence::HeldClaim> claims,
                              std::chrono::steady_clock::time_point deadline) override {
    keep_time_left("release_claims", deadline);
    return enter("release_claims", "",
                 [&] { return persistence::Backend::release_claims(claims, deadline); });
  }
  Result<bool> save_branch_result(const persistence::HeldClaim& c, std::string_view t,
                                  core::Bytes o) override {
    return enter("save_branch_result", t, [&] { return inner.save_branch_result(c, t, o); });
  }
  Result<std::optional<core::TaskClaim>> live_claim(std::string_view i,
                                                    std::string_view n) override {
    return enter("live_claim", n, [&] { return inner.live_claim(i, n); });
  }
  Result<std::optional<core::TaskClaim>> take_over_claim(
      const core::TaskClaim& gone, std::string_view w, std::optional<core::Duration> ttl) override {
    return enter("take_over_claim", gone.task_id, [&] {
      auto taken = inner.take_over_claim(gone, w, ttl);
      if (taken && *taken) {
        std::scoped_lock lock(mu_);
        expiries_.insert_or_assign({gone.instance_id, gone.task_id}, (*taken)->expires_at);
      }
      return taken;
    });
  }
  Result<std::vector<core::AvailableTask>> find_available_tasks(
      std::string_view w, std::size_t limit, std::span<const std::string> hashes) override {
    return enter("find_available_tasks", "",
                 [&] { return inner.find_available_tasks(w, limit, hashes); });
  }

 private:
  using OpKey = std::pair<std::string, std::size_t>;
  using IdPair = std::pair<std::string, std::string>;
  using TimeLeft = std::vector<std::chrono::steady_clock::duration>;

  void keep_time_left(std::string op, std::chrono::steady_clock::time_point deadline) {
    std::scoped_lock lock(mu_);
    time_left_[std::move(op)].push_back(deadline - std::chrono::steady_clock::now());
  }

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
      if (away_) failure = BackendError::backend("connection refused");
    }
    cv_.notify_all();
    // Counted as returned however it ends: hooks may throw.
    struct Finished {
      WorkerStore& store;
      std::string op;
      ~Finished() {
        {
          std::scoped_lock lock(store.mu_);
          ++store.done_[op];
        }
        store.cv_.notify_all();
      }
    } finished{*this, std::string(op)};
    if (hook) hook();
    if (failure) return std::unexpected(*failure);
    return call();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_.
  std::vector<std::string> calls_;
  std::map<std::string, std::size_t> counts_;
  std::map<std::string, std::size_t> done_;
  std::map<OpKey, BackendError> fails_;
  std::map<OpKey, std::function<void()>> hooks_;
  std::map<IdPair, std::optional<std::uint64_t>> expiries_;
  std::map<IdPair, persistence::QueuedEvent> peeked_;
  std::uint64_t last_token_ = 0;
  std::vector<std::optional<std::uint64_t>> tokens_;
  std::vector<Renewal> renewals_;
  std::map<std::string, TimeLeft> time_left_;
  bool away_ = false;
  const core::Clock& clock_;
};

// Waits (up to ~10 s) until no more than `holders` owners hold `store`;
// true once that is so.
template <class Store>
bool wait_until_held_by(const std::shared_ptr<Store>& store, long holders) {
  for (int i = 0; i < 10'000 && store.use_count() > holders; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return store.use_count() <= holders;
}

// Made in a fixture right after its store, and so gone after the claim
// keepers (and workers) made later and before the store and the clock: waits
// as the fixture ends until those have let go of the store. A keeper that
// closes while its thread is inside a store call leaves the thread to finish
// the call by itself, holding the store, which reads the test's clock.
class KeeperThreadsEnded {
 public:
  explicit KeeperThreadsEnded(const std::shared_ptr<WorkerStore>& store)
      : store_(store), holders_(store.use_count()) {}
  ~KeeperThreadsEnded() {
    EXPECT_TRUE(wait_until_held_by(store_, holders_)) << "a thread still holds the store";
  }
  KeeperThreadsEnded(const KeeperThreadsEnded&) = delete;
  KeeperThreadsEnded& operator=(const KeeperThreadsEnded&) = delete;

 private:
  const std::shared_ptr<WorkerStore>& store_;
  const long holders_;
};

}  // namespace velmor::runtime::testing
