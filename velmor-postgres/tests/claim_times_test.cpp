// Claim rows whose times are 'infinity', '-infinity' or the last microsecond
// a time stamp can hold, as other tools (or people) may write them: every
// operation that reads claims goes on, and such a row affects its own run
// alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "velmor/core/holder.h"

namespace velmor::postgres {
namespace {

using core::Duration;
using persistence::ClaimRenewal;
using persistence::HeldClaim;

// A claim time: a text the server reads, or its now plus some seconds.
struct At {
  const char* text = nullptr;
  std::int64_t offset_secs = 0;
};

constexpr At kNow{};
constexpr At kHourAhead{nullptr, 3600};
constexpr At kSecondAgo{nullptr, -1};
constexpr At kInfinity{"infinity"};
constexpr At kMinusInfinity{"-infinity"};
constexpr At kLastMicrosecond{"294276-12-31 23:59:59.999999+00"};

struct Case {
  const char* instance;
  At claimed_at;
  At expires_at;
  // The claim holds its run.
  bool live;
  // Its claimed_at gives it a token.
  bool has_token;
  // Held by a durable engine of this machine, whose claims every search reads.
  bool engine = false;
};

const Case kCases[] = {
    {"expires-never", kNow, kInfinity, true, true},
    {"claimed-at-infinity", kInfinity, kHourAhead, true, false},
    {"claimed-at-minus-infinity", kMinusInfinity, kHourAhead, true, false},
    {"both-infinity", kInfinity, kInfinity, true, false},
    {"claimed-at-the-end-of-time", kLastMicrosecond, kInfinity, true, false},
    {"engine-claimed-at-infinity", kInfinity, kHourAhead, true, false, true},
    {"expired-at-minus-infinity", kNow, kMinusInfinity, false, true},
    {"odd-and-expired-at-minus-infinity", kInfinity, kMinusInfinity, false, false},
    {"odd-and-lapsed", kMinusInfinity, kSecondAgo, false, false},
    {"end-of-time-and-lapsed", kLastMicrosecond, kSecondAgo, false, false},
};

class ClaimTimesTest : public testing::StoreTest {
 protected:
  std::string holder_of(const Case& c) const { return c.engine ? engine_ : "w9"; }

  static Param text_of(const At& at) {
    return at.text ? Param::text(at.text) : Param::null(PgType::Text);
  }

  void write_claims() {
    sql("DELETE FROM velmor_task_claims");
    for (const Case& c : kCases) {
      sql("INSERT INTO velmor_task_claims (instance_id, task_id, worker_id, claimed_at, "
          "expires_at) VALUES ($1, 't1', $2, "
          "COALESCE($3::TIMESTAMPTZ, now() + $4 * INTERVAL '1 second'), "
          "COALESCE($5::TIMESTAMPTZ, now() + $6 * INTERVAL '1 second'))",
          {Param::text(c.instance), Param::text(holder_of(c)), text_of(c.claimed_at),
           Param::int64(c.claimed_at.offset_secs), text_of(c.expires_at),
           Param::int64(c.expires_at.offset_secs)});
    }
  }

  // The claim row of (instance, t1) as "holder fresh token": whether its
  // claimed_at is within a minute of the server's now, and that time in
  // whole microseconds since the epoch (what a fresh claim's token is).
  std::string row_of(std::string_view instance) {
    auto rows =
        sql("SELECT worker_id || ' ' || "
            "(isfinite(claimed_at) AND abs(EXTRACT(EPOCH FROM claimed_at - now())) < 60)::TEXT || "
            "' ' || CASE WHEN isfinite(claimed_at) AND claimed_at < now() + INTERVAL '1 day' "
            "THEN (EXTRACT(EPOCH FROM claimed_at) * 1000000)::BIGINT::TEXT ELSE '-' END AS v "
            "FROM velmor_task_claims WHERE instance_id = $1 AND task_id = 't1'",
            {Param::text(instance)});
    return rows.empty() ? "missing" : std::string(rows.row().text("v"));
  }
  std::uint64_t fresh_token(std::string_view instance) {
    const std::string row = row_of(instance);
    const std::string token = row.substr(row.rfind(' ') + 1);
    return token == "-" ? 0 : std::stoull(token);
  }
  std::string expiry_text(std::string_view instance) {
    auto rows = sql("SELECT expires_at::TEXT AS v FROM velmor_task_claims WHERE instance_id = $1",
                    {Param::text(instance)});
    return rows.empty() ? "missing" : std::string(rows.row().text("v"));
  }

