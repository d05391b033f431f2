#include "stats/history.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/poll.h"

namespace tarvo::stats {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using U = std::vector<std::uint64_t>;

// A fake clock: the steady second starts far from zero, the wall clock at 12:00:30 UTC.
struct Feed {
    TrafficHistory history;
    std::int64_t second = 1'000'000;
    std::int64_t wall = 1'765'022'430;  // 2025-12-06 12:00:30, 30 s into its minute
    std::uint64_t packets = 5'000;      // totals from before the history started
    std::uint64_t blocks = 7;

    // Moves the clocks `by` seconds, adds to the totals, and reads them.
    void tick(std::int64_t by, std::uint64_t more_packets, std::uint64_t more_blocks = 0) {
        second += by;
        wall += by;
        packets += more_packets;
        blocks += more_blocks;
        history.record({second, wall, packets, blocks});
    }
    void start() { history.record({second, wall, packets, blocks}); }
};

TEST(TrafficHistory, EmptyUntilTheFirstReadingWhichOnlySetsTheBase) {
    Feed f;
    EXPECT_EQ(nlohmann::json::parse(f.history.json()),
              nlohmann::json::parse(R"({"last":null,"minute_offset":0,"pps":[],"blocks_per_minute":[]})"));
    f.start();
    const auto v = f.history.view();
    EXPECT_TRUE(v.sampled);
    EXPECT_EQ(v.last_wall, f.wall);
    EXPECT_TRUE(v.packets_per_second.empty()) << "the totals from before the start are no rate";
    EXPECT_THAT(v.blocks_per_minute, ElementsAre(0U));
    EXPECT_EQ(v.minute_offset, 30);
}

TEST(TrafficHistory, SecondsGapsAndRepeatedReadings) {
    const struct {
        const char* name;
        std::vector<std::pair<std::int64_t, std::uint64_t>> ticks;  // seconds on, packets added
        U expected;
    } cases[] = {
        {"one a second", {{1, 10}, {1, 0}, {1, 25}}, {10, 0, 25}},
        {"a gap shares its packets, the remainder to the earliest", {{1, 4}, {3, 10}, {1, 1}}, {4, 4, 3, 3, 1}},
        {"a gap with fewer packets than seconds", {{4, 2}}, {1, 1, 0, 0}},
        {"a second reading in the same second adds to it", {{1, 3}, {0, 4}, {1, 1}}, {7, 1}},
        {"a reading from before the last counts in the last's second", {{2, 6}, {-1, 5}}, {3, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Feed f;
        f.start();
        for (const auto& [by, more] : c.ticks) f.tick(by, more);
        const auto v = f.history.view();
        EXPECT_EQ(v.packets_per_second, c.expected);
    }
}

TEST(TrafficHistory, ATotalThatGoesDownIsANewBase) {
    Feed f;
    f.start();
    f.tick(1, 10);
    f.history.record({f.second + 1, f.wall + 1, 3, 2});  // both totals dropped
    f.second += 1;
    f.wall += 1;
    f.history.record({f.second + 1, f.wall + 1, 9, 4});
    const auto v = f.history.view();
    EXPECT_THAT(v.packets_per_second, ElementsAre(10U, 0U, 6U));
    EXPECT_THAT(v.blocks_per_minute, ElementsAre(2U));
}

TEST(TrafficHistory, KeepsTheLastHourOfSecondsAndWrapsOverIt) {
    Feed f;
    f.start();
    // Second i of the run carries i packets; 3600 + 250 seconds wrap the ring.
    for (std::uint64_t i = 1; i <= TrafficHistory::kSeconds + 250; ++i) f.tick(1, i);
    auto v = f.history.view();
    ASSERT_EQ(v.packets_per_second.size(), TrafficHistory::kSeconds);
    EXPECT_EQ(v.packets_per_second.front(), 251U);
    EXPECT_EQ(v.packets_per_second.back(), TrafficHistory::kSeconds + 250);
    for (std::size_t i = 1; i < v.packets_per_second.size(); ++i) {
        ASSERT_EQ(v.packets_per_second[i], v.packets_per_second[i - 1] + 1) << "at " << i;
    }
    EXPECT_EQ(v.last_wall, f.wall);

    // A silence of over an hour leaves only its own even share.
    f.tick(TrafficHistory::kSeconds + 100, 7 * (TrafficHistory::kSeconds + 100));
    v = f.history.view();
    ASSERT_EQ(v.packets_per_second.size(), TrafficHistory::kSeconds);
    EXPECT_THAT(v.packets_per_second, Each(7U));
    EXPECT_THAT(v.blocks_per_minute, Each(0U));
    EXPECT_EQ(v.blocks_per_minute.size(), TrafficHistory::kMinutes);
}

TEST(TrafficHistory, BlocksCountInTheWallClockMinuteOfTheReading) {
    Feed f;  // 30 s into a minute
    f.start();
    f.tick(29, 0, 2);  // :59, same minute
    f.tick(1, 0, 3);   // :00 of the next minute
    auto v = f.history.view();
    EXPECT_THAT(v.blocks_per_minute, ElementsAre(2U, 3U));
    EXPECT_EQ(v.minute_offset, 0);

    f.tick(59, 0, 1);  // :59
    EXPECT_EQ(f.history.view().minute_offset, 59);
    // Two whole minutes without a reading: they stay empty and the blocks seen count in the
    // minute of the reading.
    f.tick(121, 0, 4);  // :00 three minutes on
    v = f.history.view();
    EXPECT_THAT(v.blocks_per_minute, ElementsAre(2U, 4U, 0U, 0U, 4U));
    EXPECT_EQ(v.minute_offset, 0);
}

TEST(TrafficHistory, KeepsTheLastHourOfMinutesAndWrapsOverIt) {
    Feed f;
    f.start();
    f.tick(30, 0, 0);  // to :00 of the next minute
    // Minute k (1-based) gets k blocks, read once a second; 75 minutes wrap the ring.
    for (std::uint64_t k = 1; k <= 75; ++k) {
        for (int s = 0; s < 60; ++s) f.tick(1, 1, s == 17 ? k : 0);
    }
    const auto v = f.history.view();
    ASSERT_EQ(v.blocks_per_minute.size(), TrafficHistory::kMinutes);
    // The last reading is :00 of minute 76, which has none yet.
    EXPECT_EQ(v.minute_offset, 0);
    EXPECT_EQ(v.blocks_per_minute.back(), 0U);
    U expected;
    for (std::uint64_t k = 17; k <= 75; ++k) expected.push_back(k);
    expected.push_back(0);
    EXPECT_THAT(v.blocks_per_minute, ElementsAreArray(expected));
    EXPECT_THAT(v.packets_per_second, Each(1U));
}

TEST(TrafficHistory, JsonIsCompactNumbersAndTheLastTime) {
    Feed f;
    f.start();
    f.tick(1, 12, 1);
    f.tick(1, 3);
    const auto j = nlohmann::json::parse(f.history.json());
    EXPECT_EQ(j, nlohmann::json::parse(fmt::format(
                     R"({{"last":{},"minute_offset":32,"pps":[12,3],"blocks_per_minute":[1]}})", f.wall)));
    EXPECT_EQ(f.history.json().find(' '), std::string::npos);
}

// The daemon's sampler: one reading a second from the callable, until the executor stops.
TEST(TrafficHistorySampler, ReadsTheTotalsOnceASecond) {
    auto history = std::make_shared<TrafficHistory>();
    std::atomic<std::uint64_t> packets{100};
    std::atomic<int> reads{0};
    net::io_context io;
    net::co_spawn(io,
                  run_history_sampler(history,
                                      [&] {
                                          ++reads;
                                          return Totals{packets.fetch_add(50) + 50, 3};
                                      }),
                  net::detached);
    std::thread runner([&io] { io.run(); });
    const bool sampled = test::poll_until([&] { return history->view().packets_per_second.size() >= 2; }, 10s);
    io.stop();
    runner.join();
    ASSERT_TRUE(sampled);
    const auto v = history->view();
    // Every reading after the first adds 50, one second apart.
    EXPECT_THAT(v.packets_per_second, Each(50U));
    EXPECT_EQ(v.packets_per_second.size() + 1, static_cast<std::size_t>(reads.load()));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_NEAR(static_cast<double>(v.last_wall), static_cast<double>(now), 2.0);
}

}  // namespace
}  // namespace tarvo::stats
