/*
 * Tests AlertLogger end to end through the files it writes. BLOCK and ALERT lines go to
 * alerts.log, and NORMAL lines go to traffic.log, each with a millisecond timestamp taken from the
 * event's time. Lines that do not fit the queue are counted as drops, and each thousand drops is
 * reported to errors.log. Rotation happens at decimal megabytes, and 0 is raised to 1. A directory
 * that cannot be written makes init fail.
 */
#include "logger/security_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>

#include "logger/logger.h"
#include "logger/rotated_copies.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace tarvo::logger {
namespace {

using namespace std::chrono_literals;

TEST(AlertLogger, WritesLinesInTheirFormats) {
    test::TempDir dir;
    {
        // The arguments after the directory are the queue depth and the size limit in megabytes.
        auto logger = AlertLogger::init(dir.path(), 64, 100);
        ASSERT_TRUE(logger.has_value()) << logger.error();
        (*logger)->log_block("2001:db8::1", "local", 0, 0, "DETECT", "SYN_SCAN:SYN scan (half-open) — nmap -sS");
        (*logger)->log_alert("192.0.2.1", "198.51.100.2", 5353, 53, "UDP", "proc=unknown");
        (*logger)->log_normal("192.0.2.1", "198.51.100.2", 1000, 443, "PROTO(47)", "curl");
    }  // destruction writes out the queue
    // The timestamp is a bracketed local time with milliseconds and a numeric UTC offset, followed
    // by one space.
    const std::string ts = R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}\] )";
    EXPECT_TRUE(std::regex_match(
        test::read_file(dir / "alerts.log"),
        std::regex(ts + "BLOCK src=2001:db8::1:0 dst=local:0 proto=DETECT rule=SYN_SCAN:SYN scan \\(half-open\\) — nmap -sS\n" +
                   ts + "ALERT src=192.0.2.1:5353 dst=198.51.100.2:53 proto=UDP rule=proc=unknown\n")))
        << test::read_file(dir / "alerts.log");
    EXPECT_TRUE(std::regex_match(test::read_file(dir / "traffic.log"),
                                 std::regex(ts + "NORMAL src=192.0.2.1:1000 dst=198.51.100.2:443 proto=PROTO\\(47\\) proc=curl\n")))
        << test::read_file(dir / "traffic.log");
    // errors.log is created even when nothing goes wrong, and the write probe made during init is
    // removed.
    EXPECT_EQ(test::read_file(dir / "errors.log"), "");
    EXPECT_FALSE(std::filesystem::exists(dir / ".tarvo_write_test"));
}

// The writer stamps a line with the time its event happened, however long the line waited.
TEST(AlertLogger, StampsLinesWithTheEventsTime) {
    test::TempDir dir;
    // Both clocks are read together, so a steady-clock age maps to an expected wall time.
    const auto steady_now = std::chrono::steady_clock::now();
    const auto wall_now = std::chrono::system_clock::now();
    // The 30-hour age puts one stamp on an earlier day than the others.
    const std::chrono::hours ages[] = {0h, 2h, 30h};
    {
        auto logger = AlertLogger::init(dir.path(), 64, 100);
        ASSERT_TRUE(logger.has_value()) << logger.error();
        for (const auto age : ages) {
            (*logger)->log_alert("192.0.2.1", "198.51.100.2", 1, 2, "UDP", "r", {}, steady_now - age);
        }
    }
    std::istringstream lines(test::read_file(dir / "alerts.log"));
    std::string line;
    for (const auto age : ages) {
        SCOPED_TRACE(age.count());
        ASSERT_TRUE(std::getline(lines, line));
        std::tm tm{};
        ASSERT_NE(::strptime(line.c_str(), "[%Y-%m-%dT%H:%M:%S", &tm), nullptr) << line;
        // strptime stops before the milliseconds and the offset, so the fields are read as local
        // time, and mktime decides daylight saving.
        tm.tm_isdst = -1;
        const auto stamped = std::chrono::system_clock::from_time_t(std::mktime(&tm));
        const auto expected = wall_now - age;
        // Five seconds covers the truncation to whole seconds and the gap between the two clock
        // reads.
        EXPECT_LT(std::chrono::abs(stamped - expected), 5s) << line;
    }
}

TEST(AlertLogger, DropReportsComeInStepsOfAThousand) {
    // A report is due once the total reaches the next multiple of 1,000 above the last reported
    // total. For example, 1999 against 1000 is not due, 2000 against 1000 is, and 0 is never due.
    const std::tuple<std::uint64_t, std::uint64_t, bool> cases[] = {
        {999, 0, false}, {1000, 0, true}, {1999, 1000, false}, {2000, 1000, true}, {0, 0, false},
    };
    for (const auto& [total, last, due] : cases) {
        SCOPED_TRACE(total);
        EXPECT_EQ(AlertLogger::drop_report_due(total, last), due);
    }
}

