/*
 * Tests NftSession against a live kernel in a private network namespace, and nft_message_of's
 * split of nft's own words from the runner's. The fixture skips unless running as root and able to
 * enter a namespace, then creates table t with the timeout set s that every case writes to. Each
 * case runs one script and checks three things: success or the exact error display, and whether
 * the idempotent DEBUG line was logged. The final deletes then show which elements the cases
 * really left in the set.
 */
#include "blocker/nft.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/log_capture.h"
#include "support/private_netns.h"

namespace tarvo::blocker {
namespace {

// libnftables against the kernel of a network namespace of the test's own.
class NftSessionKernel : public ::testing::Test {
protected:
    // Both skips come before any nft call, so machines without root or namespace support report
    // skipped rather than failed.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
        netns_.emplace();
        if (!netns_->entered()) GTEST_SKIP() << "cannot create a network namespace";
        session_.emplace();
        ASSERT_TRUE(session_->run("add table inet t\n"
                                  "add set inet t s { type ipv4_addr; flags timeout; }\n")
                        .has_value());
    }
    // The session is dropped before the namespace, the reverse of setup, so it ends while the
    // namespace it was opened in still exists.
    void TearDown() override {
        session_.reset();
        netns_.reset();
    }

    // Held in optionals so construction waits until the root and namespace checks in SetUp have
    // passed.
    std::optional<test::PrivateNetns> netns_;
    std::optional<NftSession> session_;
};

TEST_F(NftSessionKernel, ReportsEachOutcome) {
    const struct {
        const char* name;
        const char* script;
        std::optional<std::string> error;  // display text; nullopt: success
        bool idempotent_line = false;      // the DEBUG "already present" line
    } cases[] = {
        {"success", "add element inet t s { 192.0.2.1 }\n", std::nullopt},
        {"exists_is_success", "create set inet t s { type ipv4_addr; }\n", std::nullopt, true},
        // Absence is left to the callers: only unblock takes it as success.
        {"absent_element", "delete element inet t s { 192.0.2.9 }\n",
         "nftables error: libnftables: Error: Could not process rule: No such file or directory"},
        // Only nft's "Error:" lines, not the echoed command and its carets.
        {"syntax_error", "add element inet t s { 192.0.2.1 \n",
         "nftables error: libnftables: Error: syntax error, unexpected newline, expecting comma "
         "or '}'"},
        // A transaction is whole or nothing: the good element of a failing script is not in.
        {"one_bad_line_fails_all",
         "add element inet t s { 192.0.2.7 }\ndelete element inet t s { 192.0.2.8 }\n",
         "nftables error: libnftables: Error: Could not process rule: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so the idempotent-line check sees only this case's log.
        test::LogCapture log;
        const auto result = session_->run(c.script);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().display(), *c.error);
        } else {
            EXPECT_TRUE(result.has_value()) << result.error().display();
        }
        EXPECT_EQ(log.text().find("nft: element already present (idempotent)") != std::string::npos,
                  c.idempotent_line);
    }
    EXPECT_FALSE(session_->run("delete element inet t s { 192.0.2.7 }\n").has_value());
    EXPECT_TRUE(session_->run("delete element inet t s { 192.0.2.1 }\n").has_value());
}

TEST(NftMessage, SeparatesNftsWordsFromTheRunnersOwn) {
    const struct {
        BlockError error;
        std::optional<std::string> words;
    } cases[] = {
        {BlockError::nftables("libnftables: Error: No such file or directory"),
         "Error: No such file or directory"},
        {BlockError::nftables("libnftables could not create a context"), std::nullopt},
        {BlockError::nftables("process block limit of 1 addresses reached"), std::nullopt},
        {BlockError::process("libnftables: Error: x"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.text);
        // Per the cases, only an nftables error whose text starts with "libnftables: " followed by
        // "Error:" yields words, with that prefix removed; a process error with the same text
        // yields none.
        const auto got = nft_message_of(c.error);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.words);
    }
}

}  // namespace
}  // namespace tarvo::blocker
