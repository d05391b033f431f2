#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/daemon.h"
#include "e2e/enforcement_fixture.h"
#include "support/poll.h"
#include "support/process.h"
#include "support/temp_dir.h"

// The active response against a real scanner: detections on the wire become blocks in the
// kernel table of the daemon's own network namespace.
namespace tarvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Installed by the distribution with scapy; a python3 earlier on PATH may lack it.
constexpr const char* kScapyPython = "/usr/bin/python3";
// A gateway address of the daemon's host that no interface holds: spoofing it costs an
// attacker nothing.
constexpr const char* kGateway = "192.0.2.254";
constexpr const char* kSpoofed = "192.0.2.77";

constexpr int kBlockSecs = 3600;

std::string response_config(const char* mode, int block_secs = kBlockSecs,
                            const std::string& more = "") {
    std::string config = config_for("tvfw0");
    const std::string block = "mode: Block";
    config.replace(config.find(block), block.size(), std::string("mode: ") + mode);
    return config +
           "response:\n"
           "  auto_block: true\n"
           "  categories: [SYN_SCAN]\n" +
           fmt::format("  block_seconds: {}\n", block_secs) + more;
}

std::string auto_line(const char* message, const char* ip, int block_secs = kBlockSecs) {
    return fmt::format("{}, ip: \"{}\", category: \"SYN_SCAN\", duration_secs: {}", message, ip,
                       block_secs);
}

bool have_scapy() {
    return sh(fmt::format("{} -c 'import scapy' 2>/dev/null", kScapyPython)) == 0;
}

std::string detect_line(const char* ip) {
    return fmt::format("BLOCK src={}:0 dst=local:0 proto=DETECT rule=SYN_SCAN:", ip);
}

// The ports nmap's XML report counts in `state` among those it did not list one by one,
// plus those it listed in that state.
int ports_in_state(const std::string& xml, const std::string& state) {
    int n = 0;
    const std::regex extra("<extraports state=\"" + state + "\" count=\"([0-9]+)\"");
    for (std::sregex_iterator it(xml.begin(), xml.end(), extra), end; it != end; ++it) {
        n += std::stoi((*it)[1].str());
    }
    const std::regex listed("<state state=\"" + state + "\"");
    n += static_cast<int>(std::distance(std::sregex_iterator(xml.begin(), xml.end(), listed),
                                        std::sregex_iterator()));
    return n;
}

class ResponseE2E : public EnforcementE2E {
protected:
    void SetUp() override {
        if (!is_root()) GTEST_SKIP() << "needs root for network namespaces, nft and nmap";
        if (sh("command -v nmap >/dev/null") != 0) GTEST_SKIP() << "nmap is not installed";
        EnforcementE2E::SetUp();
    }

    // A TCP SYN scan of the host from kBlockedPeer, run to its end; nmap's XML report.
    // One try per port at a steady rate: nmap takes unanswered probes for congestion and
    // would otherwise slow down to minutes once the block drops them.
    std::string scan(const std::string& ports) {
        Process nmap(plain_child({kIp, "netns", "exec", net_->peer(), "nmap", "-n", "-Pn", "-sS",
                                  "-T4", "--max-retries", "0", "--min-rate", "2000", "-e", "tvfw1", "-S",
                                  kBlockedPeer, "-p", ports, "-oX", "-", kHostAddr},
                                 work_ / fmt::format("nmap{}", scans_++)));
        const auto status = nmap.wait_exit(180s);
        EXPECT_EQ(status, std::optional<int>(0)) << nmap.err();
        return nmap.out();
    }

    std::string blocked_set() const {
        return output_of(net_->in_host("nft list set inet tarvo blocked_ips 2>&1")).first;
    }
    bool in_set(const char* ip) const {
        return blocked_set().find(std::string(ip) + " timeout ") != std::string::npos;
    }
    std::string alerts() const { return read_file(layout().log_dir() / "alerts.log"); }

