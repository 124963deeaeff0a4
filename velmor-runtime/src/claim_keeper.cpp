#include "velmor/runtime/claim_keeper.h"

#include <cxxabi.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "timing.h"

namespace velmor::runtime {
namespace {

using timing::SteadyTime;

// How soon a failed release is tried again when its claim had no schedule
// (a claim that never expires is not renewed, so it has none).
constexpr core::Duration kLongestReleaseRetry = core::Duration::from_secs(1);
// How long a try of such a release may grow to while the store leaves tries
// unanswered: as long as a pool waits for an answer before it counts its
// session as gone.
constexpr core::Duration kLongestUnscheduledReleaseTry = core::Duration::from_secs(10);

// One lifetime after `t`: by then a claim whose expiry the store set (to its
// own now plus `ttl`) no later than `t` has surely lapsed. Never, without one.
SteadyTime lapse_after(SteadyTime t, const std::optional<core::Duration>& ttl) {
  return ttl ? timing::after(t, timing::span(*ttl)) : SteadyTime::max();
}

// Twice `d`, but no more than `cap`.
std::chrono::nanoseconds doubled(std::chrono::nanoseconds d, std::chrono::nanoseconds cap) {
  return d >= cap / 2 ? cap : d * 2;
}

}  // namespace

struct ClaimKeeper::State : std::enable_shared_from_this<State> {
  State(std::shared_ptr<persistence::Backend> store, const core::Clock& clock,
        core::Duration recheck)
      : store(std::move(store)), clock(clock), recheck(recheck) {}

  // A claim as the keeper's own copy: the holder's strings may change or go
  // while a call for it is under way.
  struct Copied {
    std::string instance_id;
    std::string node;
    std::string worker_id;
    std::uint64_t token = 0;

    void take(const persistence::HeldClaim& claim) {
      instance_id = std::string(claim.instance_id);
      node = std::string(claim.node);
      worker_id = std::string(claim.worker_id);
      token = claim.token;
    }
    persistence::HeldClaim held() const { return {instance_id, node, worker_id, token}; }
  };

  // One kept claim.
  struct Entry : Copied {
    Schedule schedule;
    SteadyTime due;
    // By when the claim has surely lapsed, if nothing renews it again: one
    // lifetime after it was kept or moved (it was taken before that), after
    // the answer to its last renewal that went through, or after the
    // holder's last save that may have given it a fresh expiry (refreshed).
    SteadyTime lapses_by = SteadyTime::max();
    // Moves on with each move(): the answer to a renewal sent for an earlier
    // claim of the holder says nothing about this one.
    std::uint64_t generation = 0;
    bool lost = false;
    // Left to a task that still runs (release_when): renewed on after the
    // keeper closed.
    bool awaits_task = false;
  };

  // How a release the store could not take is tried again: every `retry`,
  // each try given up to `longest` while the store leaves tries unanswered.
  struct Tries {
    core::Duration retry;
    core::Duration longest;
  };
  // A kept claim's: its retry period, each try up to its renewal period.
  static Tries tries_of(const Schedule& schedule) { return {schedule.retry, schedule.period}; }
  // A claim without a schedule (one that never expires is not renewed): the
  // recheck time up to a second, each try up to kLongestUnscheduledReleaseTry.
  Tries unscheduled_tries() const {
    return {std::min(recheck, kLongestReleaseRetry), kLongestUnscheduledReleaseTry};
  }

  // One claim whose release the store could not take when its holder let it
  // go: tried again when due, and not renewed meanwhile, until its claim has
  // surely lapsed (then there is nothing left to give back).
  struct Release : Copied {
    Tries tries;
    SteadyTime due;
    SteadyTime lapses_by = SteadyTime::max();
  };

  // One claim of a renewal call, copied out of the map.
  struct Sent {
    Key key;
    std::uint64_t generation;
    Entry entry;
  };

  // The keeper's state in a process forked from this one: the same store
  // and clock, and none of this process's claims or its thread.
  std::shared_ptr<State> for_forked_process() const {
    return std::make_shared<State>(store, clock, recheck);
  }

