#include "logger/alert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <ctime>
#include <thread>

#include "logger/logger.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace tarvo::logger {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::vector<std::string> copies_of(const std::filesystem::path& dir, const std::string& live) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.size() > live.size() && name.starts_with(live + ".")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(RotatingFile, RotatesBeforeTheFirstWriteWhenAlreadyFull) {
    test::TempDir dir;
    test::write_file(dir / "alerts.log", std::string(150, 'x'));
    auto f = RotatingFile::open(dir / "alerts.log", 100);
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(f->size(), 150U);
    EXPECT_TRUE(f->write("new line\n"));
    f->flush();
    EXPECT_EQ(test::read_file(dir / "alerts.log"), "new line\n");
    const auto copies = copies_of(dir.path(), "alerts.log");
    ASSERT_EQ(copies.size(), 1U);
    EXPECT_TRUE(std::regex_match(copies[0], std::regex(R"(alerts\.log\.\d{8}-\d{6})"))) << copies[0];
    EXPECT_EQ(test::read_file(dir / copies[0]), std::string(150, 'x'));
}

// Regression: two rotations within one second produced the same name and the second
// replaced the first copy.
TEST(RotatingFile, KeepsFiveNewestCopiesAndLosesNoneWithinASecond) {
    test::TempDir dir;
    test::write_file(dir / "alerts.log.20200101-000000", "other file's copy\n");
    auto f = RotatingFile::open(dir / "traffic.log", 5);  // every 5-byte line fills the file
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->write("l00\n\n"));
    EXPECT_TRUE(f->write("l01\n\n"));  // one rotation
    EXPECT_TRUE(f->write("l02\n\n"));  // a second within the same second, almost surely
    f->flush();
    auto copies = copies_of(dir.path(), "traffic.log");
    ASSERT_EQ(copies.size(), 2U);
    EXPECT_EQ(test::read_file(dir / copies[0]), "l00\n\n");  // name order is age order
    EXPECT_EQ(test::read_file(dir / copies[1]), "l01\n\n");

    for (int i = 3; i < 8; ++i) EXPECT_TRUE(f->write("l0" + std::to_string(i) + "\n\n"));  // 7 rotations in all
    f->flush();
    copies = copies_of(dir.path(), "traffic.log");
    ASSERT_EQ(copies.size(), 5U);
    std::vector<std::string> contents;
    for (const auto& c : copies) contents.push_back(test::read_file(dir / c));
    EXPECT_EQ(contents, (std::vector<std::string>{"l02\n\n", "l03\n\n", "l04\n\n", "l05\n\n", "l06\n\n"}));
    EXPECT_EQ(test::read_file(dir / "traffic.log"), "l07\n\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "alerts.log.20200101-000000"));
}

TEST(AlertLogger, WritesLinesInTheirFormats) {
    test::TempDir dir;
    {
        auto logger = AlertLogger::init(dir.path(), 64, 100);
        ASSERT_TRUE(logger.has_value()) << logger.error();
        (*logger)->log_block("2001:db8::1", "local", 0, 0, "DETECT", "SYN_SCAN:SYN scan (half-open) — nmap -sS");
        (*logger)->log_alert("192.0.2.1", "198.51.100.2", 5353, 53, "UDP", "proc=unknown");
        (*logger)->log_normal("192.0.2.1", "198.51.100.2", 1000, 443, "PROTO(47)", "curl");
    }  // destruction writes out the queue
    const std::string ts = R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}\] )";
    EXPECT_TRUE(std::regex_match(
        test::read_file(dir / "alerts.log"),
        std::regex(ts + "BLOCK src=2001:db8::1:0 dst=local:0 proto=DETECT rule=SYN_SCAN:SYN scan \\(half-open\\) — nmap -sS\n" +
                   ts + "ALERT src=192.0.2.1:5353 dst=198.51.100.2:53 proto=UDP rule=proc=unknown\n")))
        << test::read_file(dir / "alerts.log");
    EXPECT_TRUE(std::regex_match(test::read_file(dir / "traffic.log"),
                                 std::regex(ts + "NORMAL src=192.0.2.1:1000 dst=198.51.100.2:443 proto=PROTO\\(47\\) proc=curl\n")))
        << test::read_file(dir / "traffic.log");
    EXPECT_EQ(test::read_file(dir / "errors.log"), "");
    EXPECT_FALSE(std::filesystem::exists(dir / ".tarvo_write_test"));
}

// The writer stamps a line with the time its event happened, however long the line waited.
TEST(AlertLogger, StampsLinesWithTheEventsTime) {
    test::TempDir dir;
    const auto steady_now = std::chrono::steady_clock::now();
    const auto wall_now = std::chrono::system_clock::now();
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
        tm.tm_isdst = -1;
        const auto stamped = std::chrono::system_clock::from_time_t(std::mktime(&tm));
        const auto expected = wall_now - age;
        EXPECT_LT(std::chrono::abs(stamped - expected), 5s) << line;
    }
}

