#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/daemon.h"
#include "e2e/enforcement_fixture.h"
#include "support/fleet_net.h"
#include "support/nats_client.h"
#include "support/nats_cluster.h"
#include "support/poll.h"
#include "support/process.h"
#include "support/temp_dir.h"

// Three daemons in three network namespaces of the test's own, sharing decisions through a
// three-server cluster of real servers, each in a namespace of its own, against a real
// scanner in a seventh.
namespace tarvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::size_t kA = 3;
constexpr std::size_t kB = 4;
constexpr std::size_t kC = 5;
constexpr std::size_t kScanner = 6;
constexpr std::size_t kNodes = 7;
constexpr int kBlockSecs = 3600;

std::string host_name(std::size_t node) { return std::string(1, static_cast<char>('a' + (node - kA))); }

struct Reply {
    std::optional<int> status;
    nlohmann::json json;
    std::string text;
};

class FleetE2E : public ::testing::Test {
protected:
    virtual NatsCluster::Options cluster_options() const { return {}; }

    void SetUp() override {
        if (!is_root()) GTEST_SKIP() << "needs root for network namespaces, nft and nmap";
        if (nats_server_binary().empty()) GTEST_SKIP() << "nats-server is not installed";
        if (sh("command -v nmap >/dev/null") != 0) GTEST_SKIP() << "nmap is not installed";
        net_ = std::make_unique<FleetNet>(kNodes);
        ASSERT_TRUE(net_->ok()) << net_->error();
        cluster_ = std::make_unique<NatsCluster>(*net_, cluster_options());
        if (start_cluster_) {
            ASSERT_TRUE(cluster_->start()) << cluster_->error() << cluster_->logs();
        }
    }

    // The `fleet` section of host `node`, with `more` lines inside it.
    std::string fleet_section(std::size_t node, const std::string& more = "") const {
        std::string servers;
        for (const auto& url : cluster_->urls()) servers += (servers.empty() ? "" : ", ") + fmt::format("\"{}\"", url);
        return fmt::format("fleet:\n  enabled: true\n  servers: [{}]\n  host: {}\n"
                           "  events_max_bytes: 67108864\n{}",
                           servers,
                           host_name(node), more);
    }