  const std::shared_ptr<persistence::Backend> store;
  const core::Clock& clock;
  const core::Duration recheck;
  // The process whose claims these are.
  const core::process::Origin origin;

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::unordered_map<Key, Entry> entries;
  std::unordered_map<Key, Release> releases;
  Key next_key = 0;
  // Bumped to wake the thread: a claim due earlier than it sleeps to, or
  // the keeper closing.
  std::uint64_t wakes = 0;
  // While the thread sleeps towards a renewal, the time it wakes at; the
  // earliest time otherwise (it looks at the map before it sleeps again).
  SteadyTime sleeping_until = SteadyTime::min();
  bool closing = false;
  // The calls in a row (renewals and releases alike, which share the
  // store's path) that the store left unanswered until their deadlines.
  unsigned unanswered = 0;
  // Whether a thread works the maps: it looks at them again before it
  // sleeps, so no other is started meanwhile.
  bool running = false;
  // The number of that thread. One whose number this is no more (the idle
  // thread that the closing keeper let go of and joins) ends at its next
  // look, whatever came meanwhile: that is left to a thread of its own.
  std::uint64_t runner = 0;
  // The thread is in a store call, without the lock.
  bool in_call = false;
  // The thread's handle while the keeper is open; the keeper then joins or
  // detaches it. One started after it closed is detached at once.
  std::thread thread;

  // A fresh schedule for a claim taken just before: its first renewal a
  // period from now. Requires: mu held.
  void schedule_locked(Entry& entry) {
    const SteadyTime now = clock.steady_now();
    entry.due = timing::after(now, timing::span(entry.schedule.period));
    entry.lapses_by = lapse_after(now, entry.schedule.ttl);
    if (entry.due < sleeping_until) wake_locked();
  }
  // Requires: mu held.
  void forget_locked(Key key) {
    entries.erase(key);
    // A keeper that closed while this claim waited for its task lets its
    // thread end now.
    if (closing && entries.empty()) wake_locked();
  }
  // Requires: mu held.
  void wake_locked() {
    ++wakes;
    cv.notify_all();
  }
  // Requires: mu held.
  void start_thread_locked() {
    if (running) return;
    const std::uint64_t mine = runner + 1;
    std::thread started =
        core::process::start_quiet_thread([self = shared_from_this(), mine] { self->run(mine); });
    runner = mine;
    running = true;
    // Nobody is left to join it: it ends by itself once nothing is left.
    if (closing) {
      started.detach();
      return;
    }
    thread = std::move(started);
  }

  // Releases `claim` now, or has the thread try again as `tries` says (see
  // budget_locked) until the store takes it or `lapses_by` has passed. Also
  // once the keeper has closed: the thread then goes on by itself.
  void release(const persistence::HeldClaim& claim, Tries tries, SteadyTime lapses_by);

  // How long the next call to the store may take, for calls whose shortest
  // retry period is `retry` and whose claims are renewed every `longest` at
  // the shortest: the retry period, doubled for each call in a row that the
  // store left unanswered, up to `longest`. Requires: mu held.
  std::chrono::nanoseconds budget_locked(core::Duration retry, core::Duration longest) const;
  // Takes in how a call given `budget` of at most `longest` went: an answer
  // brings the tries back to their retry period; a call that ran out of
  // time (not one refused at once: the store out of reach, which would not
  // have answered given longer) gives the next one twice as long. Requires:
  // mu held.
  void answered_locked(bool answered, bool ran_out, std::chrono::nanoseconds budget,
                       core::Duration longest);

