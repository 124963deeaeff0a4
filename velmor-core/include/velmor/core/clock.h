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

  // The process-wide system clock (UTC wall time).
  static const Clock& system();
};

// A clock that stands still until the test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(DateTime start = *DateTime::from_unix(1'700'000'000)) { set(start); }
  DateTime now() const override;
  void set(DateTime t);
  void advance(Duration d);

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  DateTime now_;
};

}  // namespace velmor::core
