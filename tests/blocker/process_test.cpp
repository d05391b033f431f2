#include "blocker/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace tarvo::blocker {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::Not;
using TimePoint = ProcessBlocker::TimePoint;

// A /proc tree in a temporary directory: a stat file and an exe link per process.
class FakeProc {
public:
    const fs::path& root() const { return dir_.path(); }
    fs::path file(const std::string& name) const { return dir_ / name; }

    // A process running `exe` (a path inside the tree, or absolute), started at `start`.
    void process(std::uint32_t pid, const std::string& name, const fs::path& exe,
                 std::uint64_t start = 1000) {
        const auto dir = dir_ / std::to_string(pid);
        fs::create_directories(dir);
        stat(pid, name, start);
        fs::remove(dir / "exe");
        fs::create_symlink(exe, dir / "exe");
    }
    // Fields 3 to 21 as the kernel writes them, then the start time (field 22) and two more.
    void stat(std::uint32_t pid, const std::string& name, std::uint64_t start) {
        test::write_file(dir_ / std::to_string(pid) / "stat",
                         fmt::format("{} ({}) S 1 {} {} 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 "
                                     "{} 10000 200\n",
                                     pid, name, pid, pid, start));
    }
    void exit(std::uint32_t pid) { fs::remove_all(dir_ / std::to_string(pid)); }

private:
    test::TempDir dir_;
};

struct FakeClock {
    TimePoint now = TimePoint{} + std::chrono::hours(1000);
    ProcessBlocker::NowFn fn() {
        return [this] { return now; };
    }
};

// Collects background jobs so a test runs them when it wants.
struct ManualExecutor {
    std::mutex mutex;
    std::vector<std::function<void()>> jobs;  // guarded by mutex
    ProcessBlocker::Executor executor() {
        return [this](std::function<void()> job) {
            const std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        };
    }
    std::size_t run_all() {
        std::vector<std::function<void()>> pending;
        {
            const std::lock_guard lock(mutex);
            pending.swap(jobs);
        }
        for (auto& job : pending) job();
        return pending.size();
    }
};

// Above any PID the kernel hands out: the tables' own PIDs never meet the daemon's.
constexpr std::uint32_t kNoSuchPid = 4'000'000'000U;

struct Harness {
    FakeProc proc;
    FakeClock clock;
    ManualExecutor executor;
    std::shared_ptr<ProcessBlocker> blocker =
        ProcessBlocker::create(executor.executor(), proc.root(), clock.fn(), kNoSuchPid);

    std::optional<std::string> check(std::uint32_t pid, const char* name = "prog") {
        return blocker->check_packet(pid, name, clock.now);
    }
    std::vector<std::uint32_t> blocked_pids() const {
        std::vector<std::uint32_t> out;
        for (const auto& b : blocker->list_pid_blocks()) out.push_back(b.pid);
        return out;
    }
};

std::optional<Digest> sha256sum(const fs::path& path) {
    std::FILE* pipe = ::popen(("sha256sum '" + path.string() + "'").c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    char out[65] = {};
    const std::size_t n = std::fread(out, 1, 64, pipe);
    ::pclose(pipe);
    return parse_digest(std::string_view(out, n));
}

std::optional<Digest> digest_of(const fs::path& proc_root, std::uint32_t pid) {
    auto exe = open_executable(proc_root, pid);
    if (!exe) return std::nullopt;
    return sha256_fd(exe->fd.get());
}

TEST(ProcessStat, ReadsNameAndStartTime) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> command;
        std::optional<std::uint64_t> start;
    };
    const Case cases[] = {
        {"ordinary", "7 (curl) S 1 7 7 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 123456 10 2\n", "curl",
         123456},
        {"name with spaces and parentheses",
         "8 (a) S (b c) R 1 8 8 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 99 10 2\n", "a) S (b c", 99},
        {"start time is the last field", "9 (x) S 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5\n", "x",
         5},
        {"too short for a start time", "10 (x) S 1 10 10 0 -1\n", "x", std::nullopt},
        {"start time not a number", "11 (x) S 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5x 1\n", "x",
         std::nullopt},
        {"no parentheses", "12 x S 1\n", std::nullopt, std::nullopt},
    };
    test::TempDir dir;
    std::uint32_t pid = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(dir / std::to_string(pid));
        test::write_file(dir / std::to_string(pid) / "stat", c.text);
        const auto stat = read_proc_stat(dir.path(), pid++);
        ASSERT_EQ(stat.has_value(), c.command.has_value());
        if (!stat) continue;
        EXPECT_EQ(stat->name, *c.command);
        EXPECT_EQ(stat->start_time, c.start);
    }
    EXPECT_FALSE(read_proc_stat(dir.path(), 999).has_value());
}

TEST(ProcessDigest, ParsesHexOfEitherCaseOnly) {
    const std::string lower(64, 'a');
    EXPECT_EQ(to_hex(*parse_digest(lower)), lower);
    EXPECT_EQ(to_hex(*parse_digest(std::string(64, 'F'))), std::string(64, 'f'));
    for (const std::string& bad :
         {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()}) {
        EXPECT_FALSE(parse_digest(bad).has_value()) << bad;
    }
}