  // The thread's loop; `mine` is its number.
  void run(std::uint64_t mine);
  // The claims due now (or within their retry period: renewing them a little
  // early saves a call of their own). Requires: mu held.
  std::vector<Sent> due_claims_locked(SteadyTime now) const;
  // One renewal call for `sent`; applies its answers under the lock.
  void renew(std::unique_lock<std::mutex>& lock, std::vector<Sent> sent);
  // One call for the releases due now (or within their retry period); those
  // that went through are forgotten, and so are those whose claims have
  // lapsed, untried. Requires: mu held by `lock`.
  void release_due(std::unique_lock<std::mutex>& lock, SteadyTime now);
};

std::chrono::nanoseconds ClaimKeeper::State::budget_locked(core::Duration retry,
                                                           core::Duration longest) const {
  // A try that gets no answer within its retry period is given up, and the
  // next one (on a fresh connection, for a store that has them) comes at
  // once. But a store that left a try unanswered may be slow rather than
  // gone, and a fresh session answers its first call far slower than later
  // ones (TLS and a password on a distant or busy server, a server that a
  // whole fleet reconnects to at once): tries all as short as the first
  // would each drop their session before its answer came, and the claims
  // would lapse, or stay held, while the store could have taken the call.
  auto budget = timing::span(retry);
  const auto cap = std::max(budget, timing::span(longest));
  for (unsigned i = 0; i < unanswered && budget < cap; ++i) budget = doubled(budget, cap);
  return budget;
}

void ClaimKeeper::State::answered_locked(bool answered, bool ran_out,
                                         std::chrono::nanoseconds budget, core::Duration longest) {
  if (answered) {
    unanswered = 0;
  } else if (ran_out && budget < timing::span(longest)) {
    ++unanswered;
  }
}

void ClaimKeeper::State::release(const persistence::HeldClaim& claim, Tries tries,
                                 SteadyTime lapses_by) {
  if (store->release_claim(claim)) return;
  std::scoped_lock lock(mu);
  const SteadyTime now = clock.steady_now();
  if (now >= lapses_by) return;
  Release& waiting = releases[++next_key];
  waiting.take(claim);
  waiting.tries = tries;
  waiting.due = timing::after(now, timing::span(tries.retry));
  waiting.lapses_by = lapses_by;
  if (waiting.due < sleeping_until) wake_locked();
  start_thread_locked();
}

void ClaimKeeper::State::run(std::uint64_t mine) {
  std::unique_lock lock(mu);
  // The time the thread last planned to wake at.
  SteadyTime planned = SteadyTime::max();
  for (;;) {
    if (runner != mine) return;
    if (closing && entries.empty() && releases.empty()) {
      running = false;
      return;
    }
    SteadyTime due = SteadyTime::max();
    for (const auto& [key, entry] : entries) {
      if (!entry.lost) due = std::min(due, entry.due);
    }
    for (const auto& [key, waiting] : releases) due = std::min(due, waiting.due);
    // Nothing to renew now (the claims it planned for were let go): it looks
    // again at the time it planned, while that is ahead. Claims kept
    // meanwhile fall due later than that and need not wake it: holds of a
    // few steps come and go without a context switch of their own.
    if (due == SteadyTime::max() && planned != SteadyTime::max() && planned > clock.steady_now()) {
      due = planned;
    }
    planned = due;
    sleeping_until = due;
    const std::uint64_t seen = wakes;
    const auto woken = [&] { return wakes != seen; };
    bool was_woken = false;
    if (due == SteadyTime::max()) {
      // Nothing to renew: sleep until a claim is kept or the keeper closes.
      cv.wait(lock, woken);
      was_woken = true;
    } else {
      was_woken = timing::wait_until(lock, cv, clock, due, recheck, woken);
    }
    sleeping_until = SteadyTime::min();
    if (was_woken) continue;
    auto sent = due_claims_locked(clock.steady_now());
    if (!sent.empty()) renew(lock, std::move(sent));
    if (!releases.empty()) release_due(lock, clock.steady_now());
  }
}

void ClaimKeeper::State::release_due(std::unique_lock<std::mutex>& lock, SteadyTime now) {
  std::vector<std::pair<Key, Release>> sent;
  for (auto it = releases.begin(); it != releases.end();) {
    const Release& waiting = it->second;
    if (now >= waiting.lapses_by) {
      // Lapsed: the store would find nothing of the holder's to delete.
      it = releases.erase(it);
      continue;
    }
    if (waiting.due <= timing::after(now, timing::span(waiting.tries.retry))) {
      sent.emplace_back(it->first, waiting);
    }
    ++it;
  }
  if (sent.empty()) return;
  core::Duration wait = sent.front().second.tries.retry;
  core::Duration longest = sent.front().second.tries.longest;
  for (const auto& [key, waiting] : sent) {
    wait = std::min(wait, waiting.tries.retry);
    longest = std::min(longest, waiting.tries.longest);
  }
  const auto budget = budget_locked(wait, longest);
  const SteadyTime sent_at = clock.steady_now();
  in_call = true;
  lock.unlock();

  std::vector<persistence::HeldClaim> claims;
  claims.reserve(sent.size());
  for (const auto& [key, waiting] : sent) claims.push_back(waiting.held());
  const auto deadline = std::chrono::steady_clock::now() + budget;
  // As for renewals: an exception leaving this thread would end the process.
  bool released = false;
  try {
    released = store->release_claims(claims, deadline).has_value();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  const bool ran_out = !released && std::chrono::steady_clock::now() >= deadline;

  lock.lock();
  in_call = false;
  answered_locked(released, ran_out, budget, longest);
  for (const auto& [key, waiting] : sent) {
    auto it = releases.find(key);
    if (it == releases.end()) continue;  // released meanwhile by release_waiting
    if (released) {
      releases.erase(it);
    } else {
      it->second.due = timing::after(sent_at, timing::span(it->second.tries.retry));
    }
  }
}

std::vector<ClaimKeeper::State::Sent> ClaimKeeper::State::due_claims_locked(SteadyTime now) const {
  std::vector<Sent> sent;
  for (const auto& [key, entry] : entries) {
    if (entry.lost) continue;
    if (entry.due <= timing::after(now, timing::span(entry.schedule.retry))) {
      sent.push_back({key, entry.generation, entry});
    }
  }
  return sent;
}

void ClaimKeeper::State::renew(std::unique_lock<std::mutex>& lock, std::vector<Sent> sent) {
  core::Duration wait = sent.front().entry.schedule.retry;
  core::Duration period = sent.front().entry.schedule.period;
  for (const Sent& s : sent) {
    wait = std::min(wait, s.entry.schedule.retry);
    period = std::min(period, s.entry.schedule.period);
  }
  const auto budget = budget_locked(wait, period);
  // The clock is read under the lock only, while the thread has claims or
  // releases to look after: one that the keeper left in this call with
  // nothing more to do ends without reading it again.
  const SteadyTime sent_at = clock.steady_now();
  in_call = true;
  lock.unlock();

  std::vector<persistence::ClaimRenewal> renewals;
  renewals.reserve(sent.size());
  for (const Sent& s : sent) {
    const Entry& e = s.entry;
    renewals.push_back({{e.instance_id, e.node, e.worker_id, e.token}, e.schedule.ttl});
  }
  const auto deadline = std::chrono::steady_clock::now() + budget;
  // An exception leaving this thread would end the whole process: a renewal
  // that throws counts as one that failed.
  std::optional<std::vector<persistence::RenewalOutcome>> renewed;
  try {
    if (auto answer = store->renew_claims(renewals, deadline); answer) {
      if (answer->size() == sent.size()) renewed = std::move(*answer);
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  const bool ran_out = !renewed && std::chrono::steady_clock::now() >= deadline;

  lock.lock();
  in_call = false;
  answered_locked(renewed.has_value(), ran_out, budget, period);
  // When the answer came, read once there is a renewal to take in.
  std::optional<SteadyTime> answered_at;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto it = entries.find(sent[i].key);
    if (it == entries.end() || it->second.generation != sent[i].generation) continue;
    Entry& entry = it->second;
    const auto result = renewed ? (*renewed)[i] : persistence::RenewalOutcome::Busy;
    switch (result) {
      case persistence::RenewalOutcome::Renewed:
        // The store set the expiry one lifetime after it received the call,
        // which was no earlier than `sent_at`.
        entry.due = timing::after(sent_at, timing::span(entry.schedule.period));
        // ... and no later than the answer came.
        if (!answered_at) answered_at = clock.steady_now();
        entry.lapses_by = std::max(entry.lapses_by, lapse_after(*answered_at, entry.schedule.ttl));
        break;
      case persistence::RenewalOutcome::Busy:
        // The call failed, or the claim's row was busy: again one retry
        // period after this try began (at once after one that took longer
        // than that, as a call that waited for a silent server).
        entry.due = timing::after(sent_at, timing::span(entry.schedule.retry));
        break;
      case persistence::RenewalOutcome::NotHeld:
        // Gone, or taken by another: nothing left to renew until a move.
        entry.lost = true;
        break;
    }
  }
}

ClaimKeeper::ClaimKeeper(std::shared_ptr<persistence::Backend> store, const core::Clock& clock,
                         core::Duration recheck)
    : state_(std::make_shared<State>(std::move(store), clock, recheck)) {}

ClaimKeeper::~ClaimKeeper() {
  // In a process forked from the keeper's, there is nothing to stop: the
  // parent's claims are not this process's to renew or release, nor its
  // thread to wait for (state_ keeps them, untouched).
  if (!state_.is_this_process()) return;
  State& s = *state();
  std::unique_lock lock(s.mu);
  s.closing = true;
  // Holders that outlive the keeper have nothing renewed any more; a claim
  // left to a running task keeps its renewals, and a release the store could
  // not take is still made once it answers: the thread goes on by itself
  // until nothing is left (it holds the state, and through it the store).
  std::erase_if(s.entries, [](const auto& kept) { return !kept.second.awaits_task; });
  s.wake_locked();
  if (!s.thread.joinable()) return;
  // A program's exit, or a worker's join, must not wait for a store that
  // does not answer: a thread inside a call, or with work left, is left to
  // end by itself.
  if (s.in_call || !s.entries.empty() || !s.releases.empty()) {
    s.thread.detach();
    return;
  }
  // Idle, with nothing left: it ends as soon as it wakes. It is let go of
  // first, so that a release queued from now on (a task's end) is made by a
  // thread of its own rather than by one this waits for.
  ++s.runner;
  s.running = false;
  std::thread thread = std::move(s.thread);
  lock.unlock();
  thread.join();
}

const std::shared_ptr<ClaimKeeper::State>& ClaimKeeper::state() const {
  return state_.get([](const State& inherited) { return inherited.for_forked_process(); });
}

persistence::Backend& ClaimKeeper::store() const {
  return *state()->store;
}

core::Duration ClaimKeeper::recheck() const {
  return state()->recheck;
}

ClaimKeeper::Key ClaimKeeper::keep(const persistence::HeldClaim& claim, const Schedule& schedule) {
  State& s = *state();
  std::scoped_lock lock(s.mu);
  s.start_thread_locked();
  const Key key = ++s.next_key;
  State::Entry& entry = s.entries[key];
  entry.take(claim);
  entry.schedule = schedule;
  s.schedule_locked(entry);
  return key;
}

void ClaimKeeper::move(Key key, const persistence::HeldClaim& claim) {
  State& s = *state();
  std::scoped_lock lock(s.mu);
  auto it = s.entries.find(key);
  if (it == s.entries.end()) return;
  State::Entry& entry = it->second;
  entry.take(claim);
  ++entry.generation;
  entry.lost = false;
  s.schedule_locked(entry);
}

void ClaimKeeper::stop(Key key) {
  State& s = *state();
  std::scoped_lock lock(s.mu);
  s.forget_locked(key);
}

void ClaimKeeper::refreshed(Key key) {
  State& s = *state();
  std::scoped_lock lock(s.mu);
  auto it = s.entries.find(key);
  if (it == s.entries.end()) return;
  State::Entry& entry = it->second;
  entry.lapses_by =
      std::max(entry.lapses_by, lapse_after(s.clock.steady_now(), entry.schedule.ttl));
}

void ClaimKeeper::release(std::optional<Key> key, const persistence::HeldClaim& claim) {
  State& s = *state();
  State::Tries tries = s.unscheduled_tries();
  // A claim the keeper does not know the lifetime of is given back while
  // the process lives.
  SteadyTime lapses_by = SteadyTime::max();
  if (key) {
    std::scoped_lock lock(s.mu);
    if (auto it = s.entries.find(*key); it != s.entries.end()) {
      tries = State::tries_of(it->second.schedule);
      lapses_by = it->second.lapses_by;
    }
    s.forget_locked(*key);
  }
  s.release(claim, tries, lapses_by);
}

void ClaimKeeper::release_waiting(std::string_view instance_id) {
  State& s = *state();
  std::vector<std::pair<Key, State::Release>> mine;
  {
    std::scoped_lock lock(s.mu);
    for (const auto& [key, waiting] : s.releases) {
      if (waiting.instance_id == instance_id) mine.emplace_back(key, waiting);
    }
  }
  for (const auto& [key, waiting] : mine) {
    if (!s.store->release_claim(waiting.held())) continue;
    std::scoped_lock lock(s.mu);
    s.releases.erase(key);
  }
}

void ClaimKeeper::release_when(std::optional<Key> key, const persistence::HeldClaim& claim,
                               const std::shared_ptr<TaskEnd>& end) {
  const std::shared_ptr<State>& s = state();
  State::Tries tries = s->unscheduled_tries();
  if (key) {
    std::scoped_lock lock(s->mu);
    if (auto it = s->entries.find(*key); it != s->entries.end()) {
      it->second.awaits_task = true;
      tries = State::tries_of(it->second.schedule);
    }
  }
  State::Copied released;
  released.take(claim);
  // Not under the lock: the task may have ended already, and then this runs
  // here and now.
  end->on_end([state = s, key, tries, released = std::move(released)] {
    // A child forked from within the task (on its helper thread) ends its
    // copy of the task too: the claim is its parent's, to release once the
    // parent's task has ended.
    if (!state->origin.is_this_process()) return;
    // Renewed until now: the claim's lifetime runs from its last renewal.
    SteadyTime lapses_by = SteadyTime::max();
    if (key) {
      std::scoped_lock lock(state->mu);
      if (auto it = state->entries.find(*key); it != state->entries.end()) {
        lapses_by = it->second.lapses_by;
      }
      state->forget_locked(*key);
    }
    state->release(released.held(), tries, lapses_by);
  });
}

}  // namespace velmor::runtime
