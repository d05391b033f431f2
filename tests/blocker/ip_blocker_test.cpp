/*
 * Tests for the nftables blocker, its block cache, and the text of its errors and block origins.
 * Most tests build the blocker through Harness, which replaces the nft runner with a recorder that
 * answers with a chosen error or success and replaces both clocks with values the test steps by
 * hand. Each test can then check the exact scripts sent, what is cached and recorded, the ids and
 * logs, the caps and batching, and what is announced to the fleet, without touching the kernel.
 * The LinuxBlockerKernel fixture runs the real nft as root inside a private network namespace, and
 * skips otherwise. Its tests check the kernel sets, timed expiry done by the kernel, and real TCP
 * traffic through the chains.
 */
#include "blocker/ip_blocker.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/command.h"
#include "support/log_capture.h"
#include "support/poll.h"
#include "support/private_netns.h"
#include "support/temp_dir.h"
#include "util/unique_fd.h"

namespace tarvo::blocker {
namespace {

using namespace std::chrono_literals;
using WallTime = std::chrono::system_clock::time_point;

// Unwraps the parse directly, so every caller passes an address literal that is known to parse.
IpAddr ip(const char* text) {
    return IpAddr::parse(text).value();
}

// 10.x.y.z for the n-th address of a bulk run.
IpAddr nth_v4(std::uint32_t n) {
    return IpAddr::v4(0x0A000000U + n);
}

// Builds the error a failed libnftables run reports, with its stderr after a "libnftables: "
// prefix. Its display() then reads "nftables error: libnftables: <stderr>". The unblock tests rely
// on this prefix to tell nft's own words apart from a failure of the runner itself.
BlockError nft_said(const char* stderr_text) {
    return BlockError::nftables(fmt::format("libnftables: {}", stderr_text));
}

// Records every script and answers with `next` (success when unset); the clocks are
// stepped by hand.
struct Harness {
    // Every script the blocker handed to the runner, in the order it was run.
    std::vector<std::string> scripts;
    // While set, every run fails with a copy of this error. Tests set or reset it between calls to
    // fail one particular step.
    std::optional<BlockError> next;
    // A fixed start on a whole second, so the seconds part of a fresh block's id can be predicted
    // through seconds().
    WallTime wall = WallTime{} + std::chrono::seconds(1'765'000'000);
    // The monotonic clock behind rate-limited logging. Tests move it with +=, apart from the wall
    // clock.
    std::chrono::steady_clock::time_point steady{};

    // The runner and both clocks capture this Harness, so it must outlive any blocker built from
    // these options.
    LinuxBlockerOptions options() {
        LinuxBlockerOptions o;
        // Records the script before it answers, so a failed run is still counted in scripts.
        o.runner = [this](std::string_view script) -> Expected<Ok, BlockError> {
            scripts.emplace_back(script);
            if (next) return Unexpected(*next);
            return Ok{};
        };
        // Both clocks read the fields on every call, so assigning to wall or steady moves time for
        // the blocker at once.
        o.wall_clock = [this] { return wall; };
        o.steady_clock = [this] { return steady; };
        return o;
    }
    // A blocker past its setup, with the setup's scripts forgotten.
    LinuxBlockerPtr blocker() {
        // create already runs the table delete and the setup script through the recorder. Clearing
        // afterwards makes scripts[0] the first script the test itself caused.
        auto b = LinuxBlocker::create(options());
        scripts.clear();
        return b;
    }
    // Whole seconds of the wall clock since the epoch, the form in which the id of a freshly
    // installed block ends ("tarvo-<ip>-<seconds>").
    std::string seconds() const {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count());
    }
};

// The setup text, byte for byte. Both sets carry the timeout flag, so elements can expire on their
// own. Input drops packets whose source or destination is in a set, and output drops by
// destination. That makes six drop rules, the count the kernel restart test looks for.
constexpr const char* kSetupScript =
    "add table inet tarvo\n"
    "add set inet tarvo blocked_ips { type ipv4_addr; flags timeout; }\n"
    "add set inet tarvo blocked_ips6 { type ipv6_addr; flags timeout; }\n"
    "add chain inet tarvo input { type filter hook input  priority 0; policy accept; }\n"
    "add chain inet tarvo output { type filter hook output priority 0; policy accept; }\n"
    "add rule  inet tarvo input ip  saddr @blocked_ips drop\n"
    "add rule  inet tarvo input ip  daddr @blocked_ips drop\n"
    "add rule  inet tarvo input ip6 saddr @blocked_ips6 drop\n"
    "add rule  inet tarvo input ip6 daddr @blocked_ips6 drop\n"
    "add rule  inet tarvo output ip  daddr @blocked_ips drop\n"
    "add rule  inet tarvo output ip6 daddr @blocked_ips6 drop\n";
// Run before the setup, so a table left behind is replaced rather than doubled.
constexpr const char* kDeleteTable = "delete table inet tarvo\n";

TEST(LinuxBlocker, SetupScriptIsExact) {
    // Compared as a whole string, so any change to the rules or the spacing shows up here.
    EXPECT_EQ(LinuxBlocker::setup_script(), kSetupScript);
}

// A table left by an unclean exit is deleted first; only the setup's own failure matters.
TEST(LinuxBlocker, CreateReplacesTheTableAndLogsTheOutcome) {
    // A failure of the runner itself, without the "libnftables: " prefix. It means nft could not
    // run at all, so the setup is not attempted.
    const BlockError spawn = BlockError::nftables("libnftables could not create a context");
    const struct {
        const char* name;
        std::optional<BlockError> delete_answer;
        std::optional<BlockError> setup_answer;
        std::vector<std::string> scripts;
        std::string log;
    } cases[] = {
        {"left_over_table",
         std::nullopt,
         std::nullopt,
         {kDeleteTable, kSetupScript},
         "nftables TARVO table ready"},
        {"no_table_yet",
         nft_said("Error: Could not process rule: No such file or directory"),
         std::nullopt,
         {kDeleteTable, kSetupScript},
         "nftables TARVO table ready"},
        {"nft_missing",
         spawn,
         std::nullopt,
         {kDeleteTable},
         "nftables setup failed — run as root, error: \"nftables error: libnftables could not "
         "create a context\""},
        {"setup_refused",
         std::nullopt,
         nft_said("Error: Operation not permitted"),
         {kDeleteTable, kSetupScript},
         "error: \"nftables error: libnftables: Error: Operation not "
         "permitted\""},
    };
    // Each case gets its own log capture and harness, so scripts and log lines never carry over
    // from one case to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        Harness h;
        auto options = h.options();
        std::size_t run = 0;
        // Answers the first run (the delete) with delete_answer and every later run with
        // setup_answer. In the no_table_yet case the delete fails, yet the setup still runs and
        // succeeds.
        options.runner = [&](std::string_view script) -> Expected<Ok, BlockError> {
            h.scripts.emplace_back(script);
            // run++ is evaluated before the comparison, so only the first call takes the delete
            // answer.
            const auto& answer = run++ == 0 ? c.delete_answer : c.setup_answer;
            if (answer) return Unexpected(*answer);
            return Ok{};
        };
        const auto blocker = LinuxBlocker::create(options);
        EXPECT_EQ(h.scripts, c.scripts);
        // A substring check, because the log line carries more fields than the part the case
        // names.
        EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
}

TEST(LinuxBlocker, BlockTwiceRunsNftOnceAndAnswersTheSecondFromTheCache) {
    const struct {
        // requested is the form passed in; blocked is the normalized address used in the set, the
        // id and the listing.
        const char* requested;
        const char* blocked;  // the address as recorded and named in the id
        const char* set;
    } cases[] = {
        {"203.0.113.7", "203.0.113.7", "blocked_ips"},
        {"2001:db8::1", "2001:db8::1", "blocked_ips6"},
        // IPv4-mapped: the IPv6 set would never see the IPv4 traffic it names.
        {"::ffff:203.0.113.9", "203.0.113.9", "blocked_ips"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        test::LogCapture log;
        Harness h;
        const auto blocker = h.blocker();
        // The first request for an address runs nft once and reports installed.
        const auto first = blocker->block_permanent(ip(c.requested));
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->id, fmt::format("tarvo-{}-{}", c.blocked, h.seconds()));
        EXPECT_TRUE(first->installed);
        // One "add element" line, with the set chosen by the address family of the normalized
        // address; the doubled braces are fmt escapes for literal braces.
        EXPECT_EQ(h.scripts, std::vector<std::string>{fmt::format(
                                 "add element inet tarvo {} {{ {} }}\n", c.set, c.blocked)});
        EXPECT_NE(log.take().find(fmt::format(
                      "nftables block installed, ip: \"{}\", permanent: true", c.blocked)),
                  std::string::npos);

        // Asked again in either form: no nft run, the id without seconds.
        for (const char* again : {c.requested, c.blocked}) {
            const auto second = blocker->block_permanent(ip(again));
            ASSERT_TRUE(second.has_value());
            // A cache answer has no seconds in its id, unlike the id of the install.
            EXPECT_EQ(second->id, fmt::format("tarvo-{}", c.blocked));
            EXPECT_FALSE(second->installed);
            EXPECT_NE(log.take().find("Already blocked (cache)"), std::string::npos);
        }
        // Only the first of the three calls reached nft.
        EXPECT_EQ(h.scripts.size(), 1U);

        // The record keeps the normalized address and the id from the install, not the shorter id
        // of the cache answers.
        const auto entries = blocker->list();
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_EQ(entries[0].ip, ip(c.blocked));
        EXPECT_EQ(entries[0].id, first->id);
        EXPECT_EQ(entries[0].reason, "permanent-block");
        EXPECT_TRUE(entries[0].permanent);
    }
}

TEST(LinuxBlocker, FailedBlockRecordsNothing) {
    Harness h;
    const auto blocker = h.blocker();
    // Set after h.blocker(), so the setup itself succeeded and only the block fails.
    h.next = nft_said("Error: Could not process rule: Operation not permitted");
    const auto failed = blocker->block_permanent(ip("198.51.100.3"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(),
              "nftables error: libnftables: Error: Could not process rule: "
              "Operation not permitted");
    // A failed run leaves neither a record nor a cache entry, which is why the retry below runs
    // nft again: two scripts in all.
    EXPECT_TRUE(blocker->list().empty());
    h.next.reset();
    const auto retried = blocker->block_permanent(ip("198.51.100.3"));
    ASSERT_TRUE(retried.has_value());
    EXPECT_TRUE(retried->installed);
    EXPECT_EQ(h.scripts.size(), 2U);
}

// The cache drops half of itself when full; the dropped addresses are still answered from
// the map without an nft run.
TEST(LinuxBlocker, MapAnswersAfterCacheEviction) {
    Harness h;
    const auto blocker = h.blocker();
    // The number of blocks the cache holds before it evicts; the next insert drops half of it,
    // 32,768 addresses.
    constexpr std::uint32_t kFull = 65'536;
    {
        // Debug level for the cache's log target only, so its eviction line can be seen while
        // other output stays at warn.
        test::LogCapture log("warn,tarvo::blocker::cache=debug");
        for (std::uint32_t n = 0; n < kFull; ++n)
            ASSERT_TRUE(blocker->block_permanent(nth_v4(n)).has_value());
        EXPECT_EQ(log.take().find("Block cache evicted entries"), std::string::npos);
        // The 65,537th address triggers exactly one eviction.
        ASSERT_TRUE(blocker->block_permanent(nth_v4(kFull)).has_value());
        const std::string text = log.take();
        EXPECT_EQ(test::count_of(text, "Block cache evicted entries"), 1U);
        EXPECT_NE(text.find("evicted: 32768"), std::string::npos) << text;
    }
    // Each of the 65,537 blocks ran nft once. None was answered from the cache, because all of
    // them were distinct.
    EXPECT_EQ(h.scripts.size(), kFull + 1U);

    test::LogCapture log("info");
    std::optional<std::uint32_t> evicted;
    // Stops at the first address the cache no longer holds. That address is answered from the
    // record map, with the same cache-style id and still without an nft run.
    for (std::uint32_t n = 0; n < kFull && !evicted; ++n) {
        const auto again = blocker->block_permanent(nth_v4(n));
        ASSERT_TRUE(again.has_value());
        EXPECT_FALSE(again->installed);
        EXPECT_EQ(again->id, fmt::format("tarvo-{}", nth_v4(n)));
        // take() returns the captured text and clears it, so each pass checks only its own log
        // line.
        if (log.take().find("Already blocked (map)") != std::string::npos) evicted = n;
    }
    EXPECT_TRUE(evicted.has_value());
    EXPECT_EQ(h.scripts.size(), kFull + 1U);
    // Eviction touches only the cache; every record remains listed.
    EXPECT_EQ(blocker->list().size(), kFull + 1U);
}

TEST(LinuxBlocker, UnblockOfAnUntrackedAddressRunsNothing) {
    test::LogCapture log;
    Harness h;
    const auto blocker = h.blocker();
    // Unblocking an address that has no record returns false, not an error, and runs no script.
    const auto result = blocker->unblock(ip("192.0.2.55"));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    EXPECT_TRUE(h.scripts.empty());
    EXPECT_NE(log.text().find("Unblock: not tracked, ip: \"192.0.2.55\""), std::string::npos);
}

// Only nft saying the element is gone lifts the record without the kernel's word; every
// other failure leaves the block enforced, so it stays listed and blocked.
TEST(LinuxBlocker, UnblockKeepsTheRecordUnlessTheElementIsGone) {
    const struct {
        const char* name;
        // Null for a successful delete; otherwise the error nft answers with.
        std::optional<BlockError> answer;
        bool removed;
    } cases[] = {
        {"deleted", std::nullopt, true},
        {"table_gone", nft_said("Error: Could not process rule: No such file or directory"), true},
        {"element_deleted_by_hand", nft_said("Error: element does not exist"), true},
        {"not_found", nft_said("Error: set not found"), true},
        {"refused", nft_said("Error: Could not process rule: Operation not permitted"), false},
        // The runner's own failure says nothing about the element, whatever its words.
        {"no_context", BlockError::nftables("libnftables could not create a context: No such file"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        Harness h;
        const auto blocker = h.blocker();
        // Blocked in the IPv4-mapped form and unblocked in the plain form, which shows both forms
        // reach the same record.
        ASSERT_TRUE(blocker->block_permanent(ip("::ffff:192.0.2.9")).has_value());
        h.next = c.answer;
        const auto result = blocker->unblock(ip("192.0.2.9"));
        // The delete always names the IPv4 set and the plain address, whatever form the block was
        // asked in.
        EXPECT_EQ(h.scripts.back(), "delete element inet tarvo blocked_ips { 192.0.2.9 }\n");
        ASSERT_EQ(result.has_value(), c.removed);
        if (c.removed) {
            EXPECT_TRUE(*result);
            EXPECT_NE(log.text().find("nftables block removed, ip: \"192.0.2.9\""),
                      std::string::npos);
        } else {
            // A failure that keeps the record is returned unchanged to the caller.
            EXPECT_EQ(result.error().display(), c.answer->display());
        }
        EXPECT_EQ(blocker->list().size(), c.removed ? 0U : 1U);
        // Blocking again shows whether the cache still holds it.
        h.next.reset();
        const auto again = blocker->block_permanent(ip("192.0.2.9"));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->installed, c.removed);
    }
}

TEST(LinuxBlocker, ListsNoExpiryFirstThenTimedEachOldestFirst) {
    Harness h;
    const auto blocker = h.blocker();
    // The wall clock is stepped one second before each block, so every record has its own start
    // time.
    const auto at = h.wall;
    h.wall = at + 1s;
    ASSERT_TRUE(blocker->block_with_ttl(ip("192.0.2.1"), 3'600).has_value());
    h.wall = at + 2s;
    ASSERT_TRUE(blocker->block_permanent(ip("192.0.2.2")).has_value());
    h.wall = at + 3s;
    ASSERT_TRUE(blocker->block_with_ttl(ip("192.0.2.3"), 60).has_value());
    h.wall = at + 4s;
    ASSERT_TRUE(
        blocker->block_for_process(ip("192.0.2.4"), ProcessOrigin{7, "curl", "/usr/bin/curl"})
            .has_value());

    const auto entries = blocker->list();
    ASSERT_EQ(entries.size(), 4U);
    const struct {
        const char* ip;
        const char* reason;
        std::optional<WallTime> expires_at;
        std::string origin;
    } expected[] = {
        {"192.0.2.2", "permanent-block", std::nullopt, "Manual"},
        {"192.0.2.4", "process-block: curl(7)", std::nullopt,
         R"(ProcessBlock { pid: 7, name: "curl", exe: Some("/usr/bin/curl") })"},
        {"192.0.2.1", "timed-block-3600s", at + 1s + 3'600s, "Manual"},
        {"192.0.2.3", "timed-block-60s", at + 3s + 60s, "Manual"},
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].ip, ip(expected[i].ip));
        EXPECT_EQ(entries[i].reason, expected[i].reason);
        EXPECT_EQ(entries[i].expires_at, expected[i].expires_at);
        // A block is permanent exactly when it has no expiry time.
        EXPECT_EQ(entries[i].permanent, !expected[i].expires_at);
        EXPECT_EQ(describe(entries[i].origin), expected[i].origin);
    }
}

// The kernel lifts a timed element by itself; the record follows when next looked at.
TEST(LinuxBlocker, TimedBlockExpiresInTheKernelAndLeavesTheRecord) {
    test::LogCapture log;
    Harness h;
    const auto blocker = h.blocker();
    const auto blocked = blocker->block_with_ttl(ip("198.51.100.1"), 60);
    ASSERT_TRUE(blocked.has_value());
    // The TTL becomes a timeout clause on the element, so the kernel lifts the block on its own.
    EXPECT_EQ(h.scripts.back(),
              "add element inet tarvo blocked_ips { 198.51.100.1 timeout 60s }\n");
    EXPECT_NE(log.take().find("permanent: false"), std::string::npos);

    // One second before expiry the record is still listed, and a second request is a cache hit
    // with no nft run.
    h.wall += 59s;
    ASSERT_EQ(blocker->list().size(), 1U);
    EXPECT_FALSE(blocker->block_with_ttl(ip("198.51.100.1"), 60)->installed);
    EXPECT_EQ(h.scripts.size(), 1U);

    // At exactly the expiry time the record is gone from the listing, so a record lapses when now
    // reaches expires_at. A new permanent block then installs again without a timeout.
    h.wall += 1s;
    EXPECT_TRUE(blocker->list().empty());
    const auto again = blocker->block_permanent(ip("198.51.100.1"));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->installed);
    EXPECT_EQ(h.scripts.back(), "add element inet tarvo blocked_ips { 198.51.100.1 }\n");
    ASSERT_EQ(blocker->list().size(), 1U);
    EXPECT_TRUE(blocker->list()[0].permanent);

    // Run out without a listing in between: the cache still names it, the record decides.
    ASSERT_TRUE(blocker->block_with_ttl(ip("198.51.100.2"), 5).has_value());
    h.wall += 5s;
    EXPECT_TRUE(blocker->block_with_ttl(ip("198.51.100.2"), 5)->installed);
    h.wall += 5s;
    const auto scripts = h.scripts.size();
    // Ten seconds after the second 5 s block, its record has lapsed as well. Unblock finds nothing
    // to lift and runs no script.
    const auto lapsed = blocker->unblock(ip("198.51.100.2"));
    ASSERT_TRUE(lapsed.has_value());
    EXPECT_FALSE(*lapsed);
    EXPECT_EQ(h.scripts.size(), scripts);
}

// nft wants small numbers per unit and milliseconds at most; 0 would mean "no timeout".
// Durations the wall clock cannot end give a block without expiry, kernel and record alike.
TEST(LinuxBlocker, TimedBlockDurations) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* name;
        std::uint64_t secs;
        std::uint32_t nanos;
        std::optional<std::chrono::seconds> clock_before_max;  // wall clock this far before its end
        const char* timeout;                                   // nullptr: no timeout clause
        const char* reason;
    } cases[] = {
        {"minute", 60, 0, std::nullopt, "60s", "timed-block-60s"},
        {"zero", 0, 0, std::nullopt, "1ms", "timed-block-0s"},
        {"fraction_rounded_up", 1, 500'000'001, std::nullopt, "1s501ms", "timed-block-1s"},
        {"fraction_carries", 0, 999'999'999, std::nullopt, "1s", "timed-block-0s"},
        {"days", 3 * 86'400 + 5, 0, std::nullopt, "3d5s", "timed-block-259205s"},
        {"beyond_nft_digits", 200'000'000, 0, std::nullopt, "2314d70400s",
         "timed-block-200000000s"},
        {"past_the_clock", 10'000'000'000, 0, std::nullopt, nullptr, "timed-block-10000000000s"},
        {"u64_max", kMax, 999'999'999, std::nullopt, nullptr, "timed-block-18446744073709551615s"},
        {"clock_near_its_end", 7'200, 0, std::chrono::seconds(3'600), nullptr, "timed-block-7200s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (c.clock_before_max) {
            // Puts the wall clock one hour before its largest value, so the 7,200 s block would
            // end past it.
            h.wall = WallTime::max() - *c.clock_before_max;
        }
        const auto blocker = h.blocker();
        ASSERT_TRUE(blocker->block_with_ttl(ip("192.0.2.77"), c.secs, c.nanos).has_value());
        EXPECT_EQ(
            h.scripts.back(),
            c.timeout
                ? fmt::format("add element inet tarvo blocked_ips {{ 192.0.2.77 timeout {} }}\n",
                              c.timeout)
                : std::string("add element inet tarvo blocked_ips { 192.0.2.77 }\n"));
        const auto entries = blocker->list();
        // A zero duration expires the moment it is recorded, so the listing has already dropped it
        // even though the kernel element has a 1 ms timeout.
        if (c.secs == 0 && c.nanos == 0) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_EQ(entries[0].reason, c.reason);
        // Every duration without a timeout clause is recorded as permanent, the same as in the
        // kernel.
        EXPECT_EQ(entries[0].permanent, c.timeout == nullptr);
        if (c.timeout != nullptr) {
            // The record keeps the exact requested end; only the kernel timeout is rounded up to
            // milliseconds.
            EXPECT_EQ(entries[0].expires_at,
                      h.wall + std::chrono::seconds(c.secs) + std::chrono::nanoseconds(c.nanos));
        }
    }
}

TEST(LinuxBlocker, ProcessBlocksAreCappedAndRefusalsLoggedOncePerMinute) {
    Harness h;
    const auto blocker = h.blocker();
    const ProcessOrigin origin{42, "scanner", std::nullopt};
    // The number of process blocks allowed at once; blocks by an operator do not count against it.
    constexpr std::uint32_t kCap = 65'536;
    test::LogCapture log("warn");
    for (std::uint32_t n = 0; n < kCap; ++n) {
        ASSERT_TRUE(blocker->block_for_process(nth_v4(n), origin).has_value());
    }
    const auto runs = h.scripts.size();

    // A refusal at the cap is an error of the Nftables kind and runs no script.
    const auto refused = blocker->block_for_process(nth_v4(kCap), origin);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, BlockError::Kind::Nftables);
    EXPECT_EQ(refused.error().display(),
              "nftables error: process block limit of 65536 addresses reached");
    EXPECT_NE(log.take().find("limit: 65536, refused: 1"), std::string::npos);

    // Within a minute of the last refusal line, further refusals are counted but not logged.
    h.steady += 59s;
    EXPECT_FALSE(blocker->block_for_process(nth_v4(kCap + 1), origin).has_value());
    EXPECT_FALSE(blocker->block_for_process(nth_v4(kCap + 2), origin).has_value());
    EXPECT_EQ(log.take().find("Process block refused"), std::string::npos);
    h.steady += 1s;
    // At a full minute the count is logged again: refused: 3, for the two silent refusals and this
    // one. The count is taken since the previous refusal line.
    EXPECT_FALSE(blocker->block_for_process(nth_v4(kCap + 3), origin).has_value());
    EXPECT_NE(log.take().find("refused: 3"), std::string::npos);
    EXPECT_EQ(h.scripts.size(), runs);

    // Already blocked is still an answer; operators are not limited; room frees up.
    const auto known = blocker->block_for_process(nth_v4(5), origin);
    ASSERT_TRUE(known.has_value());
    EXPECT_FALSE(known->installed);
    EXPECT_TRUE(blocker->block_permanent(nth_v4(kCap + 4)).has_value());
    // Unblocking a process block frees one place under the cap, so the next process block
    // installs.
    ASSERT_TRUE(blocker->unblock(nth_v4(5)).value());
    const auto room = blocker->block_for_process(nth_v4(kCap + 5), origin);
    ASSERT_TRUE(room.has_value());
    EXPECT_TRUE(room->installed);
}

// The process blocker records an address under a PID only when its request installed it.
TEST(LinuxBlocker, ProcessBlockSaysWhetherItInstalled) {
    Harness h;
    const auto blocker = h.blocker();
    ASSERT_TRUE(blocker->block_permanent(ip("192.0.2.20")).has_value());
    // The address is already blocked by an operator, so the process request installs nothing and
    // reports installed false.
    const auto by_operator =
        blocker->block_for_process(ip("192.0.2.20"), ProcessOrigin{9, "a", std::nullopt});
    ASSERT_TRUE(by_operator.has_value());
    EXPECT_FALSE(by_operator->installed);
    const auto fresh =
        blocker->block_for_process(ip("192.0.2.21"), ProcessOrigin{9, "a", std::nullopt});
    ASSERT_TRUE(fresh.has_value());
    EXPECT_TRUE(fresh->installed);
    // A second process asking for an address the first one installed also gets installed false.
    const auto other_pid =
        blocker->block_for_process(ip("192.0.2.21"), ProcessOrigin{10, "b", std::nullopt});
    ASSERT_TRUE(other_pid.has_value());
    EXPECT_FALSE(other_pid->installed);
}

// Requests that come together go to the kernel together, in transactions of a bounded
// size; the kernel refusing one element leaves its batch's others installed.
TEST(LinuxBlocker, BlockManyBatchesAndIsolatesTheElementTheKernelRefuses) {
    Harness h;
    std::vector<std::string> runs;
    LinuxBlockerOptions o = h.options();
    o.runner = [&runs](std::string_view script) -> Expected<Ok, BlockError> {
        runs.emplace_back(script);
        if (script.find("{ 10.0.0.7 }") != std::string_view::npos) {
            return Unexpected(nft_said("Error: Could not process rule: Invalid argument"));
        }
        return Ok{};
    };
    const auto b = LinuxBlocker::create(o);
    runs.clear();

    std::vector<LinuxBlocker::Request> requests;
    for (std::uint32_t n = 0; n < 2500; ++n) requests.push_back({nth_v4(n), std::nullopt, ManualOrigin{}});
    // The repeated address is answered without a second install, because the same batch already
    // installed it.
    requests.push_back({nth_v4(3), std::nullopt, ManualOrigin{}});  // twice in one batch
    const auto results = b->block_many(requests);
    ASSERT_EQ(results.size(), requests.size());
    for (std::uint32_t n = 0; n < 2500; ++n) {
        SCOPED_TRACE(n);
        if (n == 7) {
            ASSERT_FALSE(results[n].has_value());
            EXPECT_EQ(results[n].error().display(),
                      "nftables error: libnftables: Error: Could not process rule: Invalid argument");
        } else {
            ASSERT_TRUE(results[n].has_value()) << results[n].error().display();
            EXPECT_TRUE(results[n]->installed);
        }
    }
    // The duplicate succeeds with installed false.
    ASSERT_TRUE(results.back().has_value());
    EXPECT_FALSE(results.back()->installed);
    EXPECT_EQ(b->list().size(), 2499U);
    // Three transactions for 2,500 elements, then the halving of the failing first one:
    // two runs for each of the log2(1024) halvings, each of half the size of the one before.
    ASSERT_GE(runs.size(), 3U);
    EXPECT_EQ(test::count_of(runs[0], "add element"), LinuxBlocker::kBatchElements);
    EXPECT_EQ(runs.size(), 3U + 2 * 10);
    std::size_t elements = 0;
    for (const auto& r : runs) elements += test::count_of(r, "add element");
    EXPECT_EQ(elements, 2500U + 2046U);
    // The refused address was not recorded: it is tried again.
    runs.clear();
    // The refused address has no record or cache entry, so a new request runs nft once and fails
    // again.
    EXPECT_FALSE(b->block_permanent(nth_v4(7)).has_value());
    EXPECT_EQ(runs.size(), 1U);
}

// Blocks of the active response: the category is the reason, they are counted apart, and
// one an operator lifts is reported once to whoever asks.
TEST(LinuxBlocker, AutomaticBlocksAreCountedAndTheirLiftingReported) {
    Harness h;
    const auto blocker = h.blocker();
    std::vector<LinuxBlocker::Request> requests = {
        {ip("192.0.2.50"), LinuxBlocker::Duration{600, 0}, AutoOrigin{"SYN_SCAN"}},
        {ip("192.0.2.51"), LinuxBlocker::Duration{600, 0}, AutoOrigin{"PING_FLOOD"}},
        {ip("192.0.2.52"), std::nullopt, ManualOrigin{}},
    };
    // All three requests go into one script, in request order, each element with or without its
    // timeout.
    const auto results = blocker->block_many(requests);
    for (const auto& r : results) ASSERT_TRUE(r.has_value());
    ASSERT_EQ(h.scripts.size(), 1U);
    EXPECT_EQ(h.scripts[0],
              "add element inet tarvo blocked_ips { 192.0.2.50 timeout 600s }\n"
              "add element inet tarvo blocked_ips { 192.0.2.51 timeout 600s }\n"
              "add element inet tarvo blocked_ips { 192.0.2.52 }\n");
    // Only the two requests with an AutoOrigin count as automatic blocks.
    EXPECT_EQ(blocker->auto_blocks(), 2U);
    const auto listed = blocker->list();
    ASSERT_EQ(listed.size(), 3U);
    const auto scan = std::find_if(listed.begin(), listed.end(),
                                   [](const BlockEntry& e) { return e.ip == ip("192.0.2.50"); });
    ASSERT_NE(scan, listed.end());
    // For an automatic block, the detection category is the listed reason.
    EXPECT_EQ(scan->reason, "SYN_SCAN");
    EXPECT_EQ(describe(scan->origin), "Auto");

    ASSERT_TRUE(blocker->unblock(ip("192.0.2.50")).has_value());
    ASSERT_TRUE(blocker->unblock(ip("192.0.2.52")).has_value());
    // Lifting the automatic block lowers the count. Lifting the manual one does not, and it is not
    // reported as lifted.
    EXPECT_EQ(blocker->auto_blocks(), 1U);
    const auto lifted = blocker->take_lifted_auto();
    ASSERT_EQ(lifted.size(), 1U);
    EXPECT_EQ(lifted[0].first, ip("192.0.2.50"));
    EXPECT_EQ(lifted[0].second, "SYN_SCAN");
    // take_lifted_auto hands out each lifted block once and then empties, so a second call returns
    // nothing.
    EXPECT_TRUE(blocker->take_lifted_auto().empty());
}

// What the fleet is told: every block this host decides and every announced unblock of a
// live one, never a block the fleet itself applied nor an unblock the fleet asked for; and a
// fleet unblock leaves the host's own operator and process blocks in force.
TEST(LinuxBlocker, ChangesAnnouncedToTheFleet) {
    Harness h;
    const auto blocker = h.blocker();
    std::vector<BlockChange> seen;
    // The observer is set before any block, so it sees every change announced from here on.
    blocker->set_change_observer([&seen](const BlockChange& c) { seen.push_back(c); });
    ASSERT_TRUE(blocker->block_with_ttl(ip("192.0.2.60"), 90));
    ASSERT_TRUE(blocker->block_for_process(ip("192.0.2.61"), ProcessOrigin{7, "nc", std::nullopt}));
    // Only the first result is checked here; the fleet-origin blocks are checked through
    // fleet_blocks() and the announced list.
    ASSERT_TRUE(blocker->block_many({{ip("192.0.2.62"), LinuxBlocker::Duration{60, 0}, AutoOrigin{"SYN_SCAN"}},
                                     {ip("192.0.2.63"), std::nullopt, FleetOrigin{"web2", "permanent-block"}},
                                     {ip("192.0.2.64"), std::nullopt, FleetOrigin{"web2", "SYN_SCAN"}}})[0]);
    // Three changes for five blocks: the two blocks with a FleetOrigin are not announced.
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(seen[0].origin, "Manual");
    EXPECT_EQ(seen[0].reason, "timed-block-90s");
    ASSERT_TRUE(seen[0].expires_at.has_value());
    EXPECT_EQ(*seen[0].expires_at - seen[0].at, std::chrono::seconds(90));
    EXPECT_EQ(seen[1].origin, "Process");
    EXPECT_FALSE(seen[1].expires_at.has_value());
    EXPECT_EQ(seen[2].origin, "Auto");
    EXPECT_EQ(seen[2].reason, "SYN_SCAN");
    // Counts the blocks whose origin is the fleet.
    EXPECT_EQ(blocker->fleet_blocks(), 2U);

    // Sets the second flag of the unblock options, which the cases below use for an unblock the
    // fleet asked for.
    const UnblockOptions from_fleet{false, true};
    const struct {
        const char* ip;
        UnblockOptions how;
        bool lifted;
        std::optional<std::string> announced_origin;
    } cases[] = {
        {"192.0.2.60", from_fleet, false, std::nullopt},  // the host's own operator block stays
        {"192.0.2.61", from_fleet, false, std::nullopt},  // so does a process block
        {"192.0.2.62", from_fleet, true, std::nullopt},   // an automatic one goes, untold
        {"192.0.2.63", from_fleet, true, std::nullopt},
        {"192.0.2.64", UnblockOptions{}, true, "Fleet"},  // an operator lifting a fleet block
        {"192.0.2.60", UnblockOptions{}, true, "Manual"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        seen.clear();
        // The result says whether anything was lifted, and blocked() must show the opposite.
        EXPECT_EQ(blocker->unblock(ip(c.ip), c.how).value(), c.lifted);
        EXPECT_EQ(blocker->blocked(ip(c.ip)), !c.lifted);
        if (c.announced_origin) {
            ASSERT_EQ(seen.size(), 1U);
            EXPECT_EQ(seen[0].action, BlockChange::Action::Unblock);
            EXPECT_EQ(seen[0].origin, *c.announced_origin);
        } else {
            EXPECT_TRUE(seen.empty());
        }
    }
    // Both fleet-origin blocks were lifted, so none are counted.
    EXPECT_EQ(blocker->fleet_blocks(), 0U);
}

// A batch of many blocks (a restore, a catch-up from the fleet, a burst of detections) is
// told in one line at info level; a few are told one by one.
TEST(LinuxBlocker, ALargeBatchIsLoggedInOneLine) {
    const struct {
        std::size_t blocks;
        std::size_t lines_each;  // "nftables block installed" lines at info level
        std::size_t summaries;   // "nftables blocks installed" lines
    } cases[] = {{LinuxBlocker::kLoggedOneByOne, LinuxBlocker::kLoggedOneByOne, 0},
                 {LinuxBlocker::kLoggedOneByOne + 1, 0, 1},
                 {5'000, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocks);
        test::LogCapture log("info");
        Harness h;
        const auto blocker = h.blocker();
        std::vector<LinuxBlocker::Request> requests;
        for (std::size_t i = 0; i < c.blocks; ++i) {
            requests.push_back({IpAddr::v4(0x0A000000U + static_cast<std::uint32_t>(i)),
                                LinuxBlocker::Duration{600, 0}, AutoOrigin{"SYN_SCAN"}});
        }
        for (const auto& r : blocker->block_many(requests)) ASSERT_TRUE(r.has_value());
        const std::string text = log.text();
        // "nftables block installed" is not a substring of "nftables blocks installed", so the two
        // counts do not overlap.
        EXPECT_EQ(test::count_of(text, "nftables block installed"), c.lines_each);
        EXPECT_EQ(test::count_of(text, "nftables blocks installed"), c.summaries);
        if (c.summaries != 0) {
            EXPECT_NE(text.find(fmt::format("nftables blocks installed, count: {}", c.blocks)),
                      std::string::npos)
                << text.substr(0, 2000);
        }
    }
}

TEST(LinuxBlocker, CleanupForgetsEverythingEvenWithoutNft) {
    test::LogCapture log;
    Harness h;
    const auto blocker = h.blocker();
    ASSERT_TRUE(blocker->block_permanent(ip("192.0.2.30")).has_value());
    ASSERT_TRUE(blocker->block_with_ttl(ip("2001:db8::30"), 60).has_value());
    // Makes the table delete fail; cleanup still clears the records and the cache.
    h.next = BlockError::nftables("libnftables could not create a context");
    blocker->cleanup();
    EXPECT_EQ(h.scripts.back(), kDeleteTable);
    EXPECT_TRUE(blocker->list().empty());
    const std::string text = log.text();
    EXPECT_NE(text.find("Block cache cleared"), std::string::npos);
    EXPECT_NE(text.find("LinuxBlocker cleanup complete"), std::string::npos);
    // The cache is empty too: blocking again runs nft.
    h.next.reset();
    const auto runs = h.scripts.size();
    // The cache was cleared too, so the same address installs again and runs one more script.
    EXPECT_TRUE(blocker->block_permanent(ip("192.0.2.30"))->installed);
    EXPECT_EQ(h.scripts.size(), runs + 1);
}

// Blocks and unblocks from many threads: one nft run at a time, and every block recorded.
TEST(LinuxBlocker, ConcurrentCallersRunNftOneAtATime) {
    Harness h;
    auto options = h.options();
    std::atomic<int> in_flight{0};
    std::atomic<bool> overlapped{false};
    std::atomic<std::size_t> runs{0};
    // Counts the callers inside the runner. Any caller that finds another already there marks an
    // overlap, and the yield widens the window in which one could happen.
    options.runner = [&](std::string_view) -> Expected<Ok, BlockError> {
        if (in_flight.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        in_flight.fetch_sub(1);
        runs.fetch_add(1);
        return Ok{};
    };
    const auto blocker = LinuxBlocker::create(options);
    constexpr std::uint32_t kThreads = 4;
    constexpr std::uint32_t kEach = 500;
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        // Each thread blocks its own 500 addresses, blocks its neighbour's with a process block
        // under its own pid, and unblocks its own odd addresses.
        threads.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < kEach; ++i) {
                const IpAddr a = nth_v4(t * kEach + i);
                EXPECT_TRUE(blocker->block_permanent(a).has_value());
                // Every address is also blocked by a neighbour thread, and odd ones unblocked.
                (void)blocker->block_for_process(nth_v4(((t + 1) % kThreads) * kEach + i),
                                                 ProcessOrigin{t, "p", std::nullopt});
                if (i % 2 == 1) {
                    EXPECT_TRUE(blocker->unblock(a).has_value());
                }
                // Listings are mixed in, so reads run alongside writes.
                if (i % 50 == 0) (void)blocker->list();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlapped.load());
    const auto entries = blocker->list();
    // Odd addresses may have been blocked again by a neighbour after their unblock.
    EXPECT_GE(entries.size(), kThreads * kEach / 2);
    EXPECT_LE(entries.size(), kThreads * kEach);
    // Every even address is still recorded, so asking again is answered without an install.
    for (std::uint32_t n = 0; n < kThreads * kEach; n += 2) {
        const auto again = blocker->block_permanent(nth_v4(n));
        ASSERT_TRUE(again.has_value());
        EXPECT_FALSE(again->installed) << n;
    }
}

// A full cache drops half of itself (never less than it takes to stay within its bound)
// before adding the new address.
TEST(BlockCache, EvictsHalfWhenFull) {
    const struct {
        std::size_t max_entries;
        std::size_t evicted;
    } cases[] = {{4, 2}, {5, 2}, {2, 1}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_entries);
        test::LogCapture log;
        BlockCache cache(c.max_entries);
        for (std::uint32_t n = 0; n < c.max_entries; ++n) cache.insert(nth_v4(n));
        EXPECT_EQ(cache.size(), c.max_entries);
        EXPECT_EQ(log.take().find("evicted"), std::string::npos);
        // The insert that overflows the cache still adds the new address after the eviction.
        cache.insert(nth_v4(1000));
        EXPECT_TRUE(cache.contains(nth_v4(1000)));
        EXPECT_EQ(cache.size(), c.max_entries - c.evicted + 1);
        EXPECT_LE(cache.size(), c.max_entries);
        EXPECT_NE(
            log.take().find(fmt::format("Block cache evicted entries, evicted: {}", c.evicted)),
            std::string::npos);
    }
}

TEST(BlockTypes, DisplayAndDescribe) {
    EXPECT_EQ(BlockError::nftables("x").display(), "nftables error: x");
    EXPECT_EQ((BlockError{BlockError::Kind::PermissionDenied, ""}).display(),
              "Permission denied: run as root/Administrator");
    EXPECT_EQ((BlockError{BlockError::Kind::CommandFailed, "y"}).display(),
              "Failed to execute command: y");
    EXPECT_EQ(BlockError::process("z").display(), "Process error: z");
    const struct {
        BlockOrigin origin;
        const char* text;
    } cases[] = {
        {ManualOrigin{}, "Manual"},
        {ProcessOrigin{7, "curl", "/usr/bin/curl"},
         R"(ProcessBlock { pid: 7, name: "curl", exe: Some("/usr/bin/curl") })"},
        {ProcessOrigin{4294967295U, "", std::nullopt},
         R"(ProcessBlock { pid: 4294967295, name: "", exe: None })"},
        {ProcessOrigin{1, "a\"b\\c\nd\te\x01", "/tmp/x y"},
         R"(ProcessBlock { pid: 1, name: "a\"b\\c\nd\te\u{1}", exe: Some("/tmp/x y") })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(describe(c.origin), c.text);
    }
}

// ---- Real nft in a private network namespace ----

class LinuxBlockerKernel : public ::testing::Test {
protected:
    void SetUp() override {
        // Checks run in order: root, then the namespace, then nft inside it, so the probe never
        // touches the host's own tables.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and nft";
        netns_.emplace();
        if (!netns_->entered()) GTEST_SKIP() << "cannot create a network namespace";
        if (!NftSession().run("list tables\n").has_value()) GTEST_SKIP() << "no nftables";
    }
    // Resetting the namespace leaves it and discards whatever tables the test left in it.
    void TearDown() override { netns_.reset(); }

