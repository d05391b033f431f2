/*
 * Drives RateLimiter through a fixture whose clock reads a plain field, so the tests move time by
 * adding to that field instead of sleeping. One test checks that reads and writes get separate
 * budgets per address and that a window ends 60 seconds after it starts. The other fills the table
 * to kMaxTracked, shows that a new address is denied and logged until a sweep runs, and shows that
 * the sweep runs only once 120 seconds have passed and drops finished windows.
 */
#include "dashboard/rate_limiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tarvo::dashboard {
namespace {

using namespace std::chrono_literals;

struct LimiterFixture {
    // Starting 1000 hours after the clock's zero keeps now minus a 60 or 120 second span above
    // zero.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
    // The lambda captures this, so the fixture must not be copied or moved: a copy's limiter would
    // still read the original's now.
    RateLimiter limiter{[this] { return now; }};
};

IpAddr addr(std::uint32_t n) { return IpAddr::v4(0xC6120000U + n); }  // 198.18.0.0/15

TEST(RateLimiter, BudgetsPerAddressAndWindow) {
    LimiterFixture f;
    const IpAddr a = addr(1);
    const IpAddr b = addr(2);
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(f.limiter.allow(a, RateClass::Read)) << i;
    EXPECT_FALSE(f.limiter.allow(a, RateClass::Read));
    EXPECT_TRUE(f.limiter.allow(b, RateClass::Read)) << "another address has its own budget";
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(f.limiter.allow(a, RateClass::Write)) << i;
    EXPECT_FALSE(f.limiter.allow(a, RateClass::Write));

    // Denials count: still denied one second before the window ends.
    f.now += 59s;
    EXPECT_FALSE(f.limiter.allow(a, RateClass::Read));
    f.now += 1s;
    EXPECT_TRUE(f.limiter.allow(a, RateClass::Read)) << "the window ends after 60 seconds";
    EXPECT_TRUE(f.limiter.allow(a, RateClass::Write));
}

TEST(RateLimiter, CapacityDeniesNewAddressesUntilASweep) {
    test::LogCapture log;
    LimiterFixture f;
    for (std::uint32_t i = 0; i < RateLimiter::kMaxTracked; ++i) {
        ASSERT_TRUE(f.limiter.allow(addr(i), RateClass::Read));
    }
    EXPECT_EQ(f.limiter.tracked(), RateLimiter::kMaxTracked);
    EXPECT_FALSE(f.limiter.allow(addr(100000), RateClass::Read));
    const std::string text = log.take();
    EXPECT_THAT(text, ::testing::HasSubstr("Rate limiter at capacity — denying"));
    EXPECT_THAT(text, ::testing::HasSubstr("198.19.134.160"));
    EXPECT_TRUE(f.limiter.allow(addr(5), RateClass::Read)) << "a tracked address is judged as before";

    // The sweep runs at most every 120 seconds and drops only finished windows.
    f.now += 119s;
    EXPECT_FALSE(f.limiter.allow(addr(100000), RateClass::Read));
    f.now += 1s;
    EXPECT_TRUE(f.limiter.allow(addr(100000), RateClass::Read));
    // Every earlier window began 120 seconds before the sweep and has ended, so the sweep drops
    // them all and only the newcomer stays tracked.
    EXPECT_EQ(f.limiter.tracked(), 1U);
}

}  // namespace
}  // namespace tarvo::dashboard
