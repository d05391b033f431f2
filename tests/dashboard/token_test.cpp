/*
 * Tests how session tokens are made, how a token is taken from an authorization header value, and
 * how a presented token is compared with the session token. make_session_token takes an optional
 * byte source, so the test can feed it fixed or failing bytes.
 */
#include "dashboard/token.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace tarvo::dashboard {
namespace {

TEST(SessionToken, IsSixtyFourLowercaseHexDigitsOfTheSource) {
    // Byte i is set to i*8, so byte 1 is 0x08 and byte 31 is 248, written "f8". The expected
    // string is these 32 bytes as 64 hex digits.
    const auto counting = [](std::span<std::uint8_t> out) -> Expected<Ok, std::string> {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 8);
        return Ok{};
    };
    const auto token = make_session_token(counting);
    ASSERT_TRUE(token);
    // Zero-padded, two digits a byte, in order.
    EXPECT_EQ(*token, "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8");

    std::set<std::string> seen;
    // Three draws from the default source must each be 64 lowercase hex digits, and no two may be
    // equal.
    for (int i = 0; i < 3; ++i) {
        const auto real = make_session_token();
        ASSERT_TRUE(real) << real.error();
        EXPECT_TRUE(std::regex_match(*real, std::regex("[0-9a-f]{64}")));
        seen.insert(*real);
    }
    EXPECT_EQ(seen.size(), 3U);

    // When the byte source fails, its error text must come back unchanged and no token is made.
    const auto failing = [](std::span<std::uint8_t>) -> Expected<Ok, std::string> {
        return Unexpected(std::string("Function not implemented"));
    };
    const auto none = make_session_token(failing);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Function not implemented");
}

TEST(SessionToken, OnlyTheBearerSchemeOfVisibleTextPresentsAToken) {
    const struct {
        const char* header;
        const char* token;
    } cases[] = {
        {"Bearer abc", "abc"},
        {"Bearer a\tb", "a\tb"},
        {"bearer abc", ""},
        {"BEARER abc", ""},
        {"Bearer  abc", " abc"},  // two spaces: the space belongs to the token, which then fails
        {"Bearerabc", ""},
        {"Basic abc", ""},
        {"", ""},
        {"Bearer abc\x7f", ""},
        {"Bearer \xc3\xa9", ""},
    };
    // The prefix must be exactly "Bearer " with that case. After it, tab and printable ASCII pass
    // through. A DEL byte or a non-ASCII byte gives an empty result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(presented_token(c.header), c.token);
    }
}

TEST(SessionToken, MatchesOnlyTheWholeToken) {
    const std::string session(64, 'a');
    EXPECT_TRUE(token_matches(session, session));
    EXPECT_FALSE(token_matches(session.substr(0, 63), session));
    EXPECT_FALSE(token_matches(session + "a", session));
    EXPECT_FALSE(token_matches(std::string(63, 'a') + "b", session));
    EXPECT_FALSE(token_matches("b" + std::string(63, 'a'), session));
    // An empty session token never matches, not even an empty presented token.
    EXPECT_FALSE(token_matches("", ""));
}

}  // namespace
}  // namespace tarvo::dashboard