    // Runs the nft command and returns its output, so tests inspect what the kernel holds
    // independently of the blocker.
    static std::string nft_list(const char* what) {
        return test::command_output(std::string("nft list ") + what);
    }

    // Optional, so the namespace is made only after the root check passes.
    std::optional<test::PrivateNetns> netns_;
};

// A restart after an unclean exit finds the old table: it leaves one copy of the rules and
// none of the old elements.
TEST_F(LinuxBlockerKernel, RestartLeavesOneCopyOfTheTable) {
    // The default options use the real runner and clocks.
    const auto first = LinuxBlocker::create();
    ASSERT_TRUE(first->block_permanent(ip("192.0.2.1")).has_value());
    ASSERT_NE(nft_list("set inet tarvo blocked_ips").find("192.0.2.1"), std::string::npos);

    // The second create deletes the old table before setup, so the rules appear once (six drops,
    // two timeout sets) and the earlier element is gone.
    const auto second = LinuxBlocker::create();
    const std::string table = nft_list("table inet tarvo");
    EXPECT_EQ(test::count_of(table, " drop\n"), 6U) << table;
    EXPECT_EQ(test::count_of(table, "flags timeout"), 2U) << table;
    EXPECT_EQ(table.find("192.0.2.1"), std::string::npos) << table;

    // cleanup deletes the table itself, so no tarvo table remains listed.
    second->cleanup();
    EXPECT_EQ(nft_list("tables").find("tarvo"), std::string::npos);
}

// A batch past one transaction's size lands whole in the kernel sets, both families.
TEST_F(LinuxBlockerKernel, BlockManyFillsTheKernelSets) {
    const auto blocker = LinuxBlocker::create();
    std::vector<LinuxBlocker::Request> requests;
    for (std::uint32_t n = 0; n < 3000; ++n) {
        // 3,000 elements are more than one transaction holds, so the batch is split.
        requests.push_back({nth_v4(n), LinuxBlocker::Duration{3600, 0}, AutoOrigin{"SYN_SCAN"}});
    }
    requests.push_back({ip("2001:db8::77"), std::nullopt, ManualOrigin{}});
    for (const auto& r : blocker->block_many(requests)) {
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_TRUE(r->installed);
    }
    // nft lists a 3,600 s timeout as "1h".
    EXPECT_EQ(test::count_of(nft_list("set inet tarvo blocked_ips"), "timeout 1h"), 3000U);
    EXPECT_NE(nft_list("set inet tarvo blocked_ips6").find("2001:db8::77"), std::string::npos);
    EXPECT_EQ(blocker->auto_blocks(), 3000U);
    blocker->cleanup();
}

TEST_F(LinuxBlockerKernel, TimedBlockLeavesTheKernelSet) {
    const auto blocker = LinuxBlocker::create();
    // A one-second block, which the kernel lifts on its own.
    ASSERT_TRUE(blocker->block_with_ttl(ip("192.0.2.2"), 1).has_value());
    ASSERT_TRUE(blocker->block_permanent(ip("192.0.2.3")).has_value());
    const std::string before = nft_list("set inet tarvo blocked_ips");
    EXPECT_NE(before.find("192.0.2.2 timeout 1s"), std::string::npos) << before;

    // Waits up to ten seconds for the kernel to drop the element; the permanent neighbour must
    // stay.
    EXPECT_TRUE(test::poll_until(
        [&] {
            return nft_list("set inet tarvo blocked_ips").find("192.0.2.2") == std::string::npos;
        },
        10s));
    EXPECT_NE(nft_list("set inet tarvo blocked_ips").find("192.0.2.3"), std::string::npos);
    // The record follows the real wall clock, so the listing drops the lapsed block shortly after.
    EXPECT_TRUE(test::poll_until([&] { return blocker->list().size() == 1; }, 5s));
    // Once lapsed, a new block installs again; nft lists the 60 s timeout as "1m".
    const auto again = blocker->block_with_ttl(ip("192.0.2.2"), 60);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->installed);
    EXPECT_NE(nft_list("set inet tarvo blocked_ips").find("192.0.2.2 timeout 1m"),
              std::string::npos);
    blocker->cleanup();
}

TEST_F(LinuxBlockerKernel, MappedAddressGoesToTheIpv4SetAndHandDeletedElementsUnblock) {
    const auto blocker = LinuxBlocker::create();
    // The mapped form goes into the IPv4 set; no mapped address appears in the IPv6 set.
    ASSERT_TRUE(blocker->block_permanent(ip("::ffff:192.0.2.4")).has_value());
    ASSERT_TRUE(blocker->block_permanent(ip("2001:db8::4")).has_value());
    EXPECT_NE(nft_list("set inet tarvo blocked_ips").find("192.0.2.4"), std::string::npos);
    EXPECT_EQ(nft_list("set inet tarvo blocked_ips6").find("ffff"), std::string::npos);

    // Deleting the element by hand makes the blocker's own delete report a missing element, which
    // still counts as lifted.
    test::command_output("nft delete element inet tarvo blocked_ips { 192.0.2.4 }");
    const auto gone = blocker->unblock(ip("192.0.2.4"));
    ASSERT_TRUE(gone.has_value()) << gone.error().display();
    EXPECT_TRUE(*gone);
    const auto v6 = blocker->unblock(ip("2001:db8::4"));
    ASSERT_TRUE(v6.has_value()) << v6.error().display();
    EXPECT_EQ(nft_list("set inet tarvo blocked_ips6").find("2001:db8::4"), std::string::npos);
    blocker->cleanup();
}

// Whether a TCP connection from `from` to `to` completes within `wait`.
bool connects(const char* from, const sockaddr_in& to, std::chrono::milliseconds wait) {
    // Non-blocking, so connect returns at once and the wait is bounded by poll.
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    // Binding chooses the source address; it fails when that address is not on any interface.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
    // Any error other than a connection in progress means it cannot complete.
    if (errno != EINPROGRESS) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    // A timeout, which is what dropped SYNs lead to, counts as no connection.
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0;
}

// Real traffic through the chains: a blocked source cannot reach the host, another can, and
// a timed block lets it through again once the kernel has lifted it. The block is asked for
// in the IPv4-mapped form, which must still stop IPv4 traffic.
TEST_F(LinuxBlockerKernel, BlockedSourceCannotConnectUntilItsTimedBlockEnds) {
    // Two addresses on loopback, so one client can be blocked while the other is not.
    test::command_output(
        "ip link set lo up && ip addr add 192.0.2.1/32 dev lo && ip addr add 192.0.2.2/32 dev lo");
    const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.0.2.2", &addr.sin_addr);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 512), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    // Before any block, the client that will be blocked can connect.
    ASSERT_TRUE(connects("192.0.2.1", addr, 2s));

    const auto blocker = LinuxBlocker::create();
    // A two-second block asked for in the IPv4-mapped form.
    ASSERT_TRUE(blocker->block_with_ttl(ip("::ffff:192.0.2.1"), 2).has_value());
    // Dropped SYNs are retried only after a second; a connection within it would be a leak.
    EXPECT_FALSE(connects("192.0.2.1", addr, 800ms));
    // The other source still connects, so the drop matches the blocked address only.
    EXPECT_TRUE(connects("192.0.2.2", addr, 2s));
    // Waits up to 15 s for the kernel to lift the element and the connection to succeed again.
    EXPECT_TRUE(test::poll_until([&] { return connects("192.0.2.1", addr, 200ms); }, 15s));
    // By then the record has lapsed too, so nothing is listed.
    EXPECT_TRUE(blocker->list().empty());
    blocker->cleanup();
}

}  // namespace
}  // namespace tarvo::blocker