// The executable is read through the link only when it is a regular file: a FIFO in its
// place (a deleted binary replaced by one) must neither hang the reader nor give a digest.
TEST(ProcessDigest, RegularFilesOnlyAndTheSameDigestAsSha256sum) {
    FakeProc proc;
    test::write_file(proc.file("prog"), std::string(200'000, 'x') + "tail");
    ASSERT_EQ(::mkfifo(proc.file("fifo").c_str(), 0600), 0);
    fs::create_directories(proc.file("dir"));
    const std::optional<Digest> expected = sha256sum(proc.file("prog"));
    ASSERT_TRUE(expected.has_value());

    struct Case {
        const char* name;
        fs::path exe;
        std::optional<Digest> digest;
    };
    const Case cases[] = {
        {"regular file", proc.file("prog"), expected},
        {"fifo", proc.file("fifo"), std::nullopt},
        {"character device", "/dev/null", std::nullopt},
        {"directory", proc.file("dir"), std::nullopt},
        {"dangling link", proc.file("missing"), std::nullopt},
    };
    std::uint32_t pid = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proc.process(pid, "p", c.exe);
        auto result =
            std::async(std::launch::async, [&, p = pid] { return digest_of(proc.root(), p); });
        if (result.wait_for(seconds(10)) != std::future_status::ready) {
            // Release the reader stuck in open(), so the test can end.
            const int fd = ::open(proc.file("fifo").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            ADD_FAILURE() << "the digest of " << c.exe << " hangs";
        }
        EXPECT_EQ(result.get(), c.digest);
        ++pid;
    }
}

// A binary replaced after exec is still hashed as the one running: the link is opened, not
// the path it names (which ends in " (deleted)" once the file is replaced).
TEST(ProcessDigest, HashesTheRunningBinaryAfterItsPathIsReplaced) {
    test::TempDir dir;
    const fs::path copy = dir / "sleeper";
    fs::copy_file("/bin/sleep", copy);
    const auto original = sha256sum(copy);
    ASSERT_TRUE(original.has_value());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(copy.c_str(), "sleeper", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto exe_link = fs::path("/proc") / std::to_string(child) / "exe";
    const bool started = test::poll_until(
        [&] {
            std::error_code ec;
            return fs::read_symlink(exe_link, ec) == copy;
        },
        std::chrono::milliseconds(5000));
    test::write_file(dir / "other", "not the binary");
    fs::rename(dir / "other", copy);

    const auto digest = digest_of("/proc", static_cast<std::uint32_t>(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(started);
    EXPECT_EQ(digest, original);
    EXPECT_NE(digest, sha256sum(copy));
}

TEST(ProcessBlocker, PidBlockExpiresAfterItsTtlOnly) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The largest TTL whose nanoseconds still fit a signed 64-bit count, plus one.
    constexpr std::uint64_t kNanosecondLimit = 9'223'372'037;
    struct Case {
        const char* name;
        std::optional<std::uint64_t> ttl;
        std::chrono::seconds later;
        bool blocked;
    };
    const Case cases[] = {
        {"no ttl", std::nullopt, std::chrono::hours(24 * 365), true},
        {"before expiry", 60, seconds(59), true},
        {"after expiry", 60, seconds(61), false},
        {"zero", 0, seconds(0), false},
        {"near the 64-bit limit", kMax, std::chrono::hours(24 * 365 * 100), true},
        {"just past the nanosecond limit", kNanosecondLimit, std::chrono::hours(24 * 365 * 100),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        Harness h;
        h.proc.process(100, "curl", "/usr/bin/curl");
        ASSERT_TRUE(h.blocker->block_pid(100, "pid:100", c.ttl, "operator"));
        EXPECT_THAT(log.take(), HasSubstr(c.ttl ? fmt::format("PID block registered, pid: 100, "
                                                              "name: \"pid:100\", reason: "
                                                              "\"operator\", ttl: {}",
                                                              *c.ttl)
                                                : std::string("PID block registered, pid: 100, "
                                                              "name: \"pid:100\", reason: "
                                                              "\"operator\"\n")));
        h.clock.now += c.later;
        EXPECT_EQ(h.check(100), c.blocked ? std::optional<std::string>("operator") : std::nullopt);
        EXPECT_EQ(h.blocked_pids().size(), c.blocked ? 1U : 0U);
        const std::string text = log.take();
        EXPECT_EQ(test::count_of(text, "PID block removed, pid: 100, name: \"pid:100\""),
                  c.blocked ? 0U : 1U);
        EXPECT_EQ(test::count_of(text, "PID block removed (expired or process exited), pid: 100"),
                  c.blocked ? 0U : 1U);
    }
}

// A block belongs to one process: once it exits, or its PID names another process (another
// start time), the packet check and the sweeper both drop the block and let packets pass.
TEST(ProcessBlocker, PidBlockEndsWithItsProcess) {
    struct Case {
        const char* name;
        std::function<void(FakeProc&)> change;
        bool blocked;
    };
    const Case cases[] = {
        {"still running", [](FakeProc&) {}, true},
        {"exited", [](FakeProc& p) { p.exit(100); }, false},
        {"pid reused", [](FakeProc& p) { p.stat(100, "other", 2000); }, false},
    };
    for (const bool by_sweeper : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} ({})", c.name, by_sweeper ? "sweeper" : "packet"));
            Harness h;
            h.proc.process(100, "curl", "/usr/bin/curl", 1000);
            ASSERT_TRUE(h.blocker->block_pid(100, "pid:100", std::nullopt, "r"));
            c.change(h.proc);
            h.clock.now += seconds(2);
            if (by_sweeper) {
                h.blocker->sweep_once(h.clock.now);
            } else {
                EXPECT_EQ(h.check(100).has_value(), c.blocked);
            }
            EXPECT_EQ(h.blocked_pids().size(), c.blocked ? 1U : 0U);
        }
    }
}

TEST(ProcessBlocker, SecondBlockOfAPidChangesNothing) {
    Harness h;
    h.proc.process(100, "curl", "/usr/bin/curl");
    EXPECT_TRUE(h.blocker->block_pid(100, "first", 60, "first reason"));
    EXPECT_FALSE(h.blocker->block_pid(100, "second", std::nullopt, "second reason"));
    const auto blocks = h.blocker->list_pid_blocks();
    ASSERT_EQ(blocks.size(), 1U);
    EXPECT_EQ(blocks[0].name, "first");
    EXPECT_EQ(blocks[0].reason, "first reason");
    EXPECT_TRUE(blocks[0].expires_at.has_value());
    EXPECT_EQ(h.check(100), "first reason");
}

TEST(ProcessBlocker, ExecutableBlockCatchesRunningAndLaterInstances) {
    test::LogCapture log;
    Harness h;
    for (std::uint32_t pid : {201U, 202U, 203U}) h.proc.process(pid, "nc", "/usr/bin/nc");
    h.proc.process(300, "curl", "/usr/bin/curl");
    fs::create_directories(h.proc.file("self"));  // not a process
    std::vector<std::uint32_t> blocked;

    // The operator's path is matched by components.
    EXPECT_EQ(h.blocker->block_executable("/usr//bin/nc", "no netcat"),
              std::optional<std::size_t>(3));
    EXPECT_THAT(log.take(), HasSubstr("Executable block registered, path: \"/usr/bin/nc\", reason: "
                                      "\"no netcat\", live_pids: 3"));
    EXPECT_EQ(h.blocked_pids(), (std::vector<std::uint32_t>{201, 202, 203}));
    EXPECT_EQ(h.blocker->list_pid_blocks()[0].name, "nc");
    EXPECT_EQ(h.blocker->block_executable("/usr/bin/nc", "again"), std::nullopt);
    EXPECT_THAT(log.take(), HasSubstr("Executable already blocked, path: \"/usr/bin/nc\""));

    EXPECT_EQ(h.check(300, "curl"), std::nullopt);
    h.proc.process(204, "nc", "/usr/bin/nc");
    EXPECT_EQ(h.check(204, "nc"), "no netcat");
    EXPECT_THAT(log.take(), HasSubstr("Process auto-blocked via exe rule, pid: 204, name: \"nc\", "
                                      "exe: \"/usr/bin/nc\""));
    EXPECT_EQ(h.blocked_pids(), (std::vector<std::uint32_t>{201, 202, 203, 204}));
    EXPECT_TRUE(h.executor.jobs.empty());  // no hash rule: nothing to hash

    EXPECT_TRUE(h.blocker->unblock_executable("/usr/bin/nc"));
    EXPECT_FALSE(h.blocker->unblock_executable("/usr/bin/nc"));
    EXPECT_THAT(log.take(), HasSubstr("Executable block removed, path: \"/usr/bin/nc\""));
    EXPECT_EQ(h.blocked_pids(), (std::vector<std::uint32_t>{201, 202, 203, 204}));
    h.proc.process(205, "nc", "/usr/bin/nc");
    EXPECT_EQ(h.check(205, "nc"), std::nullopt);
}

// Records the requests it gets; answers "installed" only for addresses it did not hold yet,
// and fails for one address. `during` runs inside a block call, as a racing thread would.
struct FakeIpBlocker {
    std::vector<std::pair<IpAddr, ProcessOrigin>> calls;
    std::set<IpAddr> held;
    IpAddr failing;
    std::function<void()> during;
    ProcessBlocker::KernelBlockFn fn() {
        return
            [this](const IpAddr& ip, ProcessOrigin origin) -> Expected<BlockOutcome, BlockError> {
                calls.emplace_back(ip, origin);
                if (during) during();
                if (ip == failing) return Unexpected(BlockError::nftables("boom"));
                const bool installed = held.insert(ip).second;
                return BlockOutcome{"tarvo-" + ip.to_string(), installed};
            };
    }
    ProcessBlocker::KernelUnblockFn unblock_fn() {
        return [this](const IpAddr& ip) -> Expected<bool, BlockError> { return held.erase(ip) == 1; };
    }
};

// The daemon's own process runs the program an operator may block (its own binary, or one
// with the same digest): its traffic, its collector's and its dashboard's included, is never
// process-blocked, by PID, by rule or by a later packet.
TEST(ProcessBlocker, NeverBlocksTheDaemonItself) {
    FakeProc proc;
    FakeClock clock;
    ManualExecutor executor;
    constexpr std::uint32_t kSelf = 9;
    const auto blocker = ProcessBlocker::create(executor.executor(), proc.root(), clock.fn(), kSelf);
    test::write_file(proc.file("tarvo"), "the daemon's binary");
    proc.process(kSelf, "tarvo", proc.file("tarvo"));
    proc.process(10, "tarvo", proc.file("tarvo"));  // another instance of the same binary
    const Digest digest = *sha256sum(proc.file("tarvo"));
    const auto check = [&](std::uint32_t pid) { return blocker->check_packet(pid, "tarvo", clock.now); };
    const auto blocked = [&] {
        std::vector<std::uint32_t> out;
        for (const auto& b : blocker->list_pid_blocks()) out.push_back(b.pid);
        return out;
    };

    EXPECT_EQ(blocker->self_pid(), kSelf);
    EXPECT_FALSE(blocker->block_pid(kSelf, "tarvo", std::nullopt, "manual"));
    EXPECT_EQ(check(kSelf), std::nullopt);

    EXPECT_EQ(blocker->block_executable(proc.file("tarvo").string(), "exe"),
              std::optional<std::size_t>(1));
    EXPECT_EQ(blocked(), std::vector<std::uint32_t>{10});
    EXPECT_EQ(check(kSelf), std::nullopt) << "the exe rule blocked the daemon's own packets";
    EXPECT_EQ(check(10), "exe");
    ASSERT_TRUE(blocker->unblock_executable(proc.file("tarvo").string()));
    ASSERT_TRUE(blocker->unblock_pid(10).has_value());

    EXPECT_EQ(blocker->block_hash(digest, "hash"), std::optional<std::size_t>(1));
    EXPECT_EQ(blocked(), std::vector<std::uint32_t>{10});
    for (int i = 0; i < 2; ++i) {  // before and after the digest is computed
        EXPECT_EQ(check(kSelf), std::nullopt) << "the hash rule blocked the daemon's own packets";
        executor.run_all();
    }
    EXPECT_EQ(blocked(), std::vector<std::uint32_t>{10});

    // Nor does a request queued under its PID reach the kernel.
    FakeIpBlocker kernel;
    ProcessBlocker::RequestQueue queue(4);
    ASSERT_TRUE(ProcessBlocker::request_kernel_block(
        queue, KernelBlockRequest{"tarvo", std::nullopt, kSelf, IpAddr::v4(0xC0000207U)}));
    queue.close();
    blocker->run_kernel_request_consumer(queue, kernel.fn());
    EXPECT_TRUE(kernel.calls.empty());
}

TEST(ProcessBlocker, ListsExecutableBlocksByPathComponents) {
    Harness h;
    for (const char* path : {"/usr/bin/z", "/usr/bin-x/a", "/usr/bin/a"}) {
        ASSERT_TRUE(h.blocker->block_executable(path, "r").has_value());
    }
    std::vector<std::string> paths;
    for (const auto& b : h.blocker->list_exe_blocks()) paths.push_back(b.path);
    // By components "/usr/bin" sorts before "/usr/bin-x", unlike plain text order.
    EXPECT_EQ(paths, (std::vector<std::string>{"/usr/bin/a", "/usr/bin/z", "/usr/bin-x/a"}));
}

// A hash block catches a new instance once its digest is known. The digest is computed on
// the executor, never in the packet check; until it is known the packet passes.
TEST(ProcessBlocker, HashBlockCatchesANewInstanceAfterTheBackgroundHash) {
    test::LogCapture log;
    Harness h;
    test::write_file(h.proc.file("bad"), "bad binary");
    test::write_file(h.proc.file("good"), "good binary");
    h.proc.process(401, "bad", h.proc.file("bad"));
    h.proc.process(402, "bad", h.proc.file("bad"));
    h.proc.process(403, "good", h.proc.file("good"));
    const Digest bad = *sha256sum(h.proc.file("bad"));

    EXPECT_EQ(h.blocker->block_hash(bad, "bad hash"), std::optional<std::size_t>(2));
    EXPECT_THAT(log.take(), HasSubstr(fmt::format(
                                "Hash block registered, sha256: \"{}\", reason: \"bad hash\", "
                                "live_pids: 2",
                                to_hex(bad))));
    EXPECT_EQ(h.blocked_pids(), (std::vector<std::uint32_t>{401, 402}));
    EXPECT_EQ(h.blocker->block_hash(bad, "again"), std::nullopt);
    const auto hashed_by_scan = h.blocker->files_hashed();
    EXPECT_EQ(hashed_by_scan, 2U);  // two distinct files

    h.proc.process(404, "bad", h.proc.file("bad"));
    EXPECT_EQ(h.check(404, "bad"), std::nullopt);
    EXPECT_EQ(h.check(404, "bad"), std::nullopt);
    EXPECT_EQ(h.blocker->files_hashed(), hashed_by_scan);
    EXPECT_EQ(h.executor.run_all(), 1U);
    EXPECT_EQ(h.check(404, "bad"), "bad hash");
    EXPECT_THAT(log.take(),
                HasSubstr(fmt::format("Process auto-blocked via hash rule, pid: 404, name: "
                                      "\"bad\", sha256: \"{}\"",
                                      to_hex(bad))));
    // The file read by the scan is not read again: its digest is cached by identity.
    EXPECT_EQ(h.blocker->files_hashed(), hashed_by_scan);

    h.proc.process(405, "good", h.proc.file("good"));
    EXPECT_EQ(h.check(405, "good"), std::nullopt);
    h.executor.run_all();
    EXPECT_EQ(h.check(405, "good"), std::nullopt);

    EXPECT_TRUE(h.blocker->unblock_hash(bad));
    EXPECT_FALSE(h.blocker->unblock_hash(bad));
    EXPECT_THAT(log.take(),
                HasSubstr(fmt::format("Hash block removed, sha256: \"{}\"", to_hex(bad))));
    EXPECT_EQ(h.blocked_pids(), (std::vector<std::uint32_t>{401, 402, 404}));
}

// The packet loop's memory of clean identities gives the answers the tables give: a digest
// still on its way, the end of an identity's lifetime and a rule change each send the next
// packet through the full check.
TEST(ProcessBlocker, CleanCacheAnswersAsTheTablesDo) {
    Harness h;
    ProcessBlocker::CleanCache cache;
    const auto check = [&](std::uint32_t pid) {
        return h.blocker->check_packet(pid, "prog", h.clock.now, &cache);
    };
    test::write_file(h.proc.file("bad"), "bad binary");
    test::write_file(h.proc.file("good"), "good binary");
    ASSERT_EQ(h.blocker->block_hash(*sha256sum(h.proc.file("bad")), "bad hash"), 0U);

    // Passes while its digest is computed, and is caught once it lands.
    h.proc.process(501, "prog", h.proc.file("bad"));
    EXPECT_EQ(check(501), std::nullopt);
    EXPECT_EQ(check(501), std::nullopt);
    h.executor.run_all();
    EXPECT_EQ(check(501), "bad hash");

    // A clean identity is remembered for its lifetime, as the table keeps it: a process that
    // runs another file meanwhile is seen once its identity is read again.
    h.proc.process(502, "prog", h.proc.file("good"));
    EXPECT_EQ(check(502), std::nullopt);
    h.executor.run_all();
    EXPECT_EQ(check(502), std::nullopt);
    h.proc.process(502, "prog", h.proc.file("bad"));
    h.clock.now += seconds(29);
    EXPECT_EQ(check(502), std::nullopt);
    h.clock.now += seconds(1);
    EXPECT_EQ(check(502), std::nullopt);  // its new file's digest is on its way
    h.executor.run_all();
    EXPECT_EQ(check(502), "bad hash");

    // A new rule is checked against every remembered identity: here one whose process has
    // since moved to another file, so the registration's scan of /proc does not catch it.
    h.proc.process(503, "prog", h.proc.file("good"));
    EXPECT_EQ(check(503), std::nullopt);
    h.executor.run_all();
    EXPECT_EQ(check(503), std::nullopt);
    EXPECT_EQ(check(503), std::nullopt);  // now answered from the cache
    h.proc.process(503, "prog", h.proc.file("other"));
    ASSERT_EQ(h.blocker->block_hash(*sha256sum(h.proc.file("good")), "good hash"), 0U);
    EXPECT_EQ(check(503), "good hash");
}

// The packet check hashes nothing itself and asks for a digest at most once per identity
// lifetime; the same file (device, inode, modification time) is read once.
TEST(ProcessBlocker, HashesAnIdentityOncePer30Seconds) {
    Harness h;
    ASSERT_EQ(h.blocker->block_hash(*parse_digest(std::string(64, '0')), "r"), 0U);
    test::write_file(h.proc.file("prog"), "program");
    h.proc.process(500, "prog", h.proc.file("prog"));
    h.proc.process(501, "prog", h.proc.file("prog"));

    struct Step {
        std::chrono::seconds at;
        std::size_t jobs;  // hash jobs queued by the packets of both processes
        std::uint64_t files_hashed;
    };
    const Step steps[] = {
        {seconds(0), 2, 1},
        {seconds(10), 0, 1},
        {seconds(29), 0, 1},
        {seconds(30), 2, 1},
    };
    const TimePoint start = h.clock.now;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at.count());
        h.clock.now = start + s.at;
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(h.check(500), std::nullopt);
            EXPECT_EQ(h.check(501), std::nullopt);
        }
        EXPECT_EQ(h.blocker->files_hashed(), 0U + (s.at > seconds(0) ? 1U : 0U));
        EXPECT_EQ(h.executor.run_all(), s.jobs);
        EXPECT_EQ(h.blocker->files_hashed(), s.files_hashed);
    }
    // A rewritten file is another identity and is read again.
    fs::remove(h.proc.file("prog"));
    test::write_file(h.proc.file("prog"), "program v2");
    // Clear of the coarse file-system clock, should the inode number come back.
    fs::last_write_time(h.proc.file("prog"),
                        fs::last_write_time(h.proc.file("prog")) + std::chrono::hours(1));
    h.clock.now = start + seconds(60);
    EXPECT_EQ(h.check(500), std::nullopt);
    h.executor.run_all();
    EXPECT_EQ(h.blocker->files_hashed(), 2U);
}

