#include "dashboard/page.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tarvo::dashboard {
namespace {

// The executable serves what the repository holds, not a stale or altered copy.
TEST(DashboardPage, EmbedsTheHtmlFileByteForByte) {
    std::ifstream file(TARVO_REPO_DIR "/web/dashboard.html", std::ios::binary);
    ASSERT_TRUE(file) << "cannot read web/dashboard.html";
    const std::string expected{std::istreambuf_iterator<char>(file),
                               std::istreambuf_iterator<char>()};
    ASSERT_FALSE(expected.empty());
    const std::string_view embedded = page();
    EXPECT_EQ(embedded.size(), expected.size());
    EXPECT_TRUE(embedded == expected) << "the embedded page differs from web/dashboard.html";
}

}  // namespace
}  // namespace tarvo::dashboard
