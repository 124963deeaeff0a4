#include "velmor/core/claims.h"

#include <gtest/gtest.h>

namespace velmor::core {
namespace {

TEST(TaskClaimExpiry, TheExpirySecondItselfIsExpired) {
  ManualClock clock(*DateTime::from_unix(1'000, 999'999'999));
  TaskClaim claim{"i", "t", "w", 900, 1'000};
  EXPECT_TRUE(claim.is_expired(clock));  // same second, fraction ignored

  clock.set(*DateTime::from_unix(999, 999'999'999));
  EXPECT_FALSE(claim.is_expired(clock));  // ends a second later

  clock.set(*DateTime::from_unix(5'000));
  EXPECT_TRUE(claim.is_expired(clock));

  claim.expires_at = std::nullopt;
  EXPECT_FALSE(claim.is_expired(clock));
  clock.set(DateTime::max());
  EXPECT_FALSE(claim.is_expired(clock));
}

TEST(TaskClaimExpiry, ExpiryAtZeroIsAlwaysExpired) {
  // Instants before the epoch count as second 0; the comparison is unsigned.
  ManualClock clock(DateTime::min());
  EXPECT_TRUE((TaskClaim{"i", "t", "w", 0, 0}).is_expired(clock));
  EXPECT_FALSE((TaskClaim{"i", "t", "w", 0, 1}).is_expired(clock));
}

}  // namespace
}  // namespace velmor::core
