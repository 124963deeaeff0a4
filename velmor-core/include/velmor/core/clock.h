#pragma once
// Clock: where Velmor reads "now". The system clock serves every real run;
// tests hand in a ManualClock to fix and move time.
//
// A clock tells two times: the wall time (now), which stamps snapshots and
// decides due delays and retries, and may step back or jump when the
// machine's clock is set; and a monotonic time (steady_now), which only ever
// moves forward and paces schedules (claim renewals, the worker's polls), so
// that no step of the wall clock stalls or rushes them.
//
// Thread-safe: all members may be called concurrently.

#include <chrono>
#include <mutex>

#include "velmor/core/date_time.h"

namespace velmor::core {

class Clock {
 public:
  virtual ~Clock() = default;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual DateTime now() const = 0;
  // Never less than an earlier reading. The system clock's is
  // std::chrono::steady_clock.
  virtual SteadyTime steady_now() const { return std::chrono::steady_clock::now(); }
  // Blocks the calling thread until now() >= t (retry waits, in-process delays).
  virtual void sleep_until(DateTime t) const = 0;
  void sleep_for(Duration d) const { sleep_until(now().saturating_add(d)); }

  // The process-wide system clock (UTC wall time), there until the process
  // has ended (never destroyed).
  static const Clock& system();
};

// A clock that stands still until the test moves it; sleeping on it moves it
// forward at once to the wake time. Its monotonic time moves with every
// forward move of the wall time (advance, sleeping, a set to a later time)
// and stands still when a set steps the wall time back, as a real machine's
// monotonic clock does when its wall clock is set back.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(DateTime start = *DateTime::from_unix(1'700'000'000)) : now_(start) {}
  DateTime now() const override;
  SteadyTime steady_now() const override;
  void sleep_until(DateTime t) const override;
  void set(DateTime t);
  void advance(Duration d);

 private:
  // Requires: mu_ held.
  void move_to(DateTime t) const;

  mutable std::mutex mu_;
  // Guarded by mu_. Mutable so that sleeping, a const operation on every
  // clock, can move this one forward.
  mutable DateTime now_;
  mutable SteadyTime steady_{};
};

}  // namespace velmor::core