    // Starts the daemon of `node` with the real nft in the node's namespace; waits for its
    // startup to end and, unless told otherwise, for it to join the fleet.
    void start(std::size_t node, const std::string& fleet_more = "", bool joined = true,
               const std::string& rules = "[]\n") {
        auto& h = hosts_[node];
        h.daemon.reset();
        h.layout = std::make_unique<DaemonLayout>(
            config_for(net_->ifname()) +
                fmt::format("response:\n  auto_block: true\n  categories: [SYN_SCAN]\n"
                            "  block_seconds: {}\n",
                            kBlockSecs) +
                fleet_section(node, fleet_more),
            rules);
        h.daemon = h.layout->start({"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                                   std::nullopt, {}, {"/usr/bin/nsenter", "--net=" + net_->netns_path(node)});
        ASSERT_TRUE(h.daemon->wait_for_output("Signal handlers installed", 30s))
            << h.daemon->out() << h.daemon->err();
        if (joined) {
            ASSERT_TRUE(h.daemon->wait_for_output("Fleet decisions consumer ready", 30s))
                << h.daemon->out() << cluster_->logs();
        }
    }

    void stop(std::size_t node) {
        auto& h = hosts_[node];
        h.daemon->send(SIGINT);
        ASSERT_EQ(h.daemon->wait_exit(30s), std::optional<int>(0)) << h.daemon->out() << h.daemon->err();
    }

    Process& daemon(std::size_t node) { return *hosts_[node].daemon; }

    // The server `node`'s daemon is connected to (the first when none is named).
    std::size_t connected_server(std::size_t node) {
        const auto s = fleet_status(node);
        for (std::size_t i = 0; i < cluster_->size(); ++i) {
            if (s.is_object() && s["server"] == cluster_->url(i)) return i;
        }
        ADD_FAILURE() << "not connected: " << s.dump();
        return 0;
    }

    Reply cli(std::size_t node, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {TARVO_CLI_BINARY, "--socket",
                                         (hosts_[node].layout->root() / "var/run/tarvo.sock").string(), "--json"};
        argv.insert(argv.end(), args.begin(), args.end());
        Process p(plain_child(std::move(argv), work_ / fmt::format("cli{}", cli_runs_++)));
        Reply r;
        r.status = p.wait_exit(20s);
        r.text = p.out() + p.err();
        r.json = nlohmann::json::parse(p.out(), nullptr, false);
        return r;
    }

    nlohmann::json fleet_status(std::size_t node) {
        const Reply r = cli(node, {"fleet"});
        return r.json.is_object() ? r.json["data"] : nlohmann::json();
    }

    // The row of `ip` in the node's list_blocked, or null.
    nlohmann::json blocked_row(std::size_t node, const std::string& ip) {
        const Reply r = cli(node, {"list-blocked"});
        if (!r.json.is_object() || !r.json["data"].is_object()) return nullptr;
        for (const auto& row : r.json["data"]["rules"]) {
            if (row["ip"] == ip) return row;
        }
        return nullptr;
    }

    // Whether the kernel of `node` holds `ip` in its address set.
    bool in_kernel(std::size_t node, const std::string& ip) const {
        const auto [text, rc] = output_of(net_->in(node, "nft list set inet tarvo blocked_ips 2>/dev/null"));
        return rc == 0 && text.find(ip) != std::string::npos;
    }

    // A second address of the scanner node (index 100 + n of the subnet), for a fresh source.
    std::string scanner_address(int n) {
        const std::string& base = net_->addr(kScanner);
        const std::string addr = base.substr(0, base.rfind('.') + 1) + std::to_string(100 + n);
        sh(net_->in(kScanner, fmt::format("ip addr add {}/24 dev {} 2>/dev/null", addr, net_->ifname())));
        return addr;
    }

    // A SYN scan of `node` from `source`; its XML report.
    std::string scan(std::size_t node, const std::string& source) {
        return output_of(net_->in(kScanner, fmt::format("nmap -n -Pn -T4 --max-retries 0 -sS -p 1-200 -e {} -S {} "
                                                        "-oX - {} 2>/dev/null",
                                                        net_->ifname(), source, net_->addr(node))))
            .first;
    }

    // Waits until every node in `nodes` holds `ip` in its kernel set.
    ::testing::AssertionResult blocked_on(std::initializer_list<std::size_t> nodes, const std::string& ip,
                                          std::chrono::milliseconds timeout = 15s) {
        for (const auto node : nodes) {
            if (!poll_until([&] { return in_kernel(node, ip); }, timeout)) {
                return ::testing::AssertionFailure()
                       << ip << " not blocked on " << host_name(node) << ": "
                       << fleet_status(node).dump() << "\n" << daemon(node).out().substr(0, 20000);
            }
        }
        return ::testing::AssertionSuccess();
    }

    struct Host {
        std::unique_ptr<DaemonLayout> layout;
        std::unique_ptr<Process> daemon;  // ended before its layout goes
    };
    bool start_cluster_ = true;
    TempDir work_;
    std::unique_ptr<FleetNet> net_;
    std::unique_ptr<NatsCluster> cluster_;
    std::array<Host, kNodes> hosts_;
    int cli_runs_ = 0;
};

// A scan of A is blocked on B and C with A named as its origin; with one server of three
// gone the next scan is shared too; an operator's unblock on B lifts the block everywhere.
TEST_F(FleetE2E, AScanOfOneHostIsBlockedOnEveryHostEvenWithAServerDown) {
    for (const auto node : {kA, kB, kC}) ASSERT_NO_FATAL_FAILURE(start(node));
    const std::string first = scanner_address(1);
    scan(kA, first);
    ASSERT_TRUE(blocked_on({kA, kB, kC}, first));
    for (const auto node : {kB, kC}) {
        const auto row = blocked_row(node, first);
        ASSERT_TRUE(row.is_object()) << host_name(node);
        EXPECT_EQ(row["origin"], "Fleet");
        EXPECT_EQ(row["origin_host"], "a");
        EXPECT_EQ(row["reason"], "SYN_SCAN");
        EXPECT_GT(row["seconds_left"].get<int>(), kBlockSecs - 60);
    }
    EXPECT_EQ(blocked_row(kA, first)["origin"], "Auto");

    // The one A publishes through.
    cluster_->kill(connected_server(kA));
    const std::string second = scanner_address(2);
    scan(kA, second);
    EXPECT_TRUE(blocked_on({kA, kB, kC}, second, 30s));

    const Reply lifted = cli(kB, {"unblock-ip", first});
    ASSERT_EQ(lifted.status, std::optional<int>(0)) << lifted.text;
    for (const auto node : {kA, kC}) {
        EXPECT_TRUE(poll_until([&] { return !in_kernel(node, first); }, 30s)) << host_name(node);
    }
    EXPECT_TRUE(in_kernel(kA, second));
    const auto a = fleet_status(kA);
    EXPECT_EQ(a["decisions_published"], 2) << a.dump();
    EXPECT_EQ(a["decisions_applied"], 1) << a.dump();  // B's unblock
}

// C is away during a scan of A; started again, it blocks the source for the time left.
TEST_F(FleetE2E, AHostThatWasStoppedBlocksWhatItMissedForTheTimeLeft) {
    for (const auto node : {kA, kC}) ASSERT_NO_FATAL_FAILURE(start(node));
    ASSERT_NO_FATAL_FAILURE(stop(kC));
    const std::string source = scanner_address(1);
    scan(kA, source);
    ASSERT_TRUE(blocked_on({kA}, source));
    const int left_on_a = blocked_row(kA, source)["seconds_left"].get<int>();
    ASSERT_NO_FATAL_FAILURE(start(kC));
    ASSERT_TRUE(blocked_on({kC}, source));
    const auto row = blocked_row(kC, source);
    EXPECT_EQ(row["origin"], "Fleet");
    EXPECT_LE(row["seconds_left"].get<int>(), left_on_a);
    EXPECT_GT(row["seconds_left"].get<int>(), left_on_a - 60);
    EXPECT_THAT(row["remaining"].get<std::string>(), Not(HasSubstr("permanent")));
}

// A fleet decision for C's gateway is refused on C, counted and logged; B applies it.
TEST_F(FleetE2E, AFleetDecisionForAHostsGatewayIsRefusedThere) {
    const std::string& base = net_->addr(kScanner);
    const std::string gateway = base.substr(0, base.rfind('.') + 1) + "250";
    ASSERT_EQ(sh(net_->in(kC, fmt::format("ip route add default via {} dev {}", gateway, net_->ifname()))), 0);
    for (const auto node : {kA, kB, kC}) ASSERT_NO_FATAL_FAILURE(start(node));
    const Reply blocked = cli(kA, {"block-ip", gateway});
    ASSERT_EQ(blocked.status, std::optional<int>(0)) << blocked.text;
    ASSERT_TRUE(blocked_on({kB}, gateway));
    ASSERT_TRUE(poll_until([&] { return fleet_status(kC)["decisions_refused"]["exempt"] == 1; }, 15s))
        << fleet_status(kC).dump();
    EXPECT_FALSE(in_kernel(kC, gateway));
    EXPECT_THAT(daemon(kC).out(), HasSubstr("Fleet block refused"));
    EXPECT_THAT(daemon(kC).out(), HasSubstr("gateway"));
}

// Servers unreachable at startup: the daemon starts, detects and blocks alone, then joins,
// shares what it decided meanwhile and applies what the others decided.
class FleetLateE2E : public FleetE2E {
protected:
    FleetLateE2E() { start_cluster_ = false; }
};

TEST_F(FleetLateE2E, ADaemonWhoseServersAreAwayStartsAloneThenJoinsAndCatchesUp) {
    ASSERT_NO_FATAL_FAILURE(start(kA, "", false));
    EXPECT_TRUE(daemon(kA).wait_for_output("Fleet servers unreachable", 10s)) << daemon(kA).out();
    const std::string source = scanner_address(1);
    scan(kA, source);
    ASSERT_TRUE(blocked_on({kA}, source));
    EXPECT_EQ(fleet_status(kA)["state"], "connecting");

    ASSERT_TRUE(cluster_->start()) << cluster_->error() << cluster_->logs();
    ASSERT_NO_FATAL_FAILURE(start(kB));
    const Reply manual = cli(kB, {"block-ip", "198.51.100.77"});
    ASSERT_EQ(manual.status, std::optional<int>(0)) << manual.text;
    EXPECT_TRUE(daemon(kA).wait_for_output("Fleet connected", 60s)) << daemon(kA).out();
    EXPECT_TRUE(blocked_on({kB}, source, 30s));
    EXPECT_TRUE(blocked_on({kA}, "198.51.100.77", 30s));
}

// Events reach the stream and a plain consumer reads every one, in order, across the loss
// and return of a server.
TEST_F(FleetE2E, EventsAreReadBackInOrderAcrossAServerRestart) {
    ASSERT_NO_FATAL_FAILURE(start(kA, "", true,
                                  "- {id: watch-ping, name: Watch ping, action: Alert, "
                                  "conditions: {protocols: [ICMP]}}\n"));
    const auto ping = [&](int count) {
        sh(net_->in(kScanner, fmt::format("ping -q -i 0.01 -c {} -W 1 {} >/dev/null", count, net_->addr(kA))));
    };
    ping(100);
    const std::size_t server = connected_server(kA);
    cluster_->kill(server);
    ping(100);
    ASSERT_TRUE(cluster_->restart(server)) << cluster_->error();
    ping(100);

    ASSERT_TRUE(open_nats_library());
    NatsClient client;
    NatsClientOptions options;
    options.urls = cluster_->urls();
    ASSERT_EQ(client.connect(net_->netns_path(kB), options), NATS_OK);
    // Only the pings count: the link's own ICMPv6 chatter may raise a few more alerts.
    const std::string scanner = net_->addr(kScanner);
    std::vector<std::string> lines;
    const auto read_stream = [&] {
        lines.clear();
        for (std::uint64_t seq = 1;; ++seq) {
            natsMsg* msg = nullptr;
            if (js_GetMsg(&msg, client.js(), "TARVO_EVENTS", seq, nullptr, nullptr) != NATS_OK) break;
            std::string line(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
            const bool ours = std::string(natsMsg_GetSubject(msg)) == "tarvo.events.a.alert";
            natsMsg_Destroy(msg);
            const auto event = nlohmann::json::parse(line, nullptr, false);
            if (ours && (event.value("src_ip", "") == scanner || event.value("dst_ip", "") == scanner)) {
                lines.push_back(std::move(line));
            }
        }
        return lines.size() >= 600U;
    };
    // The spool empties after the server's return: wait for every ping, then for any duplicate.
    EXPECT_TRUE(poll_until(read_stream, 60s)) << fleet_status(kA).dump();
    ASSERT_TRUE(poll_until([&] { return fleet_status(kA)["events_waiting"] == 0; }, 30s))
        << fleet_status(kA).dump();
    read_stream();
    EXPECT_EQ(lines.size(), 600U) << fleet_status(kA).dump();
    std::string last;
    for (const auto& line : lines) {
        const auto event = nlohmann::json::parse(line);
        const std::string t = event["timestamp"];
        EXPECT_LE(last, t) << "out of order";
        last = t;
    }
}

// TLS verified against the fleet's CA and the user's password required: a daemon with both
// joins; one with a wrong password never does, and never writes the password anywhere.
class FleetSecureE2E : public FleetE2E {
protected:
    NatsCluster::Options cluster_options() const override {
        NatsCluster::Options o;
        o.tls = true;
        o.user = "tarvo";
        o.password = "correct-horse";
        return o;
    }
};

TEST_F(FleetSecureE2E, CredentialsAndTheServersCaAreRequired) {
    write_file(work_ / "good", "correct-horse\n");
    write_file(work_ / "bad", "battery-staple\n");
    const auto secure = [&](const char* password_file, bool ca) {
        return fmt::format("  user: tarvo\n  password_file: {}\n{}", (work_ / password_file).string(),
                           ca ? fmt::format("  tls_ca: {}\n", cluster_->ca_file()) : std::string());
    };
    ASSERT_NO_FATAL_FAILURE(start(kA, secure("good", true)));
    ASSERT_NO_FATAL_FAILURE(start(kB, secure("good", true)));
    ASSERT_NO_FATAL_FAILURE(start(kC, secure("bad", true), false));
    const Reply blocked = cli(kA, {"block-ip", "198.51.100.5"});
    ASSERT_EQ(blocked.status, std::optional<int>(0)) << blocked.text;
    EXPECT_TRUE(blocked_on({kB}, "198.51.100.5"));
    EXPECT_EQ(fleet_status(kC)["state"], "connecting");
    EXPECT_FALSE(in_kernel(kC, "198.51.100.5"));
    for (const auto node : {kA, kB, kC}) {
        EXPECT_THAT(daemon(node).out() + daemon(node).err(), Not(HasSubstr("correct-horse")));
        EXPECT_THAT(daemon(node).out() + daemon(node).err(), Not(HasSubstr("battery-staple")));
    }
    // Without the CA the servers' certificate is not trusted.
    ASSERT_NO_FATAL_FAILURE(stop(kC));
    ASSERT_NO_FATAL_FAILURE(start(kC, secure("good", false), false));
    EXPECT_FALSE(daemon(kC).wait_for_output("Fleet connected", 5s));
    EXPECT_EQ(fleet_status(kC)["state"], "connecting");
}

}  // namespace
}  // namespace tarvo::test
