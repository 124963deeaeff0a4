#pragma once
// Heartbeat: a thread that renews a held claim on a schedule of the clock's
// monotonic time. The first renewal comes one period after the start (or
// after the last restart), each later one a period after the last renewal
// that went through. A renewal that fails (the store out of reach, say) is
// tried again after `retry`, as often as it takes, so a short outage costs
// the claim nothing as long as the store answers again within its lifetime.
// A renewal that finds the claim lost ends the renewals: nothing of the
// holder's is written any more.
//
// Thread-safe: stop() and restart() may be called from any thread; the
// destructor stops.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "timing.h"
#include "velmor/core/clock.h"
#include "velmor/core/duration.h"

namespace velmor::runtime {

class Heartbeat {
 public:
  enum class Renewal : std::uint8_t { Renewed, Failed, Lost };

  // Requires: `clock` outlives the heartbeat, and `renew` may be called on
  // another thread until stop() returns. A zero period starts nothing.
  Heartbeat(std::function<Renewal()> renew, core::Duration period, core::Duration retry,
            const core::Clock& clock, core::Duration recheck);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Ends the renewals and waits for the thread.
  void stop();
  // Starts the schedule again from now (and renewals again after a loss):
  // the next renewal comes one period later. For a claim taken afresh, whose
  // expiry is one lifetime from now.
  void restart();

 private:
  void run();

  const std::function<Renewal()> renew_;
  const std::chrono::nanoseconds period_;
  const std::chrono::nanoseconds retry_;
  const core::Clock& clock_;
  const core::Duration recheck_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool stopping_ = false;
  timing::SteadyTime start_;
  std::uint64_t restarts_ = 0;

  // Last: it starts after every member it reads exists.
  std::thread thread_;
};

}  // namespace velmor::runtime