// A FIFO where the executable should be is never read, neither in the packet check nor by
// the background job, and its process is simply not matched.
TEST(ProcessBlocker, FifoExecutableNeverHangsAndNeverMatches) {
    Harness h;
    ASSERT_EQ(::mkfifo(h.proc.file("fifo").c_str(), 0600), 0);
    test::write_file(h.proc.file("empty"), "");
    // The digest an empty read would give, so a FIFO read to its end would match.
    const Digest empty = *sha256sum(h.proc.file("empty"));
    ASSERT_EQ(h.blocker->block_hash(empty, "r"), 0U);
    h.proc.process(600, "x (deleted)", h.proc.file("fifo"));
    auto done = std::async(std::launch::async, [&] {
        const auto first = h.check(600);
        h.executor.run_all();
        return std::pair{first, h.check(600)};
    });
    if (done.wait_for(seconds(10)) != std::future_status::ready) {
        const int fd = ::open(h.proc.file("fifo").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        ADD_FAILURE() << "checking a process whose executable is a FIFO hangs";
    }
    const auto [first, second] = done.get();
    EXPECT_EQ(first, std::nullopt);
    EXPECT_EQ(second, std::nullopt);
    EXPECT_TRUE(h.blocked_pids().empty());
}

IpAddr ip(const char* text) {
    return *IpAddr::parse(text);
}

TEST(ProcessBlocker, ConsumerRecordsOnlyWhatItInstalledForALiveBlock) {
    Harness h;
    FakeIpBlocker kernel;
    kernel.held = {ip("198.51.100.9")};  // an operator's block
    kernel.failing = ip("198.51.100.3");
    h.proc.process(1, "a", "/bin/a");
    h.proc.process(2, "b", "/bin/b");
    h.proc.process(3, "c", "/bin/c", 1000);
    for (std::uint32_t pid : {1U, 2U, 3U})
        ASSERT_TRUE(h.blocker->block_pid(pid, "n", std::nullopt, "r"));

    ProcessBlocker::RequestQueue queue(ProcessBlocker::kRequestQueueCapacity);
    const auto request = [&](std::uint32_t pid, const char* address) {
        EXPECT_TRUE(ProcessBlocker::request_kernel_block(
            queue,
            KernelBlockRequest{"n", std::optional<std::string>("/bin/x"), pid, ip(address)}));
    };
    request(1, "198.51.100.1");  // installed
    request(1, "198.51.100.9");  // held already: not this block's
    request(1, "198.51.100.3");  // fails
    request(2, "198.51.100.4");  // block removed before the consumer gets here
    request(3, "198.51.100.5");  // the PID is another process by then
    request(1, "198.51.100.1");  // held now, by this very block
    request(1, "2001:db8::1");   // installed
    ASSERT_TRUE(h.blocker->unblock_pid(2).has_value());
    h.proc.stat(3, "c", 2000);
    queue.close();

    std::thread consumer([&] { h.blocker->run_kernel_request_consumer(queue, kernel.fn()); });
    consumer.join();

    std::vector<std::string> asked;
    for (const auto& [address, origin] : kernel.calls) {
        asked.push_back(address.to_string());
        EXPECT_EQ(origin, (ProcessOrigin{1, "n", "/bin/x"}));
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"198.51.100.1", "198.51.100.9", "198.51.100.3",
                                               "198.51.100.1", "2001:db8::1"}));
    const auto blocks = h.blocker->list_pid_blocks();
    ASSERT_EQ(blocks.size(), 2U);
    EXPECT_EQ(blocks[0].kernel_ips, (std::set<IpAddr>{ip("198.51.100.1"), ip("2001:db8::1")}));
    EXPECT_TRUE(blocks[1].kernel_ips.empty());
}

