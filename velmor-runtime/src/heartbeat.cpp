#include "heartbeat.h"

#include <cxxabi.h>

#include "timing.h"

namespace velmor::runtime {

Heartbeat::Heartbeat(std::function<void()> renew, core::Duration period, const core::Clock& clock,
                     core::Duration recheck)
    : renew_(std::move(renew)), period_(period), clock_(clock), recheck_(recheck) {
  // The schedule starts now, not whenever the thread gets going.
  if (period_ > core::Duration{})
    thread_ = std::thread([this, start = clock_.now()] { run(start); });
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

void Heartbeat::run(core::DateTime start) {
  std::unique_lock lock(mu_);
  for (std::uint64_t k = 1;; ++k) {
    auto due = timing::tick_due(start, period_, k);
    if (timing::wait_until(lock, cv_, clock_, due, recheck_, [&] { return stopping_; })) return;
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
  }
}

}  // namespace velmor::runtime