    // TCP SYNs from `source`, forged on the peer side of the wire, to `count` ports of the
    // host.
    void spoof_syn_scan(const char* source, int count) {
        const std::string mac =
            output_of(net_->in_host("cat /sys/class/net/tvfw0/address")).first.substr(0, 17);
        const std::string script = fmt::format(
            "from scapy.all import Ether, IP, TCP, sendp\n"
            "sendp([Ether(dst='{}') / IP(src='{}', dst='{}') / TCP(sport=40000, dport=p, "
            "flags='S') for p in range(1, {})], iface='tvfw1', verbose=False)\n",
            mac, source, kHostAddr, count + 1);
        write_file(work_ / "spoof.py", script);
        ASSERT_EQ(sh(net_->in_peer(fmt::format("{} {}", kScapyPython, (work_ / "spoof.py").string()))), 0);
    }

private:
    int scans_ = 0;
};

// A scan from a peer blocks the peer in the kernel: the rest of the scan goes unanswered,
// the block is listed as automatic, outlives a restart of the daemon, and once the operator
// lifts it the same attacker is not blocked again.
TEST_F(ResponseE2E, SynScanBlocksTheScannerInTheKernel) {
    ASSERT_NO_FATAL_FAILURE(start_daemon("[]\n", response_config("Block")));

    const std::string report = scan("1-10000");
    EXPECT_TRUE(poll_until([&] { return alerts().find(detect_line(kBlockedPeer)) != std::string::npos; }, 10s))
        << alerts();
    EXPECT_TRUE(daemon().wait_for_output(auto_line("Auto block installed", kBlockedPeer), 10s))
        << daemon().out();
    EXPECT_TRUE(in_set(kBlockedPeer)) << blocked_set();
    EXPECT_THAT(blocked_set(), HasSubstr("expires"));
    // nmap's first burst outruns the capture and the detection; the rest meets the block.
    EXPECT_GT(ports_in_state(report, "filtered"), 0) << report;
    EXPECT_EQ(ports_in_state(scan("1-100"), "filtered"), 100) << "a scan after the block got answers";
    EXPECT_FALSE(connects_from(kBlockedPeer)) << "the scanner still reaches the host";
    EXPECT_TRUE(connects_from(kOtherPeer)) << "the host is cut off beyond the scanner";

    nlohmann::json row;
    EXPECT_TRUE(poll_until([&] { return (row = blocked_row(kBlockedPeer)).is_object(); }, 10s));
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row["origin"], "Auto");
    EXPECT_EQ(row["reason"], "SYN_SCAN");
    EXPECT_EQ(row["permanent"], false);

    // Kept across a restart, with its origin.
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
    EXPECT_THAT(read_file(layout().root() / "var/lib/tarvo/blocks.json"), HasSubstr(kBlockedPeer));
    ASSERT_NO_FATAL_FAILURE(restart_daemon());
    EXPECT_TRUE(in_set(kBlockedPeer)) << blocked_set() << daemon().out();
    row = blocked_row(kBlockedPeer);
    ASSERT_TRUE(row.is_object()) << daemon().out();
    EXPECT_EQ(row["origin"], "Auto");
    EXPECT_EQ(row["reason"], "SYN_SCAN");
    EXPECT_FALSE(connects_from(kBlockedPeer)) << "the restored block is not enforced";

    const Reply lifted = cli({"unblock-ip", kBlockedPeer});
    ASSERT_EQ(lifted.status, std::optional<int>(0)) << lifted.text;
    EXPECT_FALSE(in_set(kBlockedPeer)) << blocked_set();
    EXPECT_TRUE(connects_from(kBlockedPeer)) << "the lifted block is still enforced";

    // The attack goes on: detected again, and left alone.
    scan("1-200");
    EXPECT_TRUE(daemon().wait_for_output(
        fmt::format("Auto block refused, reason: \"unblocked\", ip: \"{}\"", kBlockedPeer), 10s))
        << daemon().out();
    EXPECT_FALSE(in_set(kBlockedPeer)) << blocked_set();
    EXPECT_TRUE(connects_from(kBlockedPeer)) << "the operator's unblock was undone";
    EXPECT_THAT(daemon().out(), Not(HasSubstr("Auto block installed")));
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
}

