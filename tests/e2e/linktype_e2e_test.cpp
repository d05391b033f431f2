#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/daemon.h"
#include "support/frames.h"
#include "support/poll.h"
#include "support/private_netns.h"
#include "support/testbed.h"
#include "util/unique_fd.h"

namespace tarvo::test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kTun = "tvtun0";
constexpr std::uint8_t kSyn = 0x02;
// Device types tun cannot take from `ip tuntap`, set with TUNSETLINK instead.
constexpr int kArphrdCan = 280;

// Creates tun device `name` in the current namespace, attached to the returned
// descriptor: what is written to it arrives on the device. `link_type` replaces the
// device type (ARPHRD_NONE, captured as raw IP).
UniqueFd make_tun(const char* name, std::optional<int> link_type = std::nullopt) {
    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!fd) return fd;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return UniqueFd();
    if (link_type && ::ioctl(fd.get(), TUNSETLINK, *link_type) != 0) return UniqueFd();
    return fd;
}

class LinkTypes : public ::testing::Test {
protected:
    void SetUp() override {
        if (!is_root()) GTEST_SKIP() << "needs root for namespaces, tun devices and capture";
    }
};

// The daemon captures on a tun device (raw IP) in the test's namespace; SYNs written into
// the tun from a neighbour on the tun's subnet raise SYN_SCAN, for IPv4 and IPv6. The
// configured filter reads Ethernet fields, which a raw-IP device has not: it falls back
// to the auto-built filter instead of ending startup.
TEST_F(LinkTypes, SynScanWrittenIntoATunRaisesSynScan) {
    const PrivateNetns net;
    ASSERT_TRUE(net.entered()) << std::strerror(errno);
    const UniqueFd tun = make_tun(kTun);
    ASSERT_TRUE(tun) << std::strerror(errno);
    const std::string setup = fmt::format(
        "ip link set lo up && ip addr add 10.214.0.1/24 dev {0} && "
        "ip -6 addr add 2001:db8:214::1/64 dev {0} nodad && ip link set {0} up",
        kTun);
    ASSERT_EQ(std::system(setup.c_str()), 0) << setup;

    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        const std::string src = v6 ? "2001:db8:214::2" : "10.214.0.2";
        const std::string dst = v6 ? "2001:db8:214::1" : "10.214.0.1";
        DaemonLayout layout(config_for(kTun) + "bpf_filter: \"ether host 02:00:00:00:00:01\"\n");
        const auto alerts_log = layout.log_dir() / "alerts.log";
        auto daemon = layout.start();
        ASSERT_TRUE(daemon->wait_for_output("Signal handlers installed", 20s)) << daemon->out();
        EXPECT_THAT(daemon->out(), HasSubstr("Config BPF filter invalid"));
        // Spread-out ports, so that no sequential scan answers first.
        for (std::uint16_t i = 0; i < 60; ++i) {
            const auto port = static_cast<std::uint16_t>(1000 + 37 * i);
            const Bytes segment = tcp(40000, port, kSyn);
            const Bytes packet = v6 ? ipv6(6, segment, src, dst) : ipv4(6, segment, src, dst);
            ASSERT_EQ(::write(tun.get(), packet.data(), packet.size()),
                      static_cast<ssize_t>(packet.size()));
        }
        const std::string want = "src=" + src + ":0 dst=local:0 proto=DETECT rule=SYN_SCAN:";
        EXPECT_TRUE(
            poll_until([&] { return read_file(alerts_log).find(want) != std::string::npos; }, 20s))
            << read_file(alerts_log) << daemon->out();
        daemon->send(SIGINT);
        EXPECT_EQ(daemon->wait_exit(20s), std::optional<int>(0));
    }
}

