#pragma once
// Time keeping shared by the worker loop and the claim keeper: schedules
// on the clock's monotonic time (a step of the wall clock, back or forward,
// neither stalls nor rushes them), the due time of the k-th tick of a
// periodic schedule, and a condition-variable wait for such a time that a
// flag can cut short.
//
// Thread-safe: the functions hold no state of their own.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "velmor/core/clock.h"
#include "velmor/core/duration.h"

namespace velmor::runtime::timing {

using SteadyTime = core::Clock::SteadyTime;

inline constexpr std::int64_t kNanosPerSec = 1'000'000'000;

// The span as a steady-clock duration, saturating at the longest one.
inline std::chrono::nanoseconds span(core::Duration d) {
  const auto nanos =
      static_cast<unsigned __int128>(d.secs) * kNanosPerSec + static_cast<unsigned __int128>(d.nanos);
  if (nanos >= static_cast<unsigned __int128>(std::chrono::nanoseconds::max().count())) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

// t + d, saturating at the end of the steady clock's range.
inline SteadyTime after(SteadyTime t, std::chrono::nanoseconds d) {
  if (d >= SteadyTime::max() - t) return SteadyTime::max();
  return t + d;
}

// start + k * period, saturating, so that a very long-lived schedule keeps
// its last tick instead of wrapping.
inline SteadyTime tick_due(SteadyTime start, core::Duration period, std::uint64_t k) {
  const unsigned __int128 nanos =
      (static_cast<unsigned __int128>(period.secs) * kNanosPerSec + period.nanos) * k;
  if (nanos >= static_cast<unsigned __int128>(std::chrono::nanoseconds::max().count())) {
    return SteadyTime::max();
  }
  return after(start, std::chrono::nanoseconds(static_cast<std::int64_t>(nanos)));
}

// Half a span: the odd second carried as 500 ms.
inline core::Duration half(core::Duration d) {
  return {d.secs / 2, static_cast<std::uint32_t>((d.secs % 2) * 500'000'000u + d.nanos / 2)};
}

// With `lock` held on cv's mutex: waits until the clock's monotonic time
// reaches `due` or `woken()` holds, calling `woken()` only with the lock
// held, and reading the clock again at least every `recheck` (a clock a test
// moves by hand has no other way to wake the wait). True when woken.
template <class Woken>
bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                const core::Clock& clock, SteadyTime due, core::Duration recheck, Woken woken) {
  const auto cap = std::max(span(recheck), std::chrono::nanoseconds(1000));
  for (;;) {
    if (woken()) return true;
    const SteadyTime now = clock.steady_now();
    if (now >= due) return false;
    cv.wait_for(lock, std::min<std::chrono::nanoseconds>(due - now, cap));
  }
}

}  // namespace velmor::runtime::timing
