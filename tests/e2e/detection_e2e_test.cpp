#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/daemon.h"
#include "support/poll.h"
#include "support/testbed.h"
#include "util/unique_fd.h"

namespace tarvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Any port no other socket holds: the kernel picks it, so two runs never share one.
constexpr std::uint16_t kAnyPort = 0;
// Datagrams to this port raise a rule alert: sent after the traffic under test, its
// line in alerts.log shows that everything before it has been through the loop.
constexpr int kBarrierPort = 40999;
const std::string kBarrierRule =
    "- {id: barrier, name: Barrier, action: Alert,\n"
    "   conditions: {protocols: [udp], dst_ports: [40999]}}\n";

// A listening TCP socket on every host address (IPv4 and IPv6), on `port`.
UniqueFd listen_any(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 16) != 0) {
        return UniqueFd();
    }
    return fd;
}

std::uint16_t port_of(const UniqueFd& fd) {
    sockaddr_in6 addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin6_port);
}

class Detection : public ::testing::Test {
protected:
    void SetUp() override {
        if (!is_root()) GTEST_SKIP() << "needs root for the test bed, capture and nmap";
        if (std::system("command -v nmap >/dev/null") != 0) GTEST_SKIP() << "nmap is not installed";
        bed_ = std::make_unique<Testbed>("tvscan");
        ASSERT_TRUE(bed_->ok()) << bed_->error();
        // OS detection probes an open and a closed port, and sends its odd-flag probes
        // only when it finds both; its scan is told to include this one.
        listener_ = listen_any(kAnyPort);
        ASSERT_TRUE(listener_) << "no port to listen on for OS detection";
        open_port_ = port_of(listener_);
        ASSERT_NE(open_port_, 0);
    }

    // Runs `scan` (a test bed scan kind, or "exec ..." for a command in the namespace)
    // against a freshly started daemon; returns the alerts.log lines but the barrier's,
    // and the daemon's standard output.
    std::pair<std::string, std::string> observe(const std::string& scan,
                                                const std::string& extra_config = "") {
        DaemonLayout layout(config_for(bed_->host_if()) + extra_config, kBarrierRule);
        const auto alerts_log = layout.log_dir() / "alerts.log";
        auto daemon = layout.start();
        EXPECT_TRUE(daemon->wait_for_output("Signal handlers installed", 20s)) << daemon->out();
        const std::string cmd = bed_->tool() + " " +
                                (scan.starts_with("exec ") ? scan : "scan " + scan) +
                                " >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        const std::string send_barrier = fmt::format(
            "import socket\n"
            "socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'b', ('{}', {}))\n",
            bed_->host4(), kBarrierPort);
        EXPECT_EQ(bed_->python(send_barrier), 0);
        const std::string barrier = fmt::format(":{} proto=UDP rule=proc=", kBarrierPort);
        EXPECT_TRUE(poll_until(
            [&] { return read_file(alerts_log).find(barrier) != std::string::npos; }, 10s))
            << read_file(alerts_log);
        daemon->send(SIGINT);
        EXPECT_EQ(daemon->wait_exit(20s), std::optional<int>(0));
        std::istringstream lines(read_file(alerts_log));
        std::string alerts;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(barrier) == std::string::npos) alerts += line + "\n";
        }
        return {alerts, daemon->out()};
    }

    std::unique_ptr<Testbed> bed_;
    UniqueFd listener_;
    std::uint16_t open_port_ = 0;
};

struct ScanCase {
    const char* scan;
    const char* category;
    bool ipv6;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.scan << (c.ipv6 ? " -6" : ""); }

// One case per scan and family, each its own test: every case starts a daemon of its own,
// since the first detection blocks the scanner for the rest of a run.
class DetectionScan : public Detection, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(DetectionScan, RaisesItsCategory) {
    const ScanCase& c = GetParam();
    const std::string src = c.ipv6 ? bed_->ns6() : bed_->ns4();
    // Closed ports for OS detection to find, and the open one.
    const std::string ports =
        std::string(c.scan) == "os" ? " -p 1-1000," + std::to_string(open_port_) : "";
    const auto [alerts, out] = observe(c.scan + std::string(c.ipv6 ? " -6" : "") + ports);
    EXPECT_THAT(alerts, HasSubstr("BLOCK src=" + src + ":0 dst=local:0 proto=DETECT rule=" +
                                  c.category + ":"))
        << alerts;
    EXPECT_THAT(out, HasSubstr("Connection blocked, event: \"BLOCK\", src_ip: \"" + src + "\""));
}

std::vector<ScanCase> scan_cases() {
    const std::pair<const char*, const char*> kinds[] = {
        {"syn", "SYN_SCAN"},         {"null", "NULL_SCAN"}, {"fin", "FIN_SCAN"},
        {"xmas", "XMAS_SCAN"},       {"ack", "ACK_SCAN"},   {"udp", "UDP_SCAN"},
        {"connect", "CONNECT_SCAN"}, {"os", "OS_SCAN"},
    };
    std::vector<ScanCase> cases;
    for (const bool ipv6 : {false, true}) {
        for (const auto& [scan, category] : kinds) cases.push_back({scan, category, ipv6});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(RealScans, DetectionScan, ::testing::ValuesIn(scan_cases()),
                         [](const ::testing::TestParamInfo<ScanCase>& param) {
                             return std::string(param.param.scan) + (param.param.ipv6 ? "_ipv6" : "_ipv4");
                         });

TEST_F(Detection, PingBurstRaisesFloodThenSweep) {
    for (const char* family : {"", " -6"}) {
        SCOPED_TRACE(*family == '\0' ? "IPv4" : "IPv6");
        const std::string src = *family == '\0' ? bed_->ns4() : bed_->ns6();
        // Eight echo requests; nmap's ping scan would use ARP or ND on a local link instead.
        const auto [alerts, out] = observe("exec -- ping -n -c 8 -i 0.01 -W 1" + std::string(family) +
                                           " " + (*family == '\0' ? bed_->host4() : bed_->host6()));
        const auto flood = alerts.find("src=" + src + ":0 dst=local:0 proto=DETECT rule=PING_FLOOD:");
        const auto sweep = alerts.find("src=" + src + ":0 dst=local:0 proto=DETECT rule=PING_SWEEP:");
        ASSERT_NE(flood, std::string::npos) << alerts;
        ASSERT_NE(sweep, std::string::npos) << alerts;
        EXPECT_LT(flood, sweep);
    }
}

TEST_F(Detection, TrustedSourceRaisesNothing) {
    const auto [alerts, out] = observe("syn", "trusted_cidrs: [\"" + bed_->ns4() + "/32\"]\n");
    EXPECT_THAT(alerts, Not(HasSubstr("src=" + bed_->ns4() + ":")));
    EXPECT_THAT(out, Not(HasSubstr("Connection blocked")));
}

}  // namespace
}  // namespace tarvo::test
