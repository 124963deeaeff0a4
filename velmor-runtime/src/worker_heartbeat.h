#pragma once
// Heartbeat: while a worker task runs on the worker thread, a second thread
// renews the task's claim once per period (first renewal one period after
// the start; ticks missed while the store was slow come at once) and, at
// each renewal, compares the task's deadline with the clock. A synchronous
// task cannot be cut short, so a passed deadline is only noted: the task's
// result then counts as a timeout, and renewal goes on so that no other
// worker takes over a task that is still running.
//
// Thread-safe: stop() may be called from any thread; the destructor stops.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "velmor/core/clock.h"
#include "velmor/core/duration.h"
#include "velmor/core/snapshot.h"
#include "velmor/runtime/worker_records.h"

namespace velmor::runtime {

class Heartbeat {
 public:
  // Requires: `claim` and `clock` outlive the heartbeat. A zero period starts
  // nothing (a renewal by under two nanoseconds would change nothing).
  Heartbeat(const ActiveTaskClaim& claim, core::Duration additional, core::Duration period,
            std::optional<core::TaskDeadline> deadline, const core::Clock& clock,
            core::Duration recheck);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Ends the renewals and waits for the thread; true when a renewal found the
  // deadline passed.
  bool stop();

 private:
  void run(core::DateTime start);

  const ActiveTaskClaim& claim_;
  const core::Duration additional_;
  const core::Duration period_;
  const std::optional<core::TaskDeadline> deadline_;
  const core::Clock& clock_;
  const core::Duration recheck_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool stopping_ = false;
  bool deadline_passed_ = false;

  // Last: it starts after every member it reads exists.
  std::thread thread_;
};

}  // namespace velmor::runtime
