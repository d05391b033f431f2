#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/daemon.h"
#include "support/poll.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr int kPort = 45021;
constexpr int kPeerPort = 45022;
constexpr const char* kHostAddr = "192.0.2.1";
constexpr const char* kBlockedPeer = "192.0.2.2";
constexpr const char* kOtherPeer = "192.0.2.3";
constexpr const char* kIp = "/usr/bin/ip";
constexpr const char* kNsenter = "/usr/bin/nsenter";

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
    const std::string& peer() const { return peer_; }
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

// A daemon in the host namespace of a NamespacePair, a TCP listener on the host's address,
// and the means to reach it from either peer address, to drive the daemon through
// tarvo-cli and to read its table.
class EnforcementE2E : public ::testing::Test {
protected:
    struct Reply {
        std::optional<int> status;
        nlohmann::json json;  // discarded when the output was no JSON
        std::string text;     // standard output and error, for failure messages
    };

    void SetUp() override {
        if (!is_root()) GTEST_SKIP() << "needs root for network namespaces and nft";
        net_ = std::make_unique<NamespacePair>();
        ASSERT_TRUE(net_->ok()) << "the namespaces did not come up";

        // The daemon's /run is a stand-in, where `ip netns exec` finds no namespace: it
        // joins the host namespace through a process already inside it.
        holder_ = std::make_unique<Process>(
            plain_child({kIp, "netns", "exec", net_->host(), "sleep", "300"}, work_ / "holder"));
        host_netns_ = fmt::format("/proc/{}/ns/net", holder_->pid());
        ASSERT_TRUE(poll_until(
            [&] {
                return output_of("readlink " + host_netns_).first ==
                       output_of(net_->in_host("readlink /proc/self/ns/net")).first;
            },
            10s));

        listener_ = std::make_unique<Process>(
            plain_child({kIp, "netns", "exec", net_->host(), "python3", "-c",
                         fmt::format("import socket\n"
                                     "l = socket.create_server(('{}', {}))\n"
                                     "while True:\n"
                                     "    c, _ = l.accept()\n"
                                     "    c.close()\n",
                                     kHostAddr, kPort)},
                        work_ / "listener"));
        ASSERT_TRUE(poll_until([&] { return listening(net_->in_host(""), kPort); }, 10s))
            << listener_->err();
        write_file(work_ / "connect.py", fmt::format("import socket, sys\n"
                                                     "s = socket.socket()\n"
                                                     "s.settimeout(2)\n"
                                                     "s.bind((sys.argv[1], 0))\n"
                                                     "try:\n"
                                                     "    s.connect(('{}', {}))\n"
                                                     "except OSError:\n"
                                                     "    sys.exit(1)\n",
                                                     kHostAddr, kPort));
        ASSERT_TRUE(connects_from(kBlockedPeer))
            << "the peer cannot reach the host even without the daemon";
    }

    // Whether a listening TCP socket on `port` shows in the namespace `in_ns` prefixes.
    static bool listening(const std::string& in_ns, int port) {
        return sh(fmt::format("{}ss -Hltn sport = :{} | grep -q LISTEN", in_ns, port)) == 0;
    }

    // A fresh TCP connect from `source`, a peer address, to the host's listener; false when
    // it is not answered within 2 seconds.
    bool connects_from(const char* source) const {
        return sh(net_->in_peer(
                   fmt::format("python3 {} {}", (work_ / "connect.py").string(), source))) == 0;
    }

    // `nft list table inet tarvo` inside the host namespace: the listing and its status.
    std::pair<std::string, int> table() const {
        return output_of(net_->in_host("nft list table inet tarvo 2>/dev/null"));
    }

