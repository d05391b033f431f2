#include "blocker/nft.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>
#include <string>

#include "blocker/nft_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarvo::blocker {
namespace {

// True when this process has no child left, reaped or not.
bool no_children() {
    return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

struct RunnerCase {
    const char* name;
    int status;
    std::string stderr_text;
    std::string before_stdin;          // shell run by the fake before it reads
    std::optional<std::string> error;  // display text; nullopt: success
    bool idempotent_line = false;      // the DEBUG "already present" line
};

const RunnerCase kRunnerCases[] = {
    {"success", 0, "", "", std::nullopt},
    {"exit_status_and_trimmed_stderr", 1, "\n  Error: syntax error, unexpected junk\n\n", "",
     "nftables error: nft exit=exit status: 1 stderr=Error: syntax error, unexpected junk"},
    {"file_exists", 1, "Error: Could not process rule: File exists\n", "", std::nullopt, true},
    {"already_exists", 1, "Error: set 'blocked_ips' already exists\n", "", std::nullopt, true},
    {"exists_wording_is_case_sensitive", 1, "file EXISTS", "",
     "nftables error: nft exit=exit status: 1 stderr=file EXISTS"},
    // The runner leaves absence to its callers: only unblock treats it as success.
    {"no_such_file", 1, "Error: Could not process rule: No such file or directory\n", "",
     "nftables error: nft exit=exit status: 1 stderr=Error: Could not process rule: No such file "
     "or directory"},
    {"invalid_utf8_replaced", 2, "bad \xff\xfe byte \xe2\x82", "",
     "nftables error: nft exit=exit status: 2 stderr=bad \xEF\xBF\xBD\xEF\xBF\xBD byte "
     "\xEF\xBF\xBD"},
    {"killed_by_signal", 0, "", "kill -KILL $$",
     "nftables error: nft exit=signal: 9 (SIGKILL) stderr="},
};

TEST(NftRunner, ReportsEachOutcomeAndReapsTheChild) {
    for (const auto& c : kRunnerCases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        test::FakeNft nft;
        nft.answer(c.status, c.stderr_text, c.before_stdin);
        const std::string script = "add element inet tarvo blocked_ips { 203.0.113.7 }\n";
        const auto result = run_nft_script(script);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().display(), *c.error);
        } else {
            EXPECT_TRUE(result.has_value()) << result.error().display();
        }
        if (c.before_stdin.empty()) {
            EXPECT_EQ(nft.scripts(), script);
            EXPECT_EQ(nft.args(), "-f -\n");
        }
        EXPECT_EQ(test::count_of(log.text(), "nft: element already present (idempotent)"),
                  c.idempotent_line ? 1U : 0U);
        EXPECT_TRUE(no_children());
    }
}

// Sequential reads would wait on standard output while nft blocks writing standard error,
// and a sequential write would wait on nft while it blocks writing either.
TEST(NftRunner, DrainsBothOutputsWhileWriting) {
    test::FakeNft nft;
    nft.answer(3, "", "head -c 300000 /dev/zero; head -c 300000 /dev/zero | tr '\\0' x >&2");
    const std::string script(1 << 20, '#');
    const auto result = run_nft_script(script);
    ASSERT_FALSE(result.has_value());
    const std::string prefix = "nftables error: nft exit=exit status: 3 stderr=";
    const std::string text = result.error().display();
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    // Kept up to the runner's limit of 64 KiB, all of it nft's.
    EXPECT_EQ(text.substr(prefix.size()), std::string(64 * 1024, 'x'));
    EXPECT_EQ(nft.scripts(), script);
    EXPECT_TRUE(no_children());
}

TEST(NftRunner, SpawnFailureWhenNftIsNotOnPath) {
    test::TempDir empty;
    test::PathOverride path(empty.path());
    const auto result = run_nft_script("list tables\n");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "nftables error: nft spawn failed: No such file or directory");
    // Not nft's own words: an unblock must not read "No such file" in it as "already gone".
    EXPECT_FALSE(nft_stderr_of(result.error()).has_value());
}

TEST(NftRunner, WriteErrorWhenNftQuitsBeforeReadingAndTheChildIsStillReaped) {
    test::FakeNft nft;
    nft.answer(0, "", "exit 4");
    // Far more than a pipe holds, so the write meets the closed read end.
    const std::string script(4 << 20, '#');
    const auto result = run_nft_script(script);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "nftables error: nft stdin write: Broken pipe");
    EXPECT_TRUE(no_children());
}

TEST(NftRunner, StderrOfSeparatesNftsWordsFromTheRunnersOwn) {
    const struct {
        BlockError error;
        std::optional<std::string> stderr_text;
    } cases[] = {
        {BlockError::nftables("nft exit=exit status: 1 stderr=Error: No such file or directory"),
         "Error: No such file or directory"},
        {BlockError::nftables("nft exit=signal: 9 (SIGKILL) stderr="), ""},
        {BlockError::nftables("nft spawn failed: No such file or directory"), std::nullopt},
        {BlockError::nftables("nft wait: No child processes"), std::nullopt},
        {BlockError::process("nft exit=exit status: 1 stderr=x"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.text);
        const auto got = nft_stderr_of(c.error);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.stderr_text);
    }
}

}  // namespace
}  // namespace tarvo::blocker
