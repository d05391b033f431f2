/*
 * Checks that the page built into the executable equals web/dashboard.html from the repository,
 * with each inline marker replaced by the matching uPlot file from node_modules. The test builds
 * the expected text itself: it reads the HTML, finds each marker, splices the library text in at
 * that spot, and then compares the result byte for byte with page().
 */
#include "dashboard/page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tarvo::dashboard {
namespace {

// Binary mode keeps line endings as stored. An unreadable path records a non-fatal failure and
// yields an empty string, which each caller's empty check then stops on.
std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The executable serves what the repository holds, not a stale or altered copy: the page
// with its chart library written in where its markers stand.
TEST(DashboardPage, EmbedsTheHtmlFileWithItsChartLibrary) {
    std::string expected = read_file(TARVO_REPO_DIR "/web/dashboard.html");
    ASSERT_FALSE(expected.empty());
    const struct {
        const char* marker;
        const char* file;
    } inlined[] = {
        {"/*@inline uplot.js@*/", TARVO_REPO_DIR "/web/node_modules/uplot/dist/uPlot.iife.min.js"},
        {"/*@inline uplot.css@*/", TARVO_REPO_DIR "/web/node_modules/uplot/dist/uPlot.min.css"},
    };
    for (const auto& i : inlined) {
        SCOPED_TRACE(i.marker);
        const auto at = expected.find(i.marker);
        ASSERT_NE(at, std::string::npos) << "web/dashboard.html lacks the marker";
        const std::string text = read_file(i.file);
        ASSERT_FALSE(text.empty());
        expected.replace(at, std::string(i.marker).size(), text);
    }
    const std::string_view embedded = page();
    // The size check reports both lengths when the pages differ. The next line uses EXPECT_TRUE so
    // that a mismatch prints its message rather than the whole page.
    EXPECT_EQ(embedded.size(), expected.size());
    EXPECT_TRUE(embedded == expected) << "the embedded page differs from web/dashboard.html";
    EXPECT_EQ(embedded.find("/*@inline"), std::string_view::npos);
    // Confirms that the script body was actually written in, not only that the markers are gone.
    EXPECT_THAT(std::string(embedded), ::testing::HasSubstr("var uPlot="));
}

}  // namespace
}  // namespace tarvo::dashboard
