#include "heartbeat.h"

#include <cxxabi.h>

#include "timing.h"

namespace velmor::runtime {

Heartbeat::Heartbeat(std::function<void()> renew, core::Duration period, const core::Clock& clock,
                     core::Duration recheck)
    : renew_(std::move(renew)),
      period_(period),
      clock_(clock),
      recheck_(recheck),
      // The schedule starts now, not whenever the thread gets going.
      start_(clock_.now()) {
  if (period_ > core::Duration{}) thread_ = std::thread([this] { run(); });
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
  // The thread is not woken: a restart only moves the schedule later, so the
  // thread notices it at the tick it waits for anyway. Waking it at every
  // hand-over (every step of a walk) would cost two context switches a step.
  std::scoped_lock lock(mu_);
  start_ = clock_.now();
  ++restarts_;
}

void Heartbeat::run() {
  std::unique_lock lock(mu_);
  std::uint64_t seen = restarts_;
  for (std::uint64_t k = 1;;) {
    if (restarts_ != seen) {
      // The next renewal is one period after the restart.
      seen = restarts_;
      k = 1;
    }
    auto due = timing::tick_due(start_, period_, k);
    if (timing::wait_until(lock, cv_, clock_, due, recheck_, [&] { return stopping_; })) return;
    if (restarts_ != seen) continue;  // restarted while this tick was awaited
    lock.unlock();
    // An exception leaving this thread would end the whole process: a
    // renewal that throws counts as one that failed.
    try {
      renew_();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
    lock.lock();
    ++k;
  }
}

}  // namespace velmor::runtime