  const std::string engine_ = core::holder::engine_holder_id(7);
};

TEST_F(ClaimTimesTest, OddClaimTimesAffectOnlyTheirOwnRun) {
  // The search: every run that no live claim holds is offered, the free one
  // among them; the runs that odd live claims hold are not.
  std::vector<std::string> expected{"free"};
  ASSERT_TRUE(store->save_snapshot(running_at("free", "t1")));
  for (const Case& c : kCases) {
    ASSERT_TRUE(store->save_snapshot(running_at(c.instance, "t1")));
    if (!c.live) expected.push_back(c.instance);
  }
  write_claims();
  auto found = store->find_available_tasks("w1", 50, {});
  ASSERT_TRUE(found) << found.error().display();
  std::vector<std::string> offered;
  for (const auto& task : *found) offered.push_back(task.instance_id);
  std::ranges::sort(offered);
  std::ranges::sort(expected);
  EXPECT_EQ(offered, expected);

  // The claim operations, on the claims written again (the search purged
  // the lapsed ones).
  write_claims();
  std::vector<ClaimRenewal> renewals;
  std::vector<persistence::RenewalOutcome> renewable;
  std::vector<std::string> holders;  // viewed by `renewals`: never moved
  holders.reserve(std::size(kCases));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.instance);
    auto live = store->live_claim(c.instance, "t1");
    ASSERT_TRUE(live) << live.error().display();
    ASSERT_EQ(live->has_value(), c.live);
    if (c.live) {
      EXPECT_EQ((*live)->worker_id, holder_of(c));
      // No token: 0, which no fence matches for this claim.
      EXPECT_EQ((*live)->token, c.has_token ? fresh_token(c.instance) : 0);
      EXPECT_EQ((*live)->expires_at.has_value(), c.expires_at.text == nullptr);
    }
    // An infinite expiry is moved nowhere.
    if (c.expires_at.text != nullptr) {
      const std::string before = expiry_text(c.instance);
      EXPECT_TRUE(
          store->extend_task_claim(c.instance, "t1", holder_of(c), Duration::from_secs(60)));
      EXPECT_EQ(expiry_text(c.instance), before);
    }
    // Taken over from a holder known to be gone: only through its token.
    if (c.live) {
      auto taken = store->take_over_claim(**live, "w2", Duration::from_secs(300));
      ASSERT_TRUE(taken) << taken.error().display();
      EXPECT_EQ(taken->has_value(), c.has_token);
    }
    // Claimed anew once lapsed, with a fresh claimed_at and its token.
    auto claimed = store->claim_task(c.instance, "t1", "w3", Duration::from_secs(300));
    ASSERT_TRUE(claimed) << claimed.error().display();
    ASSERT_EQ(claimed->has_value(), !c.live);
    if (*claimed) {
      EXPECT_NE((*claimed)->token, 0u);
      EXPECT_EQ((*claimed)->token, fresh_token(c.instance));
    }
    const bool kept_odd = c.live && !c.has_token;
    const std::string& holder = holders.emplace_back(!c.live       ? "w3"
                                                     : c.has_token ? "w2"
                                                                   : holder_of(c));
    EXPECT_TRUE(row_of(c.instance).starts_with(holder + (kept_odd ? " false" : " true")))
        << row_of(c.instance);
    renewals.push_back(
        {HeldClaim{c.instance, "t1", holder, fresh_token(c.instance)}, Duration::from_secs(300)});
    renewable.push_back(kept_odd ? persistence::RenewalOutcome::NotHeld
                                 : persistence::RenewalOutcome::Renewed);
  }

  // Renewing the claims as they now stand: all but the odd ones still
  // there, which no token names.
  auto renewed =
      store->renew_claims(renewals, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(renewed) << renewed.error().display();
  EXPECT_EQ(*renewed, renewable);
}

}  // namespace
}  // namespace velmor::postgres
