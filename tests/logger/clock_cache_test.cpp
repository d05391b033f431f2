/*
 * Checks that ClockCache yields the local time of day as HH:MM:SS.mmm, and that a reader taking no
 * lock never sees a broken text while another thread keeps calling refresh.
 */
#include "logger/clock_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

namespace tarvo::logger {
namespace {

TEST(ClockCache, HoldsTheLocalTimeOfDay) {
    ClockCache clock;
    const std::string text(clock.text().view());
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d:\d\d:\d\d\.\d{3})"))) << text;
}

// Readers take no lock: a read that meets a refresh must still get a whole text.
TEST(ClockCache, ReadsDuringRefreshesAreWhole) {
    ClockCache clock;
    std::atomic<bool> done{false};
    std::thread refresher([&] {
        while (!done.load()) clock.refresh();
    });
    // Checks the fixed 12-character shape position by position: colons at 2 and 5, a dot at 8,
    // digits elsewhere, so "12:03:07.123" passes.
    const auto well_formed = [](std::string_view t) {
        if (t.size() != 12) return false;
        for (std::size_t i = 0; i < t.size(); ++i) {
            const bool digit = t[i] >= '0' && t[i] <= '9';
            if ((i == 2 || i == 5) ? t[i] != ':' : i == 8 ? t[i] != '.' : !digit) return false;
        }
        return true;
    };
    int bad = 0;
    for (int i = 0; i < 200'000; ++i) {
        if (!well_formed(clock.text().view())) ++bad;
    }
    // The refresher runs until all reads are done, so any read may overlap a refresh.
    done.store(true);
    refresher.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace tarvo::logger
