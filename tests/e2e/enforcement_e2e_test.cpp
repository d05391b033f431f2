#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/daemon.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace tarvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr int kPort = 45021;
constexpr const char* kHostAddr = "192.0.2.1";
constexpr const char* kBlockedPeer = "192.0.2.2";
constexpr const char* kOtherPeer = "192.0.2.3";
constexpr const char* kIp = "/usr/bin/ip";

int sh(const std::string& command) {
    const int rc = std::system(command.c_str());  // NOLINT(concurrency-mt-unsafe): one thread
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Standard output of `command`, and its exit status.
std::pair<std::string, int> output_of(const std::string& command) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return {"", -1};
    std::string text;
    std::array<char, 4096> buf{};
    while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get()))
        text.append(buf.data(), n);
    const int rc = ::pclose(pipe.release());
    return {text, WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
}

// Two network namespaces of this run joined by a veth pair: the daemon's host (192.0.2.1)
// and its peers (192.0.2.2 and 192.0.2.3). The daemon's nftables table then lives in a
// ruleset of the test's own, never in the machine's. Each pair has names of its own (the
// process id and a counter); a namespace of that name that exists already is left alone,
// and the ones this pair made are deleted at scope end.
class NamespacePair {
public:
    NamespacePair() {
        static unsigned serial = 0;
        const unsigned n = serial++;
        host_ = fmt::format("tvfwh{}_{}", ::getpid(), n);
        peer_ = fmt::format("tvfwp{}_{}", ::getpid(), n);
        const std::string in_host = fmt::format("{} -n {} ", kIp, host_);
        const std::string in_peer = fmt::format("{} -n {} ", kIp, peer_);
        made_host_ = sh(fmt::format("{} netns add {}", kIp, host_)) == 0;
        made_peer_ = made_host_ && sh(fmt::format("{} netns add {}", kIp, peer_)) == 0;
        ok_ = made_peer_ &&
              sh(in_host + "link add tvfw0 type veth peer name tvfw1 netns " + peer_) == 0 &&
              sh(in_host + "link set lo up") == 0 && sh(in_peer + "link set lo up") == 0 &&
              sh(fmt::format("{}addr add {}/24 dev tvfw0", in_host, kHostAddr)) == 0 &&
              sh(fmt::format("{}addr add {}/24 dev tvfw1", in_peer, kBlockedPeer)) == 0 &&
              sh(fmt::format("{}addr add {}/24 dev tvfw1", in_peer, kOtherPeer)) == 0 &&
              sh(in_host + "link set tvfw0 up") == 0 && sh(in_peer + "link set tvfw1 up") == 0;
    }
    ~NamespacePair() {
        if (made_host_) sh(fmt::format("{} netns del {}", kIp, host_));
        if (made_peer_) sh(fmt::format("{} netns del {}", kIp, peer_));
    }
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    bool ok() const { return ok_; }
    const std::string& host() const { return host_; }
    std::string in_host(const std::string& command) const {
        return fmt::format("{} netns exec {} {}", kIp, host_, command);
    }
    std::string in_peer(const std::string& command) const {
        return fmt::format("{} netns exec {} {}", kIp, peer_, command);
    }

private:
    std::string host_;
    std::string peer_;
    bool made_host_ = false;
    bool made_peer_ = false;
    bool ok_ = false;
};

// The rules file's Block rules block their listed addresses in the kernel from startup
// until shutdown, which removes the table again.
TEST(EnforcementE2E, PreBlockedAddressIsDroppedUntilShutdown) {
    if (!is_root()) GTEST_SKIP() << "needs root for network namespaces and nft";
    NamespacePair net;
    ASSERT_TRUE(net.ok()) << "the namespaces did not come up";
    TempDir work;

    // The daemon's /run is a stand-in, where `ip netns exec` finds no namespace: it joins
    // the host namespace through a process already inside it.
    Process holder(plain_child({kIp, "netns", "exec", net.host(), "sleep", "300"}, work.path() / "holder"));
    const std::string host_netns = fmt::format("/proc/{}/ns/net", holder.pid());
    ASSERT_TRUE(poll_until(
        [&] {
            return output_of("readlink " + host_netns).first ==
                   output_of(net.in_host("readlink /proc/self/ns/net")).first;
        },
        10s));

    Process listener(plain_child({kIp, "netns", "exec", net.host(), "python3", "-c",
                          fmt::format("import socket\n"
                                      "l = socket.create_server(('{}', {}))\n"
                                      "while True:\n"
                                      "    c, _ = l.accept()\n"
                                      "    c.close()\n",
                                      kHostAddr, kPort)},
                         work.path() / "listener"));
    ASSERT_TRUE(poll_until(
        [&] {
            return sh(net.in_host(fmt::format("ss -Hltn sport = :{} | grep -q LISTEN", kPort))) ==
                   0;
        },
        10s))
        << listener.err();
    write_file(work.path() / "connect.py", fmt::format("import socket, sys\n"
                                                       "s = socket.socket()\n"
                                                       "s.settimeout(2)\n"
                                                       "s.bind((sys.argv[1], 0))\n"
                                                       "try:\n"
                                                       "    s.connect(('{}', {}))\n"
                                                       "except OSError:\n"
                                                       "    sys.exit(1)\n",
                                                       kHostAddr, kPort));
    const auto connects_from = [&](const char* source) {
        return sh(net.in_peer(fmt::format("python3 {} {}", (work.path() / "connect.py").string(),
                                          source))) == 0;
    };
    ASSERT_TRUE(connects_from(kBlockedPeer))
        << "the peer cannot reach the host even without the daemon";

    DaemonLayout layout(config_for("tvfw0"),
                        fmt::format("- {{id: pre, name: Pre-blocked peer, action: Block, "
                                    "conditions: {{dst_ips: [{}, 198.51.100.0/24]}}}}\n",
                                    kBlockedPeer));
    auto daemon =
        layout.start({"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                     std::nullopt, {}, {"/usr/bin/nsenter", "--net=" + host_netns});
    ASSERT_TRUE(daemon->wait_for_output("Signal handlers installed", 20s))
        << daemon->out() << daemon->err();
    EXPECT_THAT(daemon->out(), HasSubstr("nftables TARVO table ready"));
    EXPECT_THAT(daemon->out(), Not(HasSubstr("Kernel block failed")));

    const auto table = [&] {
        return output_of(net.in_host("nft list table inet tarvo 2>/dev/null"));
    };
    const auto [listing, listed] = table();
    EXPECT_EQ(listed, 0);
    EXPECT_THAT(listing, HasSubstr(kBlockedPeer));
    EXPECT_FALSE(connects_from(kBlockedPeer)) << "a pre-blocked address reached the host";
    EXPECT_TRUE(connects_from(kOtherPeer)) << "an address nobody blocked could not reach the host";

    daemon->send(SIGINT);
    ASSERT_EQ(daemon->wait_exit(20s), std::optional<int>(0)) << daemon->out() << daemon->err();
    const std::string out = daemon->out();
    ASSERT_NE(out.find("Cleaning kernel filtering rules"), std::string::npos) << out;
    EXPECT_LT(out.find("Cleaning kernel filtering rules"),
              out.find("Kernel rules cleaned successfully"))
        << out;
    EXPECT_NE(table().second, 0) << "the table outlived the daemon: " << table().first;
    EXPECT_TRUE(connects_from(kBlockedPeer)) << "the block outlived the daemon";
}

}  // namespace
}  // namespace tarvo::test