// An operator's unblock_pid that lands while the consumer installs an address for that
// block lifts what the block has recorded; the address installed meanwhile is lifted by the
// consumer, and one the block did not install is left alone.
TEST(ProcessBlocker, ConsumerLiftsWhatItInstalledForABlockRemovedMeanwhile) {
    Harness h;
    FakeIpBlocker kernel;
    kernel.held = {ip("198.51.100.9")};  // an operator's block
    h.proc.process(1, "a", "/bin/a");
    ASSERT_TRUE(h.blocker->block_pid(1, "n", std::nullopt, "r"));
    kernel.during = [&] { (void)h.blocker->unblock_pid(1); };

    ProcessBlocker::RequestQueue queue(4);
    for (const char* a : {"198.51.100.1", "198.51.100.9"}) {
        ASSERT_TRUE(queue.try_push(KernelBlockRequest{"n", std::nullopt, 1, ip(a)}));
    }
    queue.close();
    h.blocker->run_kernel_request_consumer(queue, kernel.fn(), kernel.unblock_fn());
    EXPECT_EQ(kernel.calls.size(), 1U) << "the second request's block is gone";
    EXPECT_EQ(kernel.held, (std::set<IpAddr>{ip("198.51.100.9")}));
    EXPECT_TRUE(h.blocked_pids().empty());
}

