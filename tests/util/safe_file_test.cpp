/*
 * Checks that the safe-file helpers and their callers keep explicit permissions and refuse
 * directories and links they cannot trust. trusted_dir rejects group- or world-writable
 * directories, a foreign owner and symbolic links, naming the path and the reason; create_dir and
 * open_no_follow set exact modes and never open through a link. The logger, the retention pass and
 * the block store are then run over such directories to show that startup still succeeds while
 * nothing is written, read or deleted there. WideOpenUmask clears the umask, so every mode
 * observed comes from the code itself.
 */
#include "util/safe_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "blocker/store.h"
#include "logger/logger.h"
#include "logger/retention.h"
#include "logger/security_log.h"
#include "support/temp_dir.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The umask a daemon might inherit, for the length of one test.
class WideOpenUmask {
public:
    // umask returns the previous mask, kept for the destructor; with a zero mask nothing filters
    // the requested modes, so any narrow mode seen here was set on purpose.
    WideOpenUmask() : old_(::umask(0)) {}
    ~WideOpenUmask() { ::umask(old_); }
    WideOpenUmask(const WideOpenUmask&) = delete;
    WideOpenUmask& operator=(const WideOpenUmask&) = delete;

private:
    mode_t old_;
};

// lstat reports a link's own mode, not its target's; the 07777 mask keeps the permission, setuid,
// setgid and sticky bits and drops the file type, and ~0U on failure matches no expected mode.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return ~0U;
    return st.st_mode & 07777;
}

// A directory that fails the trust check, named by what is wrong with it.
struct Untrusted {
    const char* name;
    unsigned mode;
    std::optional<uid_t> owner;
    const char* error;
};
// Each error is the text expected right after the directory path in trusted_dir's message.
constexpr Untrusted kUntrusted[] = {
    {"world-writable", 0777, std::nullopt, "is writable by group or others (mode 0777)"},
    {"group-writable", 0770, std::nullopt, "is writable by group or others (mode 0770)"},
    {"foreign-owner", 0755, 65534, "is owned by uid 65534, not by root"},
};

// Makes `dir` as `c` describes; false when that needs root and the test is not.
bool make_untrusted(const fs::path& dir, const Untrusted& c) {
    // Changing a directory's owner needs root, so as a normal user the foreign-owner case is
    // skipped instead of failing.
    if (c.owner && ::geteuid() != 0) return false;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), c.mode);
    if (c.owner) {
        // A group of -1 leaves the group unchanged.
        EXPECT_EQ(::chown(dir.c_str(), *c.owner, static_cast<gid_t>(-1)), 0);
    }
    return true;
}

TEST(TrustedDir, RefusesDirectoriesOthersControl) {
    test::TempDir dir;
    for (const auto& c : kUntrusted) {
        SCOPED_TRACE(c.name);
        if (!make_untrusted(dir / c.name, c)) continue;
        const auto trusted = trusted_dir(dir / c.name);
        ASSERT_FALSE(trusted.has_value());
        EXPECT_THAT(trusted.error(), HasSubstr((dir / c.name).string() + " " + c.error));
    }
    fs::create_directories(dir / "good");
    ::chmod((dir / "good").c_str(), 0755);
    EXPECT_TRUE(trusted_dir(dir / "good").has_value());
    // A link to a directory that passed is still refused, so trust is judged on the path itself.
    fs::create_directory_symlink(dir / "good", dir / "link");
    const auto link = trusted_dir(dir / "link");
    ASSERT_FALSE(link.has_value());
    EXPECT_THAT(link.error(), HasSubstr("is a symbolic link"));
}

TEST(SafeFile, ExplicitModesWhateverTheUmask) {
    test::TempDir dir;
    const WideOpenUmask umask;
    // create_dir yields a value only on failure, so an empty result is success; the missing parent
    // a is made on the way.
    ASSERT_FALSE(create_dir(dir / "a/b", 0750));
    EXPECT_EQ(mode_of(dir / "a/b"), 0750U);
    auto fd = open_no_follow(dir / "a/b/f", O_WRONLY | O_CREAT | O_APPEND, 0640);
    ASSERT_TRUE(fd.has_value()) << fd.error();
    EXPECT_EQ(mode_of(dir / "a/b/f"), 0640U);
    // A file an earlier run left wider loses the extra bits.
    test::write_file(dir / "a/b/old", "x");
    ::chmod((dir / "a/b/old").c_str(), 0666);
    ASSERT_TRUE(open_no_follow(dir / "a/b/old", O_WRONLY | O_CREAT | O_APPEND, 0640).has_value());
    EXPECT_EQ(mode_of(dir / "a/b/old"), 0640U);
}