TEST(AlertLogger, DropReportsComeInStepsOfAThousand) {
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
        return l.drops() == before;
    }, 10s));
    ASSERT_LT(l.drops(), 1000U);
    // Exactly 1,000 drops: one report is due, and only one, whenever the idle tick comes.
    while (l.drops() < 1000) l.queue_line(AlertLogger::FileKind::Alerts, "maybe\n");
    ASSERT_EQ(l.drops(), 1000U);
    std::string errors;
    EXPECT_TRUE(test::poll_until([&] {
        errors = test::read_file(dir / "errors.log");
        return !errors.empty();
    }, 10s));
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
        EXPECT_EQ(live.starts_with('x'), !c.rotated);
        EXPECT_EQ(copies_of(dir.path(), "alerts.log").size(), c.rotated ? 1U : 0U);
    }
    EXPECT_EQ(test::count_of(log.text(),
                             "WARN  max_file_size_mb 0 is below the 1 MB floor — rotating security logs at 1 MB"),
              2U);
}

// Regression: on a filesystem that refuses RENAME_NOREPLACE with EINVAL the file was
// never moved aside again and grew without bound.
TEST(RotatingFile, RotatesWhereNoReplaceRenameIsRefused) {
    static int refusals = 0;
    const NoReplaceRename refuse = [](const char*, const char*) {
        ++refusals;
        errno = EINVAL;
        return -1;
    };
    test::TempDir dir;
    auto f = RotatingFile::open(dir / "alerts.log", 5, refuse);
    ASSERT_TRUE(f.has_value());
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(f->write("l0" + std::to_string(i) + "\n\n"));  // 3 rotations
    f->flush();
    EXPECT_GE(refusals, 3);
    // The checked rename keeps copies made within one second apart, as the kernel would.
    std::vector<std::string> contents;
    for (const auto& c : copies_of(dir.path(), "alerts.log")) contents.push_back(test::read_file(dir / c));
    EXPECT_EQ(contents, (std::vector<std::string>{"l00\n\n", "l01\n\n", "l02\n\n"}));
    EXPECT_EQ(test::read_file(dir / "alerts.log"), "l03\n\n");
}

// Regression: copies were pruned by name, and names are local time: after the clock
// falls back an hour, the newest copies sort first and were the ones deleted.
TEST(RotatingFile, PrunesTheOldestCopiesByModificationTime) {
    test::TempDir dir;
    const auto now = std::filesystem::file_time_type::clock::now();
    // Five older copies whose names sort after any copy made today.
    for (int i = 0; i < 5; ++i) {
        const auto name = dir / ("traffic.log.20991231-00000" + std::to_string(i));
        test::write_file(name, "old " + std::to_string(i) + "\n");
        std::filesystem::last_write_time(name, now - std::chrono::hours(10 - i));
    }
    test::write_file(dir / "traffic.log", "newest\n");
    auto f = RotatingFile::open(dir / "traffic.log", 5);
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->write("live\n"));  // rotates: six copies, one too many
    f->flush();
    std::vector<std::string> contents;
    for (const auto& c : copies_of(dir.path(), "traffic.log")) contents.push_back(test::read_file(dir / c));
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"newest\n", "old 1\n", "old 2\n", "old 3\n", "old 4\n"}));
}

TEST(AlertLogger, InitFailsOnAnUnusableDirectory) {
    test::TempDir dir;
    test::write_file(dir / "file", "x");
    EXPECT_FALSE(AlertLogger::init(dir / "file", 16, 100).has_value());
    EXPECT_FALSE(AlertLogger::init("/proc/self", 16, 100).has_value());
}

TEST(Rings, CapacityAndCuts) {
    Ring<int> ring(3);
    for (int i = 1; i <= 5; ++i) ring.push(i);
    EXPECT_EQ(ring.snapshot(), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(Ring<int>(0).capacity(), 1U);

    const std::string process(40, 'p');
    const std::string detail(100, 'd');
    const auto block = LogEntry::make("12:00:00.000", LogLevel::Block, "a", "b", 1, 2, "TCP", process, detail);
    EXPECT_EQ(block.process, std::string(32, 'p'));
    EXPECT_EQ(block.detail, std::string(64, 'd'));
    const auto normal = LogEntry::make("12:00:00.000", LogLevel::Normal, "a", "b", 1, 2, "TCP", process, detail);
    EXPECT_EQ(normal.detail, detail);
    // Characters, not bytes: a multi-byte character is never split.
    EXPECT_EQ(cut_chars("ab—cd", 3), "ab—");
    EXPECT_EQ(cut_chars("ab", 3), "ab");
}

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
    done.store(true);
    refresher.join();
    EXPECT_EQ(bad, 0);
}

// The texts are formatted once per second and reused: they must still follow the clock
// from one second to the next.
TEST(ClockText, FollowsTheLocalTimeAcrossSeconds) {
    const auto seconds_now = [] {
        return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    };
    const auto strftime_text = [](std::time_t t, const char* format) {
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[64];
        return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
    };
    int checked = 0;
    for (int attempt = 0; attempt < 10 && checked < 2; ++attempt) {
        const std::time_t before = seconds_now();
        const std::string clock(local_clock_text().view());
        const std::string line = local_line_timestamp();
        if (seconds_now() != before) continue;  // a second boundary fell in between
        EXPECT_EQ(clock.substr(0, 9), strftime_text(before, "%H:%M:%S") + ".");
        EXPECT_EQ(line.substr(0, 20), strftime_text(before, "%Y-%m-%dT%H:%M:%S") + ".");
        EXPECT_EQ(line.substr(23), strftime_text(before, "%z"));
        ++checked;
        std::this_thread::sleep_for(std::chrono::milliseconds(1010));
    }
    EXPECT_EQ(checked, 2);
}

}  // namespace
}  // namespace tarvo::logger
