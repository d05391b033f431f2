/*
 * Checks that retention_pass deletes only old, regular log files. Those are files ending in .log,
 * rotated copies and dated copies. It spares files the writers keep open, today's dated file,
 * other names and directories. It also checks the count and bytes it reports, and that an empty
 * directory gives zeros while a missing one gives no result.
 */
#include "logger/retention.h"

#include <sys/time.h>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "support/temp_dir.h"

namespace tarvo::logger {
namespace {

// Sets both the access and modification time, in whole seconds, since utimes takes the pair in
// that order.
void age(const std::filesystem::path& p, std::chrono::system_clock::time_point when) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
    const timeval tv[2] = {{secs.count(), 0}, {secs.count(), 0}};
    ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(RetentionPass, RemovesOldLogFilesOnly) {
    test::TempDir dir;
    const auto now = std::chrono::system_clock::now();
    // The 31-day and 29-day ages put the cutoff somewhere between them, so the test does not
    // depend on its exact value.
    const auto old = now - std::chrono::hours(24 * 31);
    const auto recent = now - std::chrono::hours(24 * 29);
    struct File {
        const char* name;
        std::chrono::system_clock::time_point mtime;
        std::size_t size;
        bool removed;
    };
    // The name is built by utc_date from the same now, so it is the file a writer would use today;
    // it must survive even with an old time.
    const std::string todays_file = "tarvo.log." + utc_date(now);
    const File files[] = {
        {"debug.log", old, 1'500'000, true},
        {"alerts.log.20240101-000000", old, 1'000'000, true},
        {"tarvo.log.2024-01-01", old, 10, true},
        {"notes.txt", old, 10, false},
        {".log", old, 10, false},  // a dot file has no extension
        {"recent.log", recent, 10, false},
        // Held open by the writers, however old (regression: the pass could unlink one
        // the security writer had just opened, and its lines went nowhere).
        {"errors.log", old, 10, false},
        {"alerts.log", old, 10, false},
        {"traffic.log", old, 10, false},
        {todays_file.c_str(), old, 10, false},
    };
    for (const auto& f : files) {
        test::write_file(dir / f.name, std::string(f.size, 'x'));
        age(dir / f.name, f.mtime);
    }
    std::filesystem::create_directory(dir / "old.log");  // a directory is never deleted
    age(dir / "old.log", old);

    const auto result = retention_pass(dir.path(), now);
    ASSERT_TRUE(result.has_value());
    // The three removed files are 1,500,000 + 1,000,000 + 10 bytes, which is 2,500,010.
    EXPECT_EQ(result->files, 3U);
    EXPECT_EQ(result->freed_bytes, 2'500'010U);
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(std::filesystem::exists(dir / f.name), !f.removed);
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "old.log"));
}

TEST(RetentionPass, EmptyAndMissingDirectories) {
    test::TempDir dir;
    const auto result = retention_pass(dir.path(), std::chrono::system_clock::now());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->files, 0U);
    EXPECT_EQ(result->freed_bytes, 0U);
    // A directory that does not exist is an error, not an empty pass.
    EXPECT_FALSE(retention_pass(dir / "missing", std::chrono::system_clock::now()).has_value());
}

}  // namespace
}  // namespace tarvo::logger
