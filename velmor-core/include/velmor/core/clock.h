#pragma once
// Clock: where Velmor reads "now". The system clock serves every real run;
// tests hand in a ManualClock to fix and move time.
//
// Thread-safe: all members may be called concurrently.

#include <mutex>

#include "velmor/core/date_time.h"

namespace velmor::core {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual DateTime now() const = 0;
  // Blocks the calling thread until now() >= t (retry waits, in-process delays).
  virtual void sleep_until(DateTime t) const = 0;
  void sleep_for(Duration d) const { sleep_until(now().saturating_add(d)); }

  // The process-wide system clock (UTC wall time).
  static const Clock& system();
};

// A clock that stands still until the test moves it; sleeping on it moves it
// forward at once to the wake time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(DateTime start = *DateTime::from_unix(1'700'000'000)) { set(start); }
  DateTime now() const override;
  void sleep_until(DateTime t) const override;
  void set(DateTime t);
  void advance(Duration d);

 private:
  mutable std::mutex mu_;
  // Guarded by mu_. Mutable so that sleeping, a const operation on every
  // clock, can move this one forward.
  mutable DateTime now_;
};

}  // namespace velmor::core