    // Starts the daemon in the host namespace with the real nft and waits for its signal
    // handlers, the last step of its startup.
    void start_daemon(const std::string& rules = "[]\n") {
        layout_ = std::make_unique<DaemonLayout>(config_for("tvfw0"), rules);
        daemon_ =
            layout_->start({"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                           std::nullopt, {}, {kNsenter, "--net=" + host_netns_});
        ASSERT_TRUE(daemon_->wait_for_output("Signal handlers installed", 20s))
            << daemon_->out() << daemon_->err();
        EXPECT_THAT(daemon_->out(), HasSubstr("nftables TARVO table ready"));
    }
    Process& daemon() const { return *daemon_; }

    // Sends SIGINT and expects the orderly exit.
    void stop_daemon() {
        daemon_->send(SIGINT);
        ASSERT_EQ(daemon_->wait_exit(20s), std::optional<int>(0))
            << daemon_->out() << daemon_->err();
    }

    // tarvo-cli --json `args`, against the socket in the daemon's private /var/run.
    Reply cli(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {TARVO_CLI_BINARY, "--socket",
                                         (layout_->root() / "var/run/tarvo.sock").string(),
                                         "--json"};
        argv.insert(argv.end(), args.begin(), args.end());
        Process p(plain_child(std::move(argv), work_ / fmt::format("cli{}", cli_runs_++)));
        Reply r;
        r.status = p.wait_exit(20s);
        r.text = p.out() + p.err();
        r.json = nlohmann::json::parse(p.out(), nullptr, false);
        return r;
    }

    // The rows of list_blocked; a failed listing is a test failure and gives no rows.
    std::vector<nlohmann::json> blocked_rows() {
        const Reply r = cli({"list-blocked"});
        if (r.status != std::optional<int>(0) || !r.json.is_object() ||
            !r.json["data"].is_object() || !r.json["data"]["rules"].is_array()) {
            ADD_FAILURE() << "list-blocked failed: " << r.text;
            return {};
        }
        return r.json["data"]["rules"].get<std::vector<nlohmann::json>>();
    }
    // The list_blocked row of `ip`, or null.
    nlohmann::json blocked_row(const char* ip) {
        for (auto& row : blocked_rows()) {
            if (row["ip"] == ip) return row;
        }
        return nullptr;
    }

    std::unique_ptr<NamespacePair> net_;
    TempDir work_;
    std::unique_ptr<Process> holder_;
    std::string host_netns_;  // the host namespace, as a path the daemon can join
    std::unique_ptr<Process> listener_;

private:
    std::unique_ptr<DaemonLayout> layout_;
    std::unique_ptr<Process> daemon_;  // ended before its layout is removed
    int cli_runs_ = 0;
};

// The rules file's Block rules block their listed addresses in the kernel from startup
// until shutdown, which removes the table again.
TEST_F(EnforcementE2E, PreBlockedAddressIsDroppedUntilShutdown) {
    ASSERT_NO_FATAL_FAILURE(
        start_daemon(fmt::format("- {{id: pre, name: Pre-blocked peer, action: Block, "
                                 "conditions: {{dst_ips: [{}, 198.51.100.0/24]}}}}\n",
                                 kBlockedPeer)));
    EXPECT_THAT(daemon().out(), Not(HasSubstr("Kernel block failed")));

    const auto [listing, listed] = table();
    EXPECT_EQ(listed, 0);
    EXPECT_THAT(listing, HasSubstr(kBlockedPeer));
    EXPECT_FALSE(connects_from(kBlockedPeer)) << "a pre-blocked address reached the host";
    EXPECT_TRUE(connects_from(kOtherPeer)) << "an address nobody blocked could not reach the host";

    ASSERT_NO_FATAL_FAILURE(stop_daemon());
    const std::string out = daemon().out();
    ASSERT_NE(out.find("Cleaning kernel filtering rules"), std::string::npos) << out;
    EXPECT_LT(out.find("Cleaning kernel filtering rules"),
              out.find("Kernel rules cleaned successfully"))
        << out;
    EXPECT_NE(table().second, 0) << "the table outlived the daemon: " << table().first;
    EXPECT_TRUE(connects_from(kBlockedPeer)) << "the block outlived the daemon";
}

struct TimedCase {
    const char* name;
    bool kill_daemon;  // SIGKILL right after the block: nobody is left to lift it
};
void PrintTo(const TimedCase& c, std::ostream* os) {
    *os << c.name;
}

class EnforcementTimedE2E : public EnforcementE2E,
                            public ::testing::WithParamInterface<TimedCase> {};

// Long enough to see the block enforced on a loaded machine, short enough to wait out.
constexpr int kBlockSecs = 10;

// A timed block is the kernel's to lift: the peer gets in again once it runs out, whether
// the daemon still runs or died without a chance to clean up.
TEST_P(EnforcementTimedE2E, BlockedPeerConnectsAgainOnceTheBlockExpires) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    const Reply blocked = cli({"block-ip", kBlockedPeer, "--duration", std::to_string(kBlockSecs)});
    ASSERT_EQ(blocked.status, std::optional<int>(0)) << blocked.text;
    ASSERT_TRUE(blocked.json.is_object()) << blocked.text;
    EXPECT_THAT(blocked.json["data"]["rule_id"].get<std::string>(),
                StartsWith(fmt::format("tarvo-{}-", kBlockedPeer)));
    const nlohmann::json row = blocked_row(kBlockedPeer);
    ASSERT_TRUE(row.is_object()) << "the timed block is not listed";
    EXPECT_EQ(row["reason"], fmt::format("timed-block-{}s", kBlockSecs));
    EXPECT_EQ(row["permanent"], false);
    EXPECT_THAT(table().first, HasSubstr(fmt::format("{} timeout {}s", kBlockedPeer, kBlockSecs)));

    if (GetParam().kill_daemon) {
        daemon().send(SIGKILL);
        ASSERT_EQ(daemon().wait_exit(20s), std::optional<int>(-SIGKILL));
    }
    EXPECT_FALSE(connects_from(kBlockedPeer)) << "the timed block was not enforced";
    EXPECT_TRUE(connects_from(kOtherPeer)) << "an address nobody blocked could not reach the host";
    EXPECT_TRUE(poll_until([&] { return connects_from(kBlockedPeer); }, 30s))
        << "the block did not expire: " << table().first;

    // The kernel's timer starts before the nft run ends and the daemon's record after it, so
    // each view is given a moment to catch up with the traffic.
    EXPECT_TRUE(
        poll_until([&] { return table().first.find(kBlockedPeer) == std::string::npos; }, 10s))
        << table().first;
    if (GetParam().kill_daemon) {
        // Nobody cleaned up: the table stays, and only the kernel's timeout lifted the block.
        EXPECT_EQ(table().second, 0)
            << "the table is gone, so it was not the kernel's timeout that lifted the block";
    } else {
        EXPECT_TRUE(poll_until([&] { return blocked_row(kBlockedPeer).is_null(); }, 10s))
            << "an expired block is still listed";
        ASSERT_NO_FATAL_FAILURE(stop_daemon());
    }
}

INSTANTIATE_TEST_SUITE_P(EnforcementE2E, EnforcementTimedE2E,
                         ::testing::Values(TimedCase{"daemon_running", false},
                                           TimedCase{"daemon_killed", true}),
                         [](const auto& row) { return std::string(row.param.name); });

// A program blocked by PID loses its peer: the address it talks to is blocked in the
// kernel, on the process's behalf, until the PID block is lifted. The host's own addresses
// are never blocked, although the program's inbound packets carry the host's address and no
// private one, and another address of the same peer host still gets in.
TEST_F(EnforcementE2E, ProcessBlockDropsItsPeerAndNeverTheHost) {
    constexpr const char* kName = "tarvo-pblk";
    // Each end of the program's connection sends a byte every 50 ms, so packets of the
    // program cross the wire both ways for as long as the test runs.
    const auto chatter = [](const std::string& setup) {
        return setup +
               "c.setblocking(False)\n"
               "for _ in range(2400):\n"
               "    for act in (lambda: c.send(b'x'), lambda: c.recv(4096)):\n"
               "        try:\n"
               "            act()\n"
               "        except OSError:\n"
               "            pass\n"
               "    time.sleep(0.05)\n";
    };
    Process server(
        plain_child({kIp, "netns", "exec", net_->peer(), "python3", "-c",
                     chatter(fmt::format("import socket, time\n"
                                         "c, _ = socket.create_server(('{}', {})).accept()\n",
                                         kBlockedPeer, kPeerPort))},
                    work_ / "server"));
    ASSERT_TRUE(poll_until([&] { return listening(net_->in_peer(""), kPeerPort); }, 10s))
        << server.err();
    ASSERT_NO_FATAL_FAILURE(start_daemon());

    // The client runs in the daemon's namespace, so the daemon finds its socket in /proc.
    Process client(
        plain_child({kNsenter, "--net=" + host_netns_, "python3", "-c",
                     chatter(fmt::format("import ctypes, os, socket, time\n"
                                         "ctypes.CDLL(None).prctl(15, b'{}', 0, 0, 0)\n"
                                         "c = socket.create_connection(('{}', {}), timeout=10)\n"
                                         "print(os.getpid(), flush=True)\n",
                                         kName, kBlockedPeer, kPeerPort))},
                    work_ / "client"));
    ASSERT_TRUE(client.wait_for_output("\n", 20s)) << client.err();
    const std::string pid = client.out().substr(0, client.out().find('\n'));

    const Reply blocked = cli({"block-pid", pid, "--reason", "e2e"});
    ASSERT_EQ(blocked.status, std::optional<int>(0)) << blocked.text;
    ASSERT_TRUE(blocked.json.is_object()) << blocked.text;
    EXPECT_EQ(blocked.json["data"]["newly_blocked"], true) << blocked.text;

    // Every listing seen until the peer shows, and after, must leave the host alone.
    std::string listing;
    std::string host_listed;
    const auto look = [&] {
        listing = table().first;
        for (const char* own : {kHostAddr, "127.0.0.1"}) {
            if (listing.find(own) != std::string::npos) host_listed = listing;
        }
        return listing.find(kBlockedPeer) != std::string::npos;
    };
    ASSERT_TRUE(poll_until(look, 30s)) << "the peer was not blocked:\n"
                                       << listing << daemon().out() << client.err();

    const auto rows = blocked_rows();
    ASSERT_EQ(rows.size(), 1U) << nlohmann::json(rows).dump();
    EXPECT_EQ(rows[0]["ip"], kBlockedPeer);
    EXPECT_EQ(rows[0]["origin"],
              fmt::format("ProcessBlock {{ pid: {}, name: \"{}\", exe: None }}", pid, kName));
    EXPECT_EQ(rows[0]["reason"], fmt::format("process-block: {}({})", kName, pid));
    EXPECT_EQ(rows[0]["permanent"], true);
    const Reply processes = cli({"list-processes"});
    ASSERT_EQ(processes.status, std::optional<int>(0)) << processes.text;
    ASSERT_TRUE(processes.json.is_object()) << processes.text;
    EXPECT_EQ(processes.json["data"]["pid_blocks"][0]["kernel_ips"], 1) << processes.text;

    EXPECT_FALSE(connects_from(kBlockedPeer)) << "the blocked program's peer reached the host";
    EXPECT_TRUE(connects_from(kOtherPeer)) << "the host is cut off beyond the peer's address";
    look();
    EXPECT_EQ(host_listed, "") << "the host's own address was blocked";

    const Reply lifted = cli({"unblock-pid", pid});
    ASSERT_EQ(lifted.status, std::optional<int>(0)) << lifted.text;
    ASSERT_TRUE(lifted.json.is_object()) << lifted.text;
    EXPECT_EQ(lifted.json["data"]["kernel_ips_flushed"], 1) << lifted.text;
    EXPECT_TRUE(poll_until([&] { return !look(); }, 10s)) << listing;
    EXPECT_TRUE(connects_from(kBlockedPeer)) << "the peer stayed blocked after unblock_pid";
    EXPECT_TRUE(blocked_rows().empty());
    EXPECT_EQ(host_listed, "") << "the host's own address was blocked";
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
}

}  // namespace
}  // namespace tarvo::test