TEST(ProcessBlocker, RequestsBeyondTheQueueCapacityAreDropped) {
    ProcessBlocker::RequestQueue queue(ProcessBlocker::kRequestQueueCapacity);
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < ProcessBlocker::kRequestQueueCapacity + 5; ++i) {
        accepted += ProcessBlocker::request_kernel_block(
                        queue, KernelBlockRequest{"n", std::nullopt, 1, ip("192.0.2.1")})
                        ? 1
                        : 0;
    }
    EXPECT_EQ(accepted, 1024U);
}

TEST(ProcessBlocker, SweepRemovesExpiredAndExitedBlocksAndOldIdentities) {
    test::LogCapture log;
    Harness h;
    FakeIpBlocker kernel;
    for (std::uint32_t pid : {10U, 11U, 12U, 13U}) h.proc.process(pid, "p", "/bin/p");
    ASSERT_TRUE(h.blocker->block_pid(10, "timed", 5, "r"));
    ASSERT_TRUE(h.blocker->block_pid(11, "gone", std::nullopt, "r"));
    ASSERT_TRUE(h.blocker->block_pid(12, "alive", std::nullopt, "r"));
    ProcessBlocker::RequestQueue queue(4);
    for (const char* a : {"192.0.2.1", "192.0.2.2"}) {
        ASSERT_TRUE(queue.try_push(KernelBlockRequest{"gone", std::nullopt, 11, ip(a)}));
    }
    queue.close();
    h.blocker->run_kernel_request_consumer(queue, kernel.fn());

    // An identity learnt at the start; an exe rule makes the packet check learn it.
    ASSERT_EQ(h.blocker->block_executable("/bin/other", "r"), 0U);
    EXPECT_EQ(h.check(13), std::nullopt);
    EXPECT_EQ(h.blocker->cached_identities(), 1U);

    h.proc.exit(11);
    h.clock.now += seconds(10);
    log.take();
    h.blocker->sweep_once(h.clock.now);
    EXPECT_EQ(h.blocked_pids(), (std::vector<std::uint32_t>{12}));
    const std::string text = log.take();
    EXPECT_THAT(text, HasSubstr("PID block removed, pid: 10, name: \"timed\""));
    EXPECT_THAT(text, HasSubstr("PID block removed, pid: 11, name: \"gone\""));
    EXPECT_THAT(
        text, HasSubstr("Reaper: PID gone, associated kernel IPs remain, pid: 11, kernel_ips: 2"));
    EXPECT_THAT(text, Not(HasSubstr("Reaper: PID gone, associated kernel IPs remain, pid: 10")));
    EXPECT_EQ(kernel.held.size(), 2U);  // the sweep asks nothing of the kernel
    EXPECT_EQ(h.blocker->cached_identities(), 1U);

    h.clock.now += seconds(19);
    h.blocker->sweep_once(h.clock.now);
    EXPECT_EQ(h.blocker->cached_identities(), 1U);
    h.clock.now += seconds(1);
    h.blocker->sweep_once(h.clock.now);
    EXPECT_EQ(h.blocker->cached_identities(), 0U);
}