// Monitor mode reports the block it would install and installs none.
TEST_F(ResponseE2E, MonitorModeOnlyReports) {
    ASSERT_NO_FATAL_FAILURE(start_daemon("[]\n", response_config("Monitor")));

    const std::string report = scan("1-10000");
    EXPECT_TRUE(poll_until([&] { return alerts().find(detect_line(kBlockedPeer)) != std::string::npos; }, 10s))
        << alerts();
    EXPECT_TRUE(daemon().wait_for_output(auto_line("Would block (Monitor mode)", kBlockedPeer), 10s))
        << daemon().out();
    EXPECT_THAT(daemon().out(), Not(HasSubstr("Auto block installed")));
    EXPECT_FALSE(in_set(kBlockedPeer)) << blocked_set();
    EXPECT_EQ(ports_in_state(report, "filtered"), 0) << report;
    EXPECT_EQ(ports_in_state(report, "closed"), 10000) << report;
    EXPECT_TRUE(connects_from(kBlockedPeer)) << "Monitor mode cut the scanner off";
    EXPECT_TRUE(blocked_row(kBlockedPeer).is_null());
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
}

// A scan forged to come from the host's default gateway is detected but never blocks the
// gateway; the same scan from another forged address does block that one.
TEST_F(ResponseE2E, ScanSpoofedFromTheGatewayBlocksNothing) {
    if (!have_scapy()) GTEST_SKIP() << "scapy is not installed";
    ASSERT_EQ(sh(net_->in_host(fmt::format("{} route add default via {}", kIp, kGateway))), 0);
    ASSERT_NO_FATAL_FAILURE(start_daemon("[]\n", response_config("Block")));

    struct Case {
        const char* source;
        bool blocked;
    };
    for (const Case c : {Case{kGateway, false}, Case{kSpoofed, true}}) {
        SCOPED_TRACE(c.source);
        ASSERT_NO_FATAL_FAILURE(spoof_syn_scan(c.source, 100));
        EXPECT_TRUE(poll_until([&] { return alerts().find(detect_line(c.source)) != std::string::npos; }, 10s))
            << alerts();
        if (c.blocked) {
            EXPECT_TRUE(daemon().wait_for_output(auto_line("Auto block installed", c.source), 10s))
                << daemon().out();
            EXPECT_TRUE(in_set(c.source)) << blocked_set();
        } else {
            EXPECT_TRUE(daemon().wait_for_output(
                fmt::format("Auto block refused, reason: \"gateway\", ip: \"{}\", category: \"SYN_SCAN\"",
                            c.source),
                10s))
                << daemon().out();
            EXPECT_FALSE(in_set(c.source)) << blocked_set();
        }
    }
    // The gateway never got in, not even after the later block's transaction.
    EXPECT_FALSE(in_set(kGateway)) << blocked_set();
    EXPECT_THAT(daemon().out(), Not(HasSubstr(auto_line("Auto block installed", kGateway))));
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
}

// A block the kernel's timeout lifted no longer counts towards max_blocks: with room for
// one block, the next attacker is blocked once the first one's block has run out.
TEST_F(ResponseE2E, ExpiredBlocksLeaveRoomUnderTheCap) {
    if (!have_scapy()) GTEST_SKIP() << "scapy is not installed";
    constexpr int kShort = 2;
    constexpr const char* kNext = "192.0.2.78";
    ASSERT_NO_FATAL_FAILURE(start_daemon("[]\n", response_config("Block", kShort, "  max_blocks: 1\n")));

    ASSERT_NO_FATAL_FAILURE(spoof_syn_scan(kSpoofed, 100));
    ASSERT_TRUE(daemon().wait_for_output(auto_line("Auto block installed", kSpoofed, kShort), 10s))
        << daemon().out();
    // Only the kernel looks: a listing through the daemon would make it drop lapsed records.
    EXPECT_TRUE(poll_until([&] { return !in_set(kSpoofed); }, 20s)) << blocked_set();

    ASSERT_NO_FATAL_FAILURE(spoof_syn_scan(kNext, 100));
    EXPECT_TRUE(poll_until([&] { return alerts().find(detect_line(kNext)) != std::string::npos; }, 10s))
        << alerts();
    EXPECT_TRUE(daemon().wait_for_output(auto_line("Auto block installed", kNext, kShort), 10s))
        << daemon().out();
    EXPECT_THAT(daemon().out(), Not(HasSubstr("reason: \"max_blocks\"")));
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
}

}  // namespace
}  // namespace tarvo::test
