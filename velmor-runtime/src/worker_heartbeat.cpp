#include "worker_heartbeat.h"

#include <cxxabi.h>

#include "worker_timing.h"

namespace velmor::runtime {

Heartbeat::Heartbeat(const ActiveTaskClaim& claim, core::Duration additional, core::Duration period,
                     std::optional<core::TaskDeadline> deadline, const core::Clock& clock,
                     core::Duration recheck)
    : claim_(claim),
      additional_(additional),
      period_(period),
      deadline_(std::move(deadline)),
      clock_(clock),
      recheck_(recheck) {
  // The schedule starts with the task, not whenever the thread gets going.
  if (period_ > core::Duration{})
    thread_ = std::thread([this, start = clock_.now()] { run(start); });
}

Heartbeat::~Heartbeat() {
  stop();
}

bool Heartbeat::stop() {
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::scoped_lock lock(mu_);
  return deadline_passed_;
}

void Heartbeat::run(core::DateTime start) {
  std::unique_lock lock(mu_);
  for (std::uint64_t k = 1;; ++k) {
    auto due = worker_timing::tick_due(start, period_, k);
    if (worker_timing::wait_until(lock, cv_, clock_, due, recheck_, [&] { return stopping_; })) {
      return;
    }
    if (deadline_ && clock_.now() >= deadline_->deadline) deadline_passed_ = true;
    lock.unlock();
    // Best effort: a renewal that fails is retried at the next tick. A store
    // that throws counts as a failed renewal: an exception leaving this
    // thread would end the whole process.
    try {
      (void)claim_.store().extend_task_claim(claim_.instance_id(), claim_.task_id(),
                                             claim_.worker_id(), additional_);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
    lock.lock();
  }
}

}  // namespace velmor::runtime