TEST(SafeFile, SymbolicLinkIsNotFollowed) {
    test::TempDir dir;
    test::write_file(dir / "target", "precious\n");
    fs::create_symlink(dir / "target", dir / "alerts.log");
    const auto fd = open_no_follow(dir / "alerts.log", O_WRONLY | O_CREAT | O_APPEND, 0640);
    ASSERT_FALSE(fd.has_value());
    EXPECT_THAT(fd.error(), HasSubstr((dir / "alerts.log").string() + " is a symbolic link: not followed"));
    EXPECT_EQ(test::read_file(dir / "target"), "precious\n");
}

// The daemon's own files: the log directory and the security logs under a wide-open
// umask, and no line written through a link planted at alerts.log.
TEST(SafeFile, SecurityLogsGetTheirModesAndFollowNoLink) {
    test::TempDir dir;
    const WideOpenUmask umask;
    {
        // The logger lives in its own scope, so it is gone before the modes are read.
        auto alerts = logger::AlertLogger::init(dir / "logs", 16, 100);
        ASSERT_TRUE(alerts.has_value()) << alerts.error();
        (*alerts)->log_alert("192.0.2.1", "198.51.100.2", 1, 2, "UDP", "r");
    }
    EXPECT_EQ(mode_of(dir / "logs"), 0750U);
    // Every name in kSecurityLogNames is checked, so one alert must leave each of those files
    // present at 0640.
    for (const auto name : logger::kSecurityLogNames) EXPECT_EQ(mode_of(dir / "logs" / name), 0640U) << name;

    // The planted directory itself gets a mode trusted_dir accepts, so only the link at alerts.log
    // stands in the way; init still succeeds.
    fs::create_directories(dir / "planted");
    ::chmod((dir / "planted").c_str(), 0750);
    test::write_file(dir / "target", "precious\n");
    fs::create_symlink(dir / "target", dir / "planted/alerts.log");
    {
        auto alerts = logger::AlertLogger::init(dir / "planted", 16, 100);
        ASSERT_TRUE(alerts.has_value()) << alerts.error();
        (*alerts)->log_alert("192.0.2.1", "198.51.100.2", 1, 2, "UDP", "r");
    }
    EXPECT_EQ(test::read_file(dir / "target"), "precious\n");
}

// Startup goes on over a directory others control, but the daemon puts nothing there
// and takes nothing from it.
TEST(SafeFile, UntrustedDirectoriesAreLeftAlone) {
    for (const auto& c : kUntrusted) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case keeps files from one case out of the next.
        test::TempDir dir;
        if (!make_untrusted(dir / "logs", c) || !make_untrusted(dir / "state", c)) continue;
        {
            auto alerts = logger::AlertLogger::init(dir / "logs", 16, 100);
            ASSERT_TRUE(alerts.has_value()) << alerts.error();
            (*alerts)->log_alert("192.0.2.1", "198.51.100.2", 1, 2, "UDP", "r");
        }
        EXPECT_FALSE(fs::exists(dir / "logs/alerts.log"));

        logger::Options o;
        o.log_dir = dir / "logs";
        {
            auto guard = logger::setup(o);
            ASSERT_TRUE(guard.has_value()) << guard.error();
            logger::info("test", "a line");
        }
        EXPECT_TRUE(fs::is_empty(dir / "logs"));

        test::write_file(dir / "logs/old.log", "x");
        // Forty days ahead makes old.log look stale, yet the pass returns no value and the file
        // stays.
        const auto old = std::chrono::system_clock::now() + std::chrono::hours(24 * 40);
        EXPECT_FALSE(logger::retention_pass(dir / "logs", old).has_value());
        EXPECT_TRUE(fs::exists(dir / "logs/old.log"));

        const std::string planted = R"({"version": 1, "blocks": [{"ip": "192.0.2.9", "expires_at_ms": null}]})";
        test::write_file(dir / "state/blocks.json", planted);
        // A blocks.json planted there is not loaded, and a new block is refused with the same
        // reason trusted_dir gives, while the planted file keeps its bytes.
        auto store = blocker::BlockStore::open(dir / "state");
        EXPECT_TRUE(store->entries().empty());
        const auto written = store->record_block(*IpAddr::parse("192.0.2.1"), std::nullopt);
        ASSERT_FALSE(written.has_value());
        EXPECT_THAT(written.error(), HasSubstr(c.error));
        EXPECT_EQ(test::read_file(dir / "state/blocks.json"), planted);
    }
}

TEST(SafeFile, BlockStoreModesWhateverTheUmask) {
    test::TempDir dir;
    const WideOpenUmask umask;
    // Both levels of lib/tarvo are missing; the store's directory and file come out stricter than
    // the logs', at 0700 and 0600.
    auto store = blocker::BlockStore::open(dir / "lib/tarvo");
    ASSERT_TRUE(store->record_block(*IpAddr::parse("192.0.2.1"), std::nullopt).has_value());
    EXPECT_EQ(mode_of(dir / "lib/tarvo"), 0700U);
    EXPECT_EQ(mode_of(dir / "lib/tarvo/blocks.json"), 0600U);
}

}  // namespace
}  // namespace tarvo