// The daemon's form of the sweeper: first sweep at once, and the task ends with the blocker.
TEST(ProcessBlocker, SweeperTaskSweepsAtOnceAndEndsWithTheBlocker) {
    Harness h;
    h.proc.process(10, "p", "/bin/p");
    ASSERT_TRUE(h.blocker->block_pid(10, "p", std::nullopt, "r"));
    h.proc.exit(10);
    net::io_context io;
    const auto inline_executor = [](std::function<void()> job) { job(); };
    net::co_spawn(
        io, ProcessBlocker::run_sweeper(h.blocker, inline_executor, std::chrono::milliseconds(10)),
        net::detached);
    std::thread runner([&] { io.run(); });
    EXPECT_TRUE(test::poll_until([&] { return h.blocked_pids().empty(); },
                                 std::chrono::milliseconds(5000)));
    const std::weak_ptr<ProcessBlocker> weak = h.blocker;
    h.blocker.reset();
    const bool ended =
        test::poll_until([&] { return io.stopped(); }, std::chrono::milliseconds(5000));
    if (!ended) io.stop();
    runner.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(weak.expired());
}

// The packet check, control commands, the consumer and sweeps at once (for the thread
// sanitizer): afterwards the tables agree with what each side did.
TEST(ProcessBlocker, ConcurrentUseLeavesConsistentTables) {
    Harness h;
    FakeIpBlocker kernel;
    test::write_file(h.proc.file("prog"), "program");
    for (std::uint32_t pid = 1; pid <= 40; ++pid) {
        h.proc.process(pid, "p", pid % 2 == 0 ? fs::path("/bin/even") : h.proc.file("prog"));
    }
    const Digest prog = *sha256sum(h.proc.file("prog"));
    const TimePoint now = h.clock.now;
    ProcessBlocker::RequestQueue queue(ProcessBlocker::kRequestQueueCapacity);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> blocked_packets{0};

    std::thread consumer([&] {
        h.blocker->run_kernel_request_consumer(queue, kernel.fn(), kernel.unblock_fn());
    });
    std::thread packets([&] {
        for (std::uint32_t i = 0; !stop.load(); ++i) {
            const std::uint32_t pid = 1 + i % 40;
            if (h.blocker->check_packet(pid, "p", now)) {
                blocked_packets.fetch_add(1);
                // A fresh address each time: each installs, so blocks alive at the end have
                // kernel addresses recorded, which the checks below compare with the kernel.
                ProcessBlocker::request_kernel_block(
                    queue, KernelBlockRequest{"p", std::nullopt, pid, IpAddr::v4(0x0A000000U + i)});
            }
        }
    });
    std::thread sweeps([&] {
        while (!stop.load()) {
            h.blocker->sweep_once(now);
            h.executor.run_all();
        }
    });
    for (int round = 0; round < 100; ++round) {
        (void)h.blocker->block_executable("/bin/even", "even");
        (void)h.blocker->block_hash(prog, "odd");
        (void)h.blocker->block_pid(7, "seven", std::nullopt, "seven");
        (void)h.blocker->list_pid_blocks();
        (void)h.blocker->unblock_pid(static_cast<std::uint32_t>(1 + round % 40));
        h.blocker->unblock_executable("/bin/even");
        h.blocker->unblock_hash(prog);
    }
    stop.store(true);
    packets.join();
    sweeps.join();
    // One more request for each block still alive, however full the queue is, so that
    // the comparison below always has addresses to compare.
    std::uint32_t extra = 0;
    for (const auto& block : h.blocker->list_pid_blocks()) {
        while (!ProcessBlocker::request_kernel_block(
            queue, KernelBlockRequest{"p", std::nullopt, block.pid, IpAddr::v4(0xC6336400U + extra)})) {
            std::this_thread::yield();
        }
        ++extra;
    }
    queue.close();
    consumer.join();

    EXPECT_GT(blocked_packets.load(), 0U);
    // The blocks of the last round (PID 7 among them) had their requests recorded.
    std::size_t recorded = 0;
    for (const auto& block : h.blocker->list_pid_blocks()) {
        for (const auto& address : block.kernel_ips) {
            EXPECT_TRUE(kernel.held.contains(address)) << address.to_string();
            ++recorded;
        }
        ASSERT_TRUE(h.blocker->unblock_pid(block.pid).has_value());
    }
    EXPECT_GT(recorded, 0U) << "no kernel address was left recorded to compare";
    EXPECT_TRUE(h.blocker->list_pid_blocks().empty());
    EXPECT_TRUE(h.blocker->list_exe_blocks().empty());
    EXPECT_TRUE(h.blocker->list_hash_blocks().empty());
    for (std::uint32_t pid = 1; pid <= 40; ++pid) EXPECT_EQ(h.check(pid), std::nullopt);
}

