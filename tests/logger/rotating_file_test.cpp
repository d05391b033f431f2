#include "logger/rotating_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "logger/rotated_copies.h"
#include "support/temp_dir.h"

namespace tarvo::logger {
namespace {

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

}  // namespace
}  // namespace tarvo::logger
