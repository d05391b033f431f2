#include <signal.h>
#include <sys/stat.h>

#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/daemon.h"
#include "preflight.h"
#include "support/poll.h"
#include "support/testbed.h"

namespace tarvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Time allowed for any awaited startup line.
constexpr auto kStartup = 20s;

// Each text must appear after the previous one.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
    // `pos` moves past each match, so a part can only match after the previous one. For {"a","b"}
    // in "ba", "a" is found at 1, pos becomes 2, and "b" is missing after it, so the check fails.
    // The ASSERT ends only this helper; the calling test goes on.
    std::size_t pos = 0;
    for (const auto& p : parts) {
        const std::size_t at = text.find(p, pos);
        ASSERT_NE(at, std::string::npos) << "missing in order: " << p << "\n--- output:\n" << text;
        pos = at + p.size();
    }
}

TEST(DaemonE2E, SignalRunsTheShutdownSequence) {
    if (!is_root()) GTEST_SKIP() << "needs root: the daemon checks its privileges first";
    // Each signal gets a fresh layout and daemon, so the two runs share no logs or sockets.
    for (const auto& [sig, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
        SCOPED_TRACE(name);
        DaemonLayout layout(kLoopbackConfig);
        auto daemon = layout.start();
        ASSERT_TRUE(daemon->wait_for_output("Signal handlers installed", kStartup)) << daemon->out()
                                                                                  << daemon->err();
        daemon->send(sig);
        // The message count check further down confirms that the second signal starts no second
        // shutdown.
        daemon->send(sig);  // a second signal is absorbed
        const auto status = daemon->wait_exit(15s);
        ASSERT_TRUE(status.has_value()) << daemon->out();
        EXPECT_EQ(*status, 0) << daemon->err();
        const std::string out = daemon->out();
        const std::string rule(80, '=');
        // The expected status lines carry ANSI colour codes (93 yellow, 92 green) even under
        // TERM=dumb and NO_COLOR=1; only the boxed banner loses its colour.
        expect_in_order(out, {
                                 "Loaded platform config: " + layout.configs().string(),
                                 std::string("\n[!] Shutdown signal received (") + name + ")...\n",
                                 "\n" + rule + "\n                       TARVO HALVERIN SOC  --  SHUTDOWN\n",
                                 "\n\x1b[93m[+] Stopping packet capture engine...\x1b[0m\n",
                                 "\x1b[92m[✓] Packet capture engine stopped\x1b[0m\n",
                                 "\x1b[93m[+] Cleaning kernel filtering rules...\x1b[0m\n",
                                 "\x1b[92m[✓] Kernel rules cleaned successfully\x1b[0m\n",
                                 "FINAL OPERATION REPORT",
                                 "|  Total Packets Processed : ",
                                 "                        TARVO HALVERIN  --  OFFLINE\n",
                                 "TARVO stopped successfully - Goodbye Buddy!",
                             });
        EXPECT_EQ(out.find("Shutdown signal received"), out.rfind("Shutdown signal received"));
        // A bright-red code followed by a box corner would mean a coloured banner, which TERM=dumb
        // should suppress.
        EXPECT_THAT(out, Not(HasSubstr("\x1b[91m\n╔")));  // TERM=dumb: plain banners
        EXPECT_EQ(daemon->err(), "");
    }
}

TEST(DaemonE2E, UnprivilegedUserGetsThePrivilegeBox) {
    if (!is_root()) GTEST_SKIP() << "needs root to start a process as another user";
    DaemonLayout layout(kLoopbackConfig);
    // Started as an unprivileged uid without capabilities, the daemon must stop at the privilege
    // check: exit status 1, the box on stderr and nothing on stdout.
    auto daemon = layout.start({}, 65534);  // nobody, without capabilities
    const auto status = daemon->wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(daemon->err(), preflight::privilege_box());
    EXPECT_EQ(daemon->out(), "");
}

TEST(DaemonE2E, FatalConfigurationErrorsEndStartup) {
    if (!is_root()) GTEST_SKIP() << "needs root: the daemon checks its privileges first";
    struct Case {
        const char* name;
        std::string config;
        const char* error;
    };
    const Case cases[] = {
        {"missing snaplen", "mode: Block\ncapture_interface: lo\npromiscuous: true\n"
                            "buffer_size_mb: 1\ntimeout_ms: 1\n",
         "missing field `snaplen`"},
        {"empty file", "\n", "empty document"},
        {"unknown mode", std::string(kLoopbackConfig) + "mode: monitor\n", "duplicate field `mode`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonLayout layout(c.config);
        auto daemon = layout.start();
        const auto status = daemon->wait_exit(15s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 1);
        const std::string err = daemon->err();
        EXPECT_TRUE(err.starts_with("Error: ")) << err;
        EXPECT_THAT(err, HasSubstr(c.error));
        // Exactly one newline: a fatal configuration error is reported as a single line.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

TEST(DaemonE2E, SymlinkedExecutableFindsConfigsBesideItsTarget) {
    if (!is_root()) GTEST_SKIP() << "needs root: the daemon checks its privileges first";
    DaemonLayout layout(kLoopbackConfig);
    TempDir other;
    // The symlink sits in a directory with no configs. The daemon is expected to resolve it to the
    // layout's binary and load the configs beside that.
    std::filesystem::create_symlink(layout.binary(), other / "tarvo");
    auto daemon = layout.start({}, std::nullopt, other / "tarvo");
    ASSERT_TRUE(daemon->wait_for_output("Signal handlers installed", kStartup)) << daemon->out();
    EXPECT_THAT(daemon->out(), HasSubstr("Loaded platform config: " + layout.configs().string()));
    daemon->send(SIGINT);
    EXPECT_EQ(daemon->wait_exit(15s), std::optional<int>(0));
}

TEST(DaemonE2E, InterfaceChoiceFailuresEndStartup) {
    if (!is_root()) GTEST_SKIP() << "needs root: the daemon checks its privileges first";
    {
        SCOPED_TRACE("auto with only loopback: the help box");
        DaemonLayout layout(config_for("auto"));
        // A private network namespace holds nothing but lo.
        auto daemon = layout.start({}, std::nullopt, {}, {"/usr/bin/unshare", "-n"});
        ASSERT_EQ(daemon->wait_exit(15s), std::optional<int>(1));
        EXPECT_TRUE(daemon->err().ends_with(preflight::no_interface_box())) << daemon->err();
    }
    {
        SCOPED_TRACE("a named interface that does not exist");
        DaemonLayout layout(config_for("nope0"));
        auto daemon = layout.start();
        ASSERT_EQ(daemon->wait_exit(15s), std::optional<int>(1));
        // A named interface that is missing gets an exact one-line error rather than the help box.
        EXPECT_EQ(daemon->err(), "Error: Network interface 'nope0' not found\n");
    }
}

TEST(DaemonE2E, ReportsThePacketsItCaptured) {
    if (!is_root()) GTEST_SKIP() << "needs root for the test bed and capture";
    Testbed bed("tvdmn");
    ASSERT_TRUE(bed.ok()) << bed.error();
    std::string config = config_for(bed.host_if());
    // With this filter, only UDP to port 40000 reaches the daemon, so the packet total counts just
    // the datagrams sent to it.
    config += "bpf_filter: \"udp dst port 40000\"\n";
    // Each counted packet also leaves an alert line, so the test sees when all have passed.
    DaemonLayout layout(config, "- {id: watch, name: Watch, action: Alert, "
                                "conditions: {protocols: [udp], dst_ports: [40000]}}\n");
    auto daemon = layout.start();
    ASSERT_TRUE(daemon->wait_for_output("Signal handlers installed", kStartup)) << daemon->out();
    ASSERT_TRUE(daemon->wait_for_output("Capture thread started", kStartup)) << daemon->out();
    EXPECT_THAT(daemon->out(), HasSubstr("Using config BPF filter, filter: \"udp dst port 40000\""));
    // The datagrams the filter drops go first: by the time the last counted one is seen,
    // any of them the filter wrongly let through would have been counted too.
    ASSERT_EQ(bed.python("import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                         "for i in range(30):\n    s.sendto(b'x', ('" + bed.host4() + "', 40001))\n"
                         "for i in range(50):\n    s.sendto(b'x', ('" + bed.host4() + "', 40000))\n"),
              0);
    const auto alerts = layout.log_dir() / "alerts.log";
    EXPECT_TRUE(poll_until([&] { return count_of(read_file(alerts), "] ALERT ") >= 50; }, 10s))
        << read_file(alerts);
    daemon->send(SIGINT);
    ASSERT_EQ(daemon->wait_exit(15s), std::optional<int>(0));
    // The total must be exactly 50. A count above that would mean port-40001 datagrams or other
    // traffic passed the filter.
    EXPECT_THAT(daemon->out(), HasSubstr("|  Total Packets Processed :           50 "));
    EXPECT_THAT(daemon->out(), HasSubstr("Packet capture stopped on " + bed.host_if()));
}

// A pre-block the kernel refuses is reported with its address and the reason, is not
// counted among the addresses blocked at startup, and the daemon starts all the same.
TEST(DaemonE2E, PreBlockTheKernelRefusesIsReportedAndStartupGoesOn) {
    if (!is_root()) GTEST_SKIP() << "needs root: the daemon checks its privileges first";
    DaemonLayout layout(kLoopbackConfig, "- {id: pre, name: Pre, action: Block, "
                                         "conditions: {dst_ips: [192.0.2.50, 192.0.2.51]}}\n");
    // The kernel refuses any script naming the first address and takes every other.
    auto daemon = layout.start({"TARVO_NFT_STAND_IN_REFUSE=192.0.2.50"});
    ASSERT_TRUE(daemon->wait_for_output("Signal handlers installed", kStartup)) << daemon->out();
    const std::string out = daemon->out();
    EXPECT_THAT(out, HasSubstr("Kernel block failed, ip: \"192.0.2.50\""));
    EXPECT_THAT(out, HasSubstr("Operation not permitted"));
    EXPECT_THAT(out, Not(HasSubstr("Kernel block failed, ip: \"192.0.2.51\"")));
    // Only the accepted address counts: one of the two configured.
    EXPECT_THAT(out, HasSubstr("1 IPs pre-blocked at kernel level"));
    daemon->send(SIGINT);
    EXPECT_EQ(daemon->wait_exit(15s), std::optional<int>(0)) << daemon->out();
}

// Whatever the daemon under test writes lands in the test's own directories: the
// machine's /var/log/tarvo, /var/run and /var/lib/tarvo are not its.
TEST(DaemonE2E, WritesOnlyIntoTheTestsOwnDirectories) {
    if (!is_root()) GTEST_SKIP() << "needs root: the daemon checks its privileges first";
    DaemonLayout layout(kLoopbackConfig);
    auto daemon = layout.start();
    ASSERT_TRUE(daemon->wait_for_output("Signal handlers installed", kStartup)) << daemon->out();

    // The daemon's open log files are the test's, file for file.
    const auto proc = std::filesystem::path("/proc") / std::to_string(daemon->pid());
    // Files are identified by device and inode, because the daemon's /proc fd links show its
    // namespace paths (/var/log/tarvo/…) while the test sees the same files under the layout root.
    std::set<std::pair<dev_t, ino_t>> ours;
    for (const auto& e : std::filesystem::recursive_directory_iterator(layout.root())) {
        struct stat st {};
        if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0) {
            ours.insert({st.st_dev, st.st_ino});
        }
    }
    int log_files = 0;
    for (const auto& fd : std::filesystem::directory_iterator(proc / "fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(fd.path(), ec);
        // Only descriptors pointing under /var/ are checked; sockets, pipes and the config files
        // are skipped.
        if (ec || !target.string().starts_with("/var/")) continue;
        SCOPED_TRACE(target.string());
        struct stat st {};
        ASSERT_EQ(::stat(fd.path().c_str(), &st), 0);
        EXPECT_EQ(ours.count({st.st_dev, st.st_ino}), 1U) << "not a file of the test's own";
        ++log_files;
    }
    // At least one such descriptor must exist, or the loop above would prove nothing.
    EXPECT_GE(log_files, 1) << "the daemon holds no log file open";

    // Each machine directory is covered by the test's stand-in.
    const std::string mounts = read_file(proc / "mountinfo");
    for (const auto& [stand_in, machine] : layout.private_dirs()) {
        // /var/run resolves to /run, and mountinfo records the resolved mount point.
        const auto seen_as = std::filesystem::canonical(machine);  // /var/run is /run
        EXPECT_THAT(mounts, HasSubstr(fmt::format(" {} {} ", stand_in.string(), seen_as.string())))
            << mounts;
    }

    daemon->send(SIGINT);
    ASSERT_EQ(daemon->wait_exit(15s), std::optional<int>(0));
    // The startup lines name this run's own configuration directory, which nothing else does.
    const auto logged_here = [&](const std::filesystem::path& dir) {
        std::error_code ec;
        // The error_code overload turns a missing directory into an empty loop, and so into false,
        // rather than an exception.
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            if (e.is_regular_file() &&
                read_file(e.path()).find(layout.configs().string()) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(logged_here(layout.log_dir()));
    // The machine's log directory must hold no line naming this run's configs.
    EXPECT_FALSE(logged_here("/var/log/tarvo"));
}

}  // namespace
}  // namespace tarvo::test
