#include "signal_checking_clock.h"

#include <algorithm>

#include "gil.h"

namespace velmor::py {
namespace {

class SignalCheckingClock final : public core::Clock {
 public:
  core::DateTime now() const override { return core::Clock::system().now(); }

  // A wait "forever" (a far delay saturates at the end of the date-time
  // range) is a loop of short sleeps like any other.
  void sleep_until(core::DateTime t) const override {
    constexpr auto kSlice = core::Duration::from_millis(100);
    for (auto now_t = now(); now_t < t; now_t = now()) {
      core::Clock::system().sleep_until(std::min(t, now_t.saturating_add(kSlice)));
      auto gil = GilTaken::take();
      if (gil && PyErr_CheckSignals() < 0) throw Interrupted{};
    }
  }
};

}  // namespace

const core::Clock& signal_checking_clock() {
  // Never destroyed: the claim keepers' threads read it, and one left to
  // make a release after its engine was dropped may still run as the
  // program exits.
  static const SignalCheckingClock& checking = *new SignalCheckingClock;
  return checking;
}

}  // namespace velmor::py