// A device whose framing Tarvo cannot decode (a tun typed as CAN) ends startup with one
// error naming it and its link type, and status 1.
TEST_F(LinkTypes, DeviceOfAnUnsupportedLinkTypeIsRefused) {
    const PrivateNetns net;
    ASSERT_TRUE(net.entered()) << std::strerror(errno);
    const UniqueFd tun = make_tun(kTun, kArphrdCan);
    ASSERT_TRUE(tun) << std::strerror(errno);
    ASSERT_EQ(std::system(fmt::format("ip link set {} up", kTun).c_str()), 0);
    DaemonLayout layout(config_for(kTun));
    auto daemon = layout.start();
    EXPECT_EQ(daemon->wait_exit(20s), std::optional<int>(1)) << daemon->out();
    EXPECT_THAT(daemon->err() + daemon->out(),
                HasSubstr("Unsupported link type: Interface 'tvtun0' has link type "
                          "CAN_SOCKETCAN (227); Tarvo captures on EN10MB, RAW, IPV4, IPV6, "
                          "LINUX_SLL, LINUX_SLL2, NULL, LOOP"));
    EXPECT_THAT(daemon->out(), ::testing::Not(HasSubstr("Capture thread started")));
}

// The "any" device, named in the configuration, is captured in Linux cooked framing:
// datagrams from the test bed's namespace to the host raise the rule that watches for
// them, over IPv4 and IPv6.
TEST_F(LinkTypes, AnyDeviceSeesTheTestBedsTraffic) {
    const Testbed bed("tvany");
    ASSERT_TRUE(bed.ok()) << bed.error();
    constexpr int kPort = 40998;
    DaemonLayout layout(config_for("any"),
                        "- {id: watch, name: Watch, action: Alert,\n"
                        "   conditions: {protocols: [udp], dst_ports: [40998]}}\n");
    const auto alerts_log = layout.log_dir() / "alerts.log";
    auto daemon = layout.start();
    ASSERT_TRUE(daemon->wait_for_output("Signal handlers installed", 20s)) << daemon->out();
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        const std::string send = fmt::format(
            "import socket\n"
            "socket.socket(socket.{}, socket.SOCK_DGRAM).sendto(b'x', ('{}', {}))\n",
            v6 ? "AF_INET6" : "AF_INET", v6 ? bed.host6() : bed.host4(), kPort);
        const std::string want = fmt::format("src={}:", v6 ? bed.ns6() : bed.ns4());
        // A datagram may go out before the capture sees the device's first frames: resend
        // until one is logged.
        EXPECT_TRUE(poll_until(
            [&] {
                const std::string log = read_file(alerts_log);
                for (std::size_t at = log.find(want); at != std::string::npos;
                     at = log.find(want, at + 1)) {
                    const auto end = log.find('\n', at);
                    if (log.substr(at, end - at).find(fmt::format(":{} proto=UDP", kPort)) !=
                        std::string::npos) {
                        return true;
                    }
                }
                (void)bed.python(send);
                return false;
            },
            20s))
            << read_file(alerts_log);
    }
    daemon->send(SIGINT);
    EXPECT_EQ(daemon->wait_exit(20s), std::optional<int>(0));
}

// tarvo-bench replays capture files of the link types the daemon captures on and refuses
// any other with the daemon's error and status 1. Regression: the refusal ended in
// std::terminate, with the bench's clock thread still running.
TEST(TarvoBench, ReadsSupportedLinkTypesAndRefusesOthers) {
    const TempDir dir;
    struct Row {
        const char* name;
        int link_type;
        Bytes frame;
        int status;
        const char* want;
    };
    const Row rows[] = {
        {"raw", 12, ipv6(17, udp(1000, 53)), 0, "packets=1 undecodable=0 "},
        {"sll", 113, sll(0x0800, ipv4(17, udp(1000, 53))), 0, "packets=1 undecodable=0 "},
        {"can", 227, Bytes(16, 0), 1,
         "Unsupported link type: Capture file '{}' has link type CAN_SOCKETCAN (227)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto file = dir / (std::string(r.name) + ".pcap");
        write_pcap(file, {r.frame}, r.link_type);
        Process bench(plain_child({TARVO_BENCH, file.string()}, dir / r.name));
        EXPECT_EQ(bench.wait_exit(30s), std::optional<int>(r.status)) << bench.err();
        EXPECT_THAT(bench.out() + bench.err(),
                    HasSubstr(fmt::format(fmt::runtime(r.want), file.string())));
    }
}

}  // namespace
}  // namespace tarvo::test
