#pragma once
// Time keeping shared by the worker loop and the claim heartbeat: the due time
// of the k-th tick of a periodic schedule, and a condition-variable wait for
// an instant on the injected clock that a flag can cut short.
//
// Thread-safe: the functions hold no state of their own.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "velmor/core/clock.h"
#include "velmor/core/date_time.h"
#include "velmor/core/duration.h"

namespace velmor::runtime::timing {

inline constexpr std::int64_t kNanosPerSec = 1'000'000'000;

// start + k * period; past the end of the date-time range it saturates there,
// so that a very long-lived schedule keeps its last tick instead of wrapping.
inline core::DateTime tick_due(core::DateTime start, core::Duration period, std::uint64_t k) {
  unsigned __int128 nanos =
      (static_cast<unsigned __int128>(period.secs) * kNanosPerSec + period.nanos) * k;
  unsigned __int128 secs = nanos / kNanosPerSec;
  if (secs > UINT64_MAX) return core::DateTime::max();
  core::Duration offset{static_cast<std::uint64_t>(secs),
                        static_cast<std::uint32_t>(nanos % kNanosPerSec)};
  return start.saturating_add(offset);
}

// Half a span: the odd second carried as 500 ms.
inline core::Duration half(core::Duration d) {
  return {d.secs / 2, static_cast<std::uint32_t>((d.secs % 2) * 500'000'000u + d.nanos / 2)};
}

// Real time to sleep before looking at the clock again: the time left until
// `due`, at most `recheck` (at least a microsecond, so that a zero recheck
// does not spin).
inline std::chrono::nanoseconds slice(core::DateTime now, core::DateTime due,
                                      core::Duration recheck) {
  __int128 left = (static_cast<__int128>(due.unix_seconds()) - now.unix_seconds()) * kNanosPerSec +
                  (static_cast<__int128>(due.subsec_nanos()) - now.subsec_nanos());
  __int128 cap = static_cast<__int128>(recheck.secs) * kNanosPerSec + recheck.nanos;
  __int128 wait = std::max<__int128>(std::min(left, cap), 1000);
  wait = std::min<__int128>(wait, INT64_MAX / 2);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(wait));
}

// With `lock` held on cv's mutex: waits until the clock reaches `due` or
// `woken()` holds, calling `woken()` only with the lock held. True when woken.
template <class Woken>
bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                const core::Clock& clock, core::DateTime due, core::Duration recheck, Woken woken) {
  for (;;) {
    if (woken()) return true;
    auto now = clock.now();
    if (now >= due) return false;
    cv.wait_for(lock, slice(now, due, recheck));
  }
}

}  // namespace velmor::runtime::timing