// Against the real /proc: this test's own binary, blocked by path, blocks this process.
TEST(ProcessBlocker, ExecutableBlockFindsThisProcessInTheRealProc) {
    // As if another process were the daemon: its own process is never blocked.
    const auto blocker = ProcessBlocker::create([](std::function<void()> job) { job(); }, "/proc",
                                                ProcessBlocker::Clock::now, kNoSuchPid);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const auto live = blocker->block_executable(self, "self");
    ASSERT_TRUE(live.has_value());
    EXPECT_GE(*live, 1U);
    const auto blocks = blocker->list_pid_blocks();
    const auto own =
        std::find_if(blocks.begin(), blocks.end(), [&](const PidBlock& b) { return b.pid == pid; });
    ASSERT_NE(own, blocks.end());
    EXPECT_TRUE(own->start_time.has_value());
    EXPECT_EQ(blocker->check_packet(pid, "tarvo_tests"), "self");
}

}  // namespace
}  // namespace tarvo::blocker

namespace tarvo::blocker {
namespace {

// What the kernel would be told, by process and by file.
struct FakeRefusal : KernelRefusal {
    struct Pid {
        std::optional<std::uint64_t> start;
        std::optional<TimePoint> until;
    };
    std::map<std::uint32_t, Pid> pids;
    std::set<std::pair<std::uint64_t, std::uint64_t>> files;
    std::function<void(std::uint32_t)> exec;
    void refuse_pid(std::uint32_t pid, std::optional<std::uint64_t> start, std::optional<TimePoint> until) override {
        pids[pid] = Pid{start, until};
    }
    void allow_pid(std::uint32_t pid) override { pids.erase(pid); }
    void refuse_file(std::uint64_t device, std::uint64_t inode) override { files.emplace(device, inode); }
    void allow_file(std::uint64_t device, std::uint64_t inode) override { files.erase({device, inode}); }
    void watch_exec(std::function<void(std::uint32_t)> handler) override { exec = std::move(handler); }
    void unwatch_exec() override { exec = nullptr; }

