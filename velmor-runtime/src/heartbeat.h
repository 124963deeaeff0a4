#pragma once
// Heartbeat: a thread that calls `renew` once per period while something is
// held, the first call one period after the start (or after the last
// restart); calls missed while a renewal was slow come at once. A renewal is
// best effort: its caller decides what a failure means (a held claim simply
// lapses if renewals keep failing for a whole lifetime).
//
// Thread-safe: stop() and restart() may be called from any thread; the
// destructor stops.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "velmor/core/clock.h"
#include "velmor/core/duration.h"

namespace velmor::runtime {

class Heartbeat {
 public:
  // Requires: `clock` outlives the heartbeat, and `renew` may be called on
  // another thread until stop() returns. A zero period starts nothing.
  Heartbeat(std::function<void()> renew, core::Duration period, const core::Clock& clock,
            core::Duration recheck);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Ends the renewals and waits for the thread.
  void stop();
  // Starts the schedule again from now: the next renewal comes one period
  // later. For a claim taken afresh, whose expiry is one lifetime from now.
  void restart();

 private:
  void run();

  const std::function<void()> renew_;
  const core::Duration period_;
  const core::Clock& clock_;
  const core::Duration recheck_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool stopping_ = false;
  core::DateTime start_;
  std::uint64_t restarts_ = 0;

  // Last: it starts after every member it reads exists.
  std::thread thread_;
};

}  // namespace velmor::runtime
