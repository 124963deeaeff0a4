#include "velmor/core/clock.h"

#include <chrono>
#include <limits>
#include <thread>

#include "velmor/core/panic.h"

namespace velmor::core {
namespace {

class SystemClock final : public Clock {
 public:
  DateTime now() const override {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    auto secs = ns / 1'000'000'000;
    auto rem = ns % 1'000'000'000;
    if (rem < 0) {
      rem += 1'000'000'000;
      secs -= 1;
    }
    return *DateTime::from_unix(secs, static_cast<std::uint32_t>(rem));
  }

  void sleep_until(DateTime t) const override {
    // Sleep in slices of at most one second so that a wall-clock jump
    // does not leave the thread asleep for far longer than asked.
    for (;;) {
      auto now_t = now();
      if (now_t >= t) return;
      auto diff_s = t.unix_seconds() - now_t.unix_seconds();
      auto diff_ns = static_cast<std::int64_t>(t.subsec_nanos()) - now_t.subsec_nanos();
      auto total_ns = diff_s >= 2 ? std::int64_t{1'000'000'000} : diff_s * 1'000'000'000 + diff_ns;
      std::this_thread::sleep_for(std::chrono::nanoseconds(total_ns));
    }
  }
};

}  // namespace

const Clock& Clock::system() {
  // Never destroyed: a thread of the library's that outlives its owner (a
  // claim keeper's, with releases left to make) may read it until the
  // process has ended.
  static const SystemClock& clock = *new SystemClock;
  return clock;
}

DateTime ManualClock::now() const {
  std::scoped_lock lock(mu_);
  return now_;
}

Clock::SteadyTime ManualClock::steady_now() const {
  std::scoped_lock lock(mu_);
  return steady_;
}

void ManualClock::move_to(DateTime t) const {
  if (now_ < t) {
    const auto secs = static_cast<std::int64_t>(t.unix_seconds()) - now_.unix_seconds();
    const auto nanos = static_cast<std::int64_t>(t.subsec_nanos()) - now_.subsec_nanos();
    // Far jumps (a test's "forever") saturate instead of wrapping.
    constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    const auto step = secs >= kMaxSecs ? std::chrono::nanoseconds::max()
                                       : std::chrono::nanoseconds(secs * 1'000'000'000 + nanos);
    const auto room = SteadyTime::max() - steady_;
    steady_ = step >= room ? SteadyTime::max() : steady_ + step;
  }
  now_ = t;
}

void ManualClock::sleep_until(DateTime t) const {
  std::scoped_lock lock(mu_);
  if (now_ < t) move_to(t);
}

void ManualClock::set(DateTime t) {
  std::scoped_lock lock(mu_);
  move_to(t);
}

void ManualClock::advance(Duration d) {
  std::scoped_lock lock(mu_);
  auto next = now_.checked_add(d);
  if (!next) panic("ManualClock advanced past the date-time range");
  move_to(*next);
}

}  // namespace velmor::core