    bool holds(const fs::path& path) const {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 &&
               files.contains({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    }
};

// Every way a block begins and ends reaches the kernel: PID blocks with their process's
// start and expiry, executable blocks by their file, digest blocks by each file found with
// the digest (running, in the program folders, started later), a file shared by two
// blocks until both are gone.
TEST(ProcessBlocker, KernelRefusalFollowsTheBlocks) {
    Harness h;
    auto refusal = std::make_shared<FakeRefusal>();
    h.blocker->set_kernel_refusal(refusal);
    fs::create_directories(h.proc.file("bin"));
    h.blocker->set_program_folders({h.proc.file("bin")});

    h.proc.process(100, "prog", h.proc.file("prog"), 1234);
    ASSERT_TRUE(h.blocker->block_pid(100, "prog", 60, "r"));
    ASSERT_TRUE(refusal->pids.contains(100));
    EXPECT_EQ(refusal->pids[100].start, std::optional<std::uint64_t>(1234));
    EXPECT_EQ(refusal->pids[100].until, std::optional<TimePoint>(h.clock.now + seconds(60)));
    h.blocker->unblock_pid(100);
    EXPECT_FALSE(refusal->pids.contains(100));
    // A block the sweeper ends is lifted in the kernel too.
    ASSERT_TRUE(h.blocker->block_pid(100, "prog", std::nullopt, "r"));
    h.proc.exit(100);
    h.blocker->sweep_once(h.clock.now);
    EXPECT_TRUE(refusal->pids.empty());

    test::write_file(h.proc.file("tool"), "tool binary");
    ::chmod(h.proc.file("tool").c_str(), 0755);
    ASSERT_TRUE(h.blocker->block_executable(h.proc.file("tool").string(), "exe").has_value());
    EXPECT_TRUE(refusal->holds(h.proc.file("tool")));

    // The same file under a digest block, and a copy of it in a program folder.
    const fs::path copy = h.proc.file("bin") / "tool-copy";
    fs::copy_file(h.proc.file("tool"), copy);
    ::chmod(copy.c_str(), 0755);
    h.proc.process(200, "tool", h.proc.file("tool"));
    const Digest digest = *sha256sum(h.proc.file("tool"));
    ASSERT_TRUE(h.blocker->block_hash(digest, "hash").has_value());
    EXPECT_TRUE(refusal->holds(copy));
    ASSERT_TRUE(refusal->exec != nullptr);

    EXPECT_TRUE(h.blocker->unblock_executable(h.proc.file("tool").string()));
    EXPECT_TRUE(refusal->holds(h.proc.file("tool"))) << "still held by the digest block";

    // A program started later from a file found nowhere before is caught as it starts.
    const fs::path elsewhere = h.proc.file("elsewhere");
    fs::copy_file(h.proc.file("tool"), elsewhere);
    h.proc.process(300, "late", elsewhere);
    refusal->exec(300);
    EXPECT_TRUE(refusal->holds(elsewhere));
    EXPECT_TRUE(refusal->pids.contains(300));
    h.proc.process(301, "other", h.proc.file("prog"));
    test::write_file(h.proc.file("prog"), "another program");
    refusal->exec(301);
    EXPECT_FALSE(refusal->pids.contains(301));

    EXPECT_TRUE(h.blocker->unblock_hash(digest));
    EXPECT_TRUE(refusal->files.empty());
    EXPECT_TRUE(refusal->exec == nullptr);
}

}  // namespace
}  // namespace tarvo::blocker