TEST(AlertLogger, FullQueueDropsAndReportsWhenIdle) {
    test::TempDir dir;
    auto logger = AlertLogger::init(dir.path(), 0, 100);  // depth 0: only a waiting writer takes a line
    ASSERT_TRUE(logger.has_value());
    auto& l = **logger;
    // A line is taken once the writer waits; until then each try is a drop.
    ASSERT_TRUE(test::poll_until([&] {
        const std::uint64_t before = l.drops();
        l.queue_line(AlertLogger::FileKind::Alerts, "taken\n");
        // A try counts as taken only when the drop count did not move.
        return l.drops() == before;
    }, 10s));
    // Staying under 1,000 lets the next loop stop on exactly 1,000, since each drop adds one.
    ASSERT_LT(l.drops(), 1000U);
    // Exactly 1,000 drops: one report is due, and only one, whenever the idle tick comes.
    while (l.drops() < 1000) l.queue_line(AlertLogger::FileKind::Alerts, "maybe\n");
    ASSERT_EQ(l.drops(), 1000U);
    std::string errors;
    EXPECT_TRUE(test::poll_until([&] {
        errors = test::read_file(dir / "errors.log");
        return !errors.empty();
    }, 10s));
    // The single report carries both the drops since the last report and the total, which are
    // equal here.
    EXPECT_TRUE(std::regex_match(errors, std::regex(R"(\[.+\] ERROR type=log_drop dropped=1000 total_drops=1000\n)")))
        << errors;
    EXPECT_TRUE(test::poll_until(
        [&] { return test::read_file(dir / "alerts.log").find("taken\n") != std::string::npos; }, 10s));
}

// Regression: a size limit of 0 rotated before every line, leaving the last six lines;
// and the limit is decimal megabytes, not 1,048,576-byte ones.
TEST(AlertLogger, RotatesAtDecimalMegabytesWithAFloorOfOne) {
    struct Case {
        const char* name;
        std::size_t existing;  // bytes already in alerts.log
        std::uint64_t max_mb;
        int lines;  // the size is checked before each line
        bool rotated;
    };
    // The size already in the file is compared with the limit before a line is written. So
    // 1,000,000 bytes under 1 MB rotates, 999,999 does not, and five short lines on 10 bytes never
    // reach the 1 MB floor.
    const Case cases[] = {
        {"1,000,000 bytes fill 1 MB", 1'000'000, 1, 1, true},
        {"999,999 bytes do not", 999'999, 1, 1, false},
        {"2,000,000 bytes fill 2 MB", 2'000'000, 2, 1, true},
        {"0 MB is 1 MB: small files are kept", 10, 0, 5, false},
        {"0 MB is 1 MB: a full one rotates", 1'000'000, 0, 1, true},
    };
    const test::LogCapture log("info");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::write_file(dir / "alerts.log", std::string(c.existing, 'x'));
        {
            auto logger = AlertLogger::init(dir.path(), 64, c.max_mb);
            ASSERT_TRUE(logger.has_value());
            for (int i = 0; i < c.lines; ++i) (*logger)->log_alert("192.0.2.1", "192.0.2.2", 1, 2, "UDP", "r");
        }
        const std::string live = test::read_file(dir / "alerts.log");
        EXPECT_EQ(test::count_of(live, "] ALERT "), static_cast<std::size_t>(c.lines));
        // After a rotation the live file starts with a new bracketed line instead of the old x
        // bytes.
        EXPECT_EQ(live.starts_with('x'), !c.rotated);
        EXPECT_EQ(copies_of(dir.path(), "alerts.log").size(), c.rotated ? 1U : 0U);
    }
    // The warning comes once per init with 0 MB, which is two of the cases.
    EXPECT_EQ(test::count_of(log.text(),
                             "WARN  max_file_size_mb 0 is below the 1 MB floor — rotating security logs at 1 MB"),
              2U);
}

TEST(AlertLogger, InitFailsOnAnUnusableDirectory) {
    test::TempDir dir;
    test::write_file(dir / "file", "x");
    EXPECT_FALSE(AlertLogger::init(dir / "file", 16, 100).has_value());
    // A regular file and a directory where files cannot be created both fail.
    EXPECT_FALSE(AlertLogger::init("/proc/self", 16, 100).has_value());
}

}  // namespace
}  // namespace tarvo::logger
