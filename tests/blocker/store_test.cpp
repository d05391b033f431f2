#include "blocker/store.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace tarvo::blocker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using Entry = BlockStore::Entry;
using TimePoint = std::chrono::system_clock::time_point;

const TimePoint kNow = TimePoint{} + std::chrono::seconds(1'765'000'000);

IpAddr ip(const char* text) {
    return IpAddr::parse(text).value();
}

// A wall clock the test moves.
struct Clock {
    TimePoint now = kNow;
    BlockStore::WallClock fn() {
        return [this] { return now; };
    }
};

// A blocker whose nft scripts land in `scripts`, the table's own setup left out.
std::shared_ptr<LinuxBlocker> recording_blocker(std::vector<std::string>& scripts, Clock& clock) {
    LinuxBlockerOptions o;
    o.runner = [&scripts](std::string_view script) -> Expected<Ok, BlockError> {
        scripts.emplace_back(script);
        return Ok{};
    };
    o.wall_clock = clock.fn();
    auto blocker = LinuxBlocker::create(o);
    scripts.clear();
    return blocker;
}

std::vector<fs::path> names_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// What is written is what the next start reads, with the file private to root.
TEST(BlockStore, RoundTripsThroughTheFile) {
    test::TempDir dir;
    Clock clock;
    const auto state = dir / "var/lib/tarvo";  // made by the first write
    auto store = BlockStore::open(state, clock.fn());
    EXPECT_TRUE(store->entries().empty());
    EXPECT_FALSE(fs::exists(state));

    ASSERT_TRUE(store->record_block(ip("198.51.100.7"), kNow + 90s + 250ms).has_value());
    ASSERT_TRUE(store->record_block(ip("192.0.2.1"), std::nullopt).has_value());
    ASSERT_TRUE(store->record_block(ip("2001:db8::1"), std::nullopt).has_value());
    ASSERT_TRUE(store->record_block(ip("192.0.2.9"), kNow + 5s).has_value());
    // A second block of an address replaces the first.
    ASSERT_TRUE(store->record_block(ip("192.0.2.9"), std::nullopt).has_value());
    ASSERT_TRUE(store->record_block(ip("203.0.113.3"), std::nullopt).has_value());
    ASSERT_TRUE(store->record_unblock(ip("203.0.113.3")).has_value());
    ASSERT_TRUE(store->record_unblock(ip("203.0.113.4")).has_value());  // never kept

    const std::vector<Entry> expected = {{ip("192.0.2.1"), std::nullopt},
                                         {ip("192.0.2.9"), std::nullopt},
                                         {ip("198.51.100.7"), kNow + 90s + 250ms},
                                         {ip("2001:db8::1"), std::nullopt}};
    EXPECT_EQ(store->entries(), expected);
    EXPECT_EQ(BlockStore::open(state, clock.fn())->entries(), expected);

    struct stat st {};
    ASSERT_EQ(::stat(store->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(names_in(state), std::vector<fs::path>{"blocks.json"});
    EXPECT_EQ(BlockStore::parse(test::read_file(store->path())), expected);
}

// A timed block whose end has come is neither listed, restored nor written again.
TEST(BlockStore, DropsExpiredBlocks) {
    test::TempDir dir;
    Clock clock;
    auto store = BlockStore::open(dir.path(), clock.fn());
    ASSERT_TRUE(store->record_block(ip("192.0.2.1"), kNow + 10s).has_value());
    ASSERT_TRUE(store->record_block(ip("192.0.2.2"), kNow + 20s).has_value());
    ASSERT_TRUE(store->record_block(ip("192.0.2.3"), std::nullopt).has_value());

    // On both sides of the first one's end, in memory and after a restart.
    const struct {
        const char* name;
        std::chrono::milliseconds advance;
        std::size_t kept;
    } cases[] = {{"just before", 9'999ms, 3}, {"at the end", 10'000ms, 2}, {"past both", 60s, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock.now = kNow + c.advance;
        EXPECT_EQ(store->entries().size(), c.kept);
        EXPECT_EQ(BlockStore::open(dir.path(), clock.fn())->entries().size(), c.kept);
    }
    // The next write leaves the expired ones out of the file.
    ASSERT_TRUE(store->record_unblock(ip("203.0.113.1")).has_value());
    clock.now = kNow;
    EXPECT_EQ(BlockStore::open(dir.path(), clock.fn())->entries(),
              (std::vector<Entry>{{ip("192.0.2.3"), std::nullopt}}));
}

// A file that is not a block list is kept aside with a warning, and the daemon starts
// without blocks; the next block writes a fresh file.
TEST(BlockStore, KeepsAnUnreadableFileAside) {
    const struct {
        const char* name;
        std::string text;  // empty: a directory stands in the file's place
    } cases[] = {
        {"empty", "\n"},
        {"cut short", R"({"version":1,"blocks":[{"ip":"192.0.2.1","expires_at_ms":nu)"},
        {"not an object", "[]"},
        {"other version", R"({"version":2,"blocks":[]})"},
        {"no blocks", R"({"version":1})"},
        {"not an address", R"({"version":1,"blocks":[{"ip":"192.0.2.300","expires_at_ms":null}]})"},
        {"no expiry member", R"({"version":1,"blocks":[{"ip":"192.0.2.1"}]})"},
        {"expiry as text", R"({"version":1,"blocks":[{"ip":"192.0.2.1","expires_at_ms":"5"}]})"},
        {"negative expiry", R"({"version":1,"blocks":[{"ip":"192.0.2.1","expires_at_ms":-1}]})"},
        {"expiry beyond the clock",
         R"({"version":1,"blocks":[{"ip":"192.0.2.1","expires_at_ms":18446744073709551615}]})"},
        {"directory", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        test::TempDir dir;
        Clock clock;
        if (c.text.empty()) {
            fs::create_directories(dir / "blocks.json/inner");
        } else {
            test::write_file(dir / "blocks.json", c.text);
        }
        auto store = BlockStore::open(dir.path(), clock.fn());
        EXPECT_TRUE(store->entries().empty());
        const std::string aside = "blocks.json.bad-1765000000";
        EXPECT_EQ(names_in(dir.path()), std::vector<fs::path>{aside});
        if (!c.text.empty()) {
            EXPECT_EQ(test::read_file(dir / aside), c.text);
        }
        const std::string text = log.text();
        EXPECT_THAT(text, HasSubstr("WARN"));
        EXPECT_THAT(text, HasSubstr("Stored blocks unreadable"));
        EXPECT_THAT(text, HasSubstr(aside));

        ASSERT_TRUE(store->record_block(ip("192.0.2.1"), std::nullopt).has_value());
        EXPECT_EQ(BlockStore::open(dir.path(), clock.fn())->entries().size(), 1U);
        EXPECT_TRUE(fs::exists(dir / aside));
    }
}

TEST(BlockStore, WriteFailureIsReportedAndTheNextChangeWritesAgain) {
    test::LogCapture log;
    test::TempDir dir;
    Clock clock;
    test::write_file(dir / "plain", "a file where the directory should be");
    auto store = BlockStore::open(dir / "plain/state", clock.fn());
    const auto failed = store->record_block(ip("192.0.2.1"), std::nullopt);
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error(), HasSubstr("plain/state"));
    EXPECT_THAT(log.text(), HasSubstr("Stored blocks not written"));
    EXPECT_EQ(store->entries().size(), 1U);  // in force all the same

    fs::remove(dir / "plain");
    ASSERT_TRUE(store->record_block(ip("192.0.2.2"), std::nullopt).has_value());
    EXPECT_EQ(BlockStore::open(dir / "plain/state", clock.fn())->entries().size(), 2U);
}

// A process killed at any point of a write leaves the old file or the new one, whole.
// Each write of the child adds the next address of one list, so the file must hold a
// prefix of it, at least as long as the one it started from.
TEST(BlockStore, KillDuringWriteLeavesTheOldOrTheNewFile) {
    test::TempDir dir;
    constexpr std::uint32_t kBase = 3000;  // writes of about 150 KB, so a kill lands inside one
    const auto nth = [](std::uint32_t i) { return IpAddr::v4(0x0A000000U + i); };
    std::mt19937 random(12345);
    std::size_t grown = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        std::vector<Entry> base;
        for (std::uint32_t i = 0; i < kBase; ++i) base.push_back({nth(i), std::nullopt});
        ASSERT_TRUE(write_file_atomically(dir / "blocks.json", BlockStore::serialize(base), 0600)
                        .has_value());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto store = BlockStore::open(dir.path());
            for (std::uint32_t i = kBase;; ++i) {
                if (!store->record_block(nth(i), std::nullopt)) ::_exit(3);
            }
        }
        // Every other round lets a whole write through first, so both outcomes are seen.
        if (round % 2 == 1) {
            ASSERT_TRUE(test::poll_until(
                [&] {
                    const auto now = BlockStore::parse(test::read_file(dir / "blocks.json"));
                    return now && now->size() > kBase;
                },
                20s));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 50'000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped writing by itself";

        const auto entries = BlockStore::parse(test::read_file(dir / "blocks.json"));
        ASSERT_TRUE(entries.has_value()) << "a torn file after a kill";
        ASSERT_GE(entries->size(), kBase);
        for (std::uint32_t i = 0; i < entries->size(); ++i) ASSERT_EQ((*entries)[i].ip, nth(i));
        if (entries->size() > kBase) ++grown;
    }
    EXPECT_GT(grown, 0U) << "no kill came after a whole write";
}

// A restart blocks again what the store holds: permanent blocks as such, timed ones for
// the time they have left, to the millisecond the kernel counts in.
TEST(BlockStore, RestoreBlocksWithTheTimeLeft) {
    test::TempDir dir;
    Clock clock;
    std::mutex mutex;
    std::vector<std::string> scripts;  // guarded by mutex
    bool refuse = false;               // guarded by mutex
    LinuxBlockerOptions o;
    o.runner = [&](std::string_view script) -> Expected<Ok, BlockError> {
        const std::lock_guard lock(mutex);
        if (refuse && script.find("192.0.2.4") != std::string_view::npos) {
            return Unexpected(BlockError::nftables("refused"));
        }
        scripts.emplace_back(script);
        return Ok{};
    };
    o.wall_clock = clock.fn();
    auto blocker = LinuxBlocker::create(o);

    auto store = BlockStore::open(dir.path(), clock.fn());
    ASSERT_TRUE(store->record_block(ip("192.0.2.1"), std::nullopt).has_value());
    ASSERT_TRUE(store->record_block(ip("192.0.2.2"), kNow + 100s).has_value());
    ASSERT_TRUE(store->record_block(ip("192.0.2.3"), kNow + 30s).has_value());
    ASSERT_TRUE(store->record_block(ip("192.0.2.4"), std::nullopt).has_value());
    ASSERT_TRUE(store->record_block(ip("2001:db8::2"), kNow + 40s).has_value());
    ASSERT_TRUE(store->record_block(ip("198.51.100.1"), std::nullopt).has_value());

    // Restarted 30.25 s later: 192.0.2.3 has run out, the others have 69.75 s and 9.75 s.
    clock.now = kNow + 30s + 250ms;
    // The rules file blocks one of them outright: it is in force already, not put back.
    ASSERT_TRUE(blocker->block_permanent(ip("198.51.100.1")).has_value());
    {
        const std::lock_guard lock(mutex);
        scripts.clear();
        refuse = true;
    }
    const auto reopened = BlockStore::open(dir.path(), clock.fn());
    const RestoredBlocks done = restore_blocks(*reopened, *blocker, clock.now);
    EXPECT_EQ(done.restored,
              (std::vector<IpAddr>{ip("192.0.2.1"), ip("192.0.2.2"), ip("2001:db8::2")}));
    ASSERT_EQ(done.failed.size(), 1U);
    EXPECT_EQ(done.failed[0].first, ip("192.0.2.4"));
    EXPECT_THAT(done.failed[0].second, HasSubstr("refused"));
    {
        const std::lock_guard lock(mutex);
        // One batch, which the refused element fails; then the halves the kernel took.
        ASSERT_EQ(scripts.size(), 2U);
        EXPECT_THAT(scripts[0], HasSubstr("{ 192.0.2.1 }"));
        EXPECT_THAT(scripts[0], HasSubstr("{ 192.0.2.2 timeout 69s750ms }"));
        EXPECT_EQ(scripts[1], "add element inet tarvo blocked_ips6 { 2001:db8::2 timeout 9s750ms }\n");
    }
    // The restored block ends when the operator's did.
    const auto listed = blocker->list();
    ASSERT_EQ(listed.size(), 4U);
    const auto timed = std::find_if(listed.begin(), listed.end(),
                                    [](const BlockEntry& e) { return e.ip == ip("192.0.2.2"); });
    ASSERT_NE(timed, listed.end());
    EXPECT_EQ(timed->expires_at, std::optional(kNow + 100s));
    // The refused block stays kept for the next start.
    EXPECT_EQ(reopened->entries().size(), 5U);
}

// An address given in its IPv4-mapped form is the IPv4 address the kernel blocks: kept,
// forgotten and restored as that, whichever form each command used. A file written by a
// build that kept the form as sent (both forms of one address, data/blocks_mapped.json)
// reads as one block each, the longer of the two.
TEST(BlockStore, KeepsMappedAddressesInTheFormTheKernelBlocks) {
    test::TempDir dir;
    Clock clock;
    fs::copy_file(fs::path(TARVO_REPO_DIR) / "tests/blocker/data/blocks_mapped.json",
                  dir / "blocks.json");
    auto store = BlockStore::open(dir.path(), clock.fn());
    EXPECT_EQ(store->entries(), (std::vector<Entry>{{ip("198.51.100.50"), std::nullopt},
                                                    {ip("203.0.113.60"), kNow + 120s}}));

    std::vector<std::string> scripts;
    auto blocker = recording_blocker(scripts, clock);
    const RestoredBlocks done = restore_blocks(*store, *blocker, kNow);
    EXPECT_EQ(done.restored, (std::vector<IpAddr>{ip("198.51.100.50"), ip("203.0.113.60")}));
    ASSERT_EQ(scripts.size(), 1U);
    EXPECT_THAT(scripts[0], HasSubstr("blocked_ips { 198.51.100.50 }"));
    EXPECT_THAT(scripts[0], HasSubstr("blocked_ips { 203.0.113.60 timeout 120s }"));

    // Lifted in the other form, each is gone from the file too.
    ASSERT_TRUE(store->record_unblock(ip("198.51.100.50")).has_value());
    ASSERT_TRUE(store->record_unblock(ip("::ffff:203.0.113.60")).has_value());
    EXPECT_TRUE(store->entries().empty());
    EXPECT_TRUE(BlockStore::open(dir.path(), clock.fn())->entries().empty());

    // And kept in the canonical form when blocked in the mapped one.
    ASSERT_TRUE(store->record_block(ip("::ffff:192.0.2.60"), std::nullopt).has_value());
    EXPECT_EQ(BlockStore::open(dir.path(), clock.fn())->entries(),
              (std::vector<Entry>{{ip("192.0.2.60"), std::nullopt}}));
    EXPECT_THAT(test::read_file(store->path()), HasSubstr("\"ip\": \"192.0.2.60\""));
}

// A restart puts back neither a block whose end came since it was kept, though the store's
// clock stepped back and still lists it, nor one of an address no block may hold, which an
// earlier build kept; that one is reported and forgotten.
TEST(BlockStore, RestoreSkipsEndedBlocksAndAddressesNoBlockMayHold) {
    test::TempDir dir;
    Clock clock;
    std::vector<std::string> scripts;
    auto blocker = recording_blocker(scripts, clock);

    test::write_file(dir / "blocks.json", BlockStore::serialize({
                                              {ip("192.0.2.1"), kNow + 30s},
                                              {ip("192.0.2.2"), std::nullopt},
                                              {ip("127.0.0.1"), std::nullopt},
                                              {ip("::ffff:127.0.0.2"), kNow + 90s},
                                              {ip("224.0.0.1"), std::nullopt},
                                              {ip("ff02::1"), std::nullopt},
                                              {ip("::1"), std::nullopt},
                                              {ip("::"), std::nullopt},
                                              {ip("255.255.255.255"), std::nullopt},
                                          }));
    auto store = BlockStore::open(dir.path(), clock.fn());  // its clock reads kNow
    const RestoredBlocks done = restore_blocks(*store, *blocker, kNow + 60s);
    EXPECT_EQ(done.restored, std::vector<IpAddr>{ip("192.0.2.2")});
    ASSERT_EQ(scripts.size(), 1U);
    EXPECT_THAT(scripts[0], HasSubstr("{ 192.0.2.2 }"));
    const auto listed = blocker->list();
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].ip, ip("192.0.2.2"));

    std::vector<std::string> refused;
    for (const auto& [address, why] : done.failed) refused.push_back(why);
    EXPECT_THAT(refused, testing::UnorderedElementsAre(
                             "Refused: 127.0.0.1 is a loopback address",
                             "Refused: 127.0.0.2 is a loopback address",
                             "Refused: 224.0.0.1 is a multicast address",
                             "Refused: 255.255.255.255 is the broadcast address",
                             "Refused: ::1 is a loopback address",
                             "Refused: :: is the unspecified address",
                             "Refused: ff02::1 is a multicast address"));
    EXPECT_EQ(BlockStore::open(dir.path(), clock.fn())->entries(),
              (std::vector<Entry>{{ip("192.0.2.1"), kNow + 30s}, {ip("192.0.2.2"), std::nullopt}}));
}

}  // namespace
}  // namespace tarvo::blocker
