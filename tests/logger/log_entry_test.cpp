/*
 * Checks that LogEntry::make cuts process to 32 and detail to 64 characters for a Block entry,
 * keeps a Normal entry's detail whole, and that cut_chars counts characters rather than bytes.
 */
#include "logger/log_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::logger {
namespace {

TEST(LogEntry, CutsProcessAndDetailByCharacters) {
    const std::string process(40, 'p');
    const std::string detail(100, 'd');
    const auto block = LogEntry::make("12:00:00.000", LogLevel::Block, "a", "b", 1, 2, "TCP", process, detail);
    EXPECT_EQ(block.process, std::string(32, 'p'));
    EXPECT_EQ(block.detail, std::string(64, 'd'));
    const auto normal = LogEntry::make("12:00:00.000", LogLevel::Normal, "a", "b", 1, 2, "TCP", process, detail);
    EXPECT_EQ(normal.detail, detail);
    // Characters, not bytes: a multi-byte character is never split.
    EXPECT_EQ(cut_chars("ab—cd", 3), "ab—");
    // Text shorter than the limit comes back unchanged.
    EXPECT_EQ(cut_chars("ab", 3), "ab");
}

}  // namespace
}  // namespace tarvo::logger
