#include "heartbeat.h"

#include <cxxabi.h>

namespace velmor::runtime {

Heartbeat::Heartbeat(std::function<Renewal()> renew, core::Duration period, core::Duration retry,
                     const core::Clock& clock, core::Duration recheck)
    : renew_(std::move(renew)),
      period_(timing::span(period)),
      retry_(timing::span(retry)),
      clock_(clock),
      recheck_(recheck),
      // The schedule starts now, not whenever the thread gets going.
      start_(clock_.steady_now()) {
  if (period_ > std::chrono::nanoseconds::zero()) thread_ = std::thread([this] { run(); });
}

Heartbeat::~Heartbeat() {
  stop();
}

void Heartbeat::stop() {
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Heartbeat::restart() {
  // The thread is not woken: a restart only moves the schedule later, and
  // the thread looks for one whenever its wait wakes (at least every
  // `recheck`), before it renews. Waking it at every hand-over (every step of
  // a walk) would cost two context switches a step.
  std::scoped_lock lock(mu_);
  start_ = clock_.steady_now();
  ++restarts_;
}

void Heartbeat::run() {
  std::unique_lock lock(mu_);
  std::uint64_t seen = restarts_;
  timing::SteadyTime due = timing::after(start_, period_);
  for (;;) {
    if (timing::wait_until(lock, cv_, clock_, due, recheck_,
                           [&] { return stopping_ || restarts_ != seen; })) {
      if (stopping_) return;
      // The next renewal is one period after the restart.
      seen = restarts_;
      due = timing::after(start_, period_);
      continue;
    }
    lock.unlock();
    const timing::SteadyTime sent = clock_.steady_now();
    // An exception leaving this thread would end the whole process: a
    // renewal that throws counts as one that failed.
    Renewal renewal = Renewal::Failed;
    try {
      renewal = renew_();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
    lock.lock();
    switch (renewal) {
      case Renewal::Renewed:
        // The store set the expiry one lifetime after it received the call,
        // which was no earlier than `sent`.
        due = timing::after(sent, period_);
        break;
      case Renewal::Failed:
        // Again `retry` after this try began: at once after one that took
        // longer than that (a call that waited for a silent server).
        due = timing::after(sent, retry_);
        break;
      case Renewal::Lost:
        // Nothing left to renew until a restart hands over a new claim.
        due = timing::SteadyTime::max();
        break;
    }
  }
}

}  // namespace velmor::runtime
