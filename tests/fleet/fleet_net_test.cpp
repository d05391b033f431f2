#include "support/fleet_net.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon.h"
#include "support/command.h"
#include "support/nats_client.h"
#include "support/nats_cluster.h"
#include "support/poll.h"
#include "support/temp_dir.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Exit status of `command`.
int status_of(const std::string& command) {
    const std::string out = command_output(command + " >/dev/null; echo \"rc=$?\"");
    const auto at = out.rfind("rc=");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 3);
}

bool pings(const FleetNet& net, std::size_t from, std::size_t to) {
    return status_of(net.in(from, "ping -n -q -c 1 -W 1 " + net.addr(to))) == 0;
}

std::string inode_of(const std::string& command) {
    return command_output(command);
}

TEST(FleetNet, NodesShareOneSwitchAndVanishWithTheFixture) {
    if (!is_root()) GTEST_SKIP() << "needs root for network namespaces";
    std::vector<std::string> names;
    {
        const FleetNet net(3);
        ASSERT_TRUE(net.ok()) << net.error();
        ASSERT_EQ(net.size(), 3U);
        names = {net.switch_ns(), net.ns(0), net.ns(1), net.ns(2)};
        for (std::size_t i = 0; i < net.size(); ++i) {
            SCOPED_TRACE(net.ns(i));
            for (std::size_t j = 0; j < i; ++j) {
                EXPECT_NE(net.addr(i), net.addr(j));
                EXPECT_NE(net.ns(i), net.ns(j));
            }
            // The same interface name everywhere, carrying the node's address.
            EXPECT_NE(command_output(net.in(i, "ip -4 -o addr show dev " + net.ifname()))
                          .find(net.addr(i) + "/24"),
                      std::string::npos);
            EXPECT_NE(command_output(net.in(i, "ip -o link show dev lo")).find("UP"),
                      std::string::npos);
            // The path names the namespace `ip netns exec` enters.
            EXPECT_EQ(inode_of("readlink " + net.netns_path(i)),
                      inode_of(net.in(i, "readlink /proc/self/ns/net")));
            EXPECT_EQ(inode_of(fmt::format("nsenter --net={} readlink /proc/self/ns/net",
                                           net.netns_path(i))),
                      inode_of(net.in(i, "readlink /proc/self/ns/net")));
            for (std::size_t j = 0; j < net.size(); ++j) {
                if (j != i) {
                    EXPECT_TRUE(pings(net, i, j)) << i << " -> " << j;
                }
            }
        }
        // The machine's own namespace has none of the fleet's addresses.
        EXPECT_EQ(command_output("ip -4 -o addr show").find(net.addr(0) + "/"), std::string::npos);
    }
    const std::string left = command_output("ip netns list");
    for (const auto& name : names) EXPECT_EQ(left.find(name), std::string::npos) << name;
}

TEST(FleetNet, ACutNodeIsAloneUntilMended) {
    if (!is_root()) GTEST_SKIP() << "needs root for network namespaces";
    FleetNet net(3);
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_TRUE(pings(net, 2, 0));
    net.cut(2);
    ASSERT_TRUE(net.ok()) << net.error();
    EXPECT_FALSE(pings(net, 2, 0));
    EXPECT_FALSE(pings(net, 0, 2));
    EXPECT_TRUE(pings(net, 0, 1)) << "the others lost each other too";
    net.mend(2);
    ASSERT_TRUE(net.ok()) << net.error();
    EXPECT_TRUE(poll_until([&] { return pings(net, 2, 0); }, 10s));
    EXPECT_TRUE(pings(net, 0, 2));
}

// Clusters on a fleet of four: servers on nodes 0 to 2, clients on node 3.
class FleetNats : public ::testing::Test {
protected:
    static constexpr std::size_t kClientNode = 3;

    void SetUp() override {
        if (!is_root()) GTEST_SKIP() << "needs root for network namespaces";
        if (nats_server_binary().empty()) GTEST_SKIP() << "nats-server is not installed";
        ASSERT_TRUE(open_nats_library());
        net_ = std::make_unique<FleetNet>(4);
        ASSERT_TRUE(net_->ok()) << net_->error();
    }

    void start_cluster(NatsCluster::Options options) {
        cluster_ = std::make_unique<NatsCluster>(*net_, std::move(options));
        const auto t0 = Clock::now();
        ASSERT_TRUE(cluster_->start()) << cluster_->error();
        std::cout << fmt::format("[fleet] {} servers healthy with a meta leader after {} ms\n",
                                 cluster_->size(), ms_since(t0));
    }

    NatsClientOptions client_options() const {
        NatsClientOptions o;
        o.urls = cluster_->urls();
        o.ca_file = cluster_->ca_file();
        o.user = cluster_->user();
        o.password = cluster_->password();
        return o;
    }

    static long long ms_since(Clock::time_point t0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    }

    // Adds stream `name` on "t.>" with `replicas` file-backed replicas, retrying while the
    // cluster is still placing its first assets.
    static void add_stream(jsCtx* js, const char* name, int replicas) {
        const char* subjects[] = {"t.>"};
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        cfg.Name = name;
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 1;
        cfg.Storage = js_FileStorage;
        cfg.Replicas = replicas;
        natsStatus s = NATS_OK;
        jsErrCode err = static_cast<jsErrCode>(0);
        const bool added = poll_until(
            [&] {
                jsStreamInfo* si = nullptr;
                s = js_AddStream(&si, js, &cfg, nullptr, &err);
                if (si != nullptr) jsStreamInfo_Destroy(si);
                return s == NATS_OK;
            },
            30s);
        ASSERT_TRUE(added) << NatsClient::describe(s) << " jsErrCode " << err;
    }

    TempDir dir_;
    std::unique_ptr<FleetNet> net_;
    std::unique_ptr<NatsCluster> cluster_;
};

TEST_F(FleetNats, AReplicatedStreamKeepsEveryMessageWhenItsLeaderDies) {
    ASSERT_NO_FATAL_FAILURE(start_cluster({}));
    NatsClient client;
    ASSERT_EQ(client.connect(net_->netns_path(kClientNode), client_options()), NATS_OK)
        << NatsClient::describe(NATS_ERR) << cluster_->logs();
    ASSERT_NO_FATAL_FAILURE(add_stream(client.js(), "T", 3));

    // Every message carries an id: a publish retried after a lost ack is stored once.
    std::vector<std::string> statuses;  // what publishes met while the cluster recovered
    auto publish = [&](int n, std::chrono::milliseconds bound) {
        const std::string id = fmt::format("m{}", n);
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MsgId = id.c_str();
        po.MaxWait = 2000;
        natsStatus s = NATS_OK;
        jsErrCode err = static_cast<jsErrCode>(0);
        const bool ok = poll_until(
            [&] {
                jsPubAck* ack = nullptr;
                s = js_Publish(&ack, client.js(), fmt::format("t.{}", n % 7).c_str(), id.data(),
                               static_cast<int>(id.size()), &po, &err);
                if (ack != nullptr) jsPubAck_Destroy(ack);
                if (s != NATS_OK) {
                    const std::string seen = fmt::format("{} / jsErrCode {}", natsStatus_GetText(s),
                                                         static_cast<int>(err));
                    if (statuses.empty() || statuses.back() != seen) statuses.push_back(seen);
                }
                return s == NATS_OK;
            },
            bound);
        return ok ? std::string() : NatsClient::describe(s);
    };
    for (int n = 0; n < 100; ++n) ASSERT_EQ(publish(n, 10s), "") << n;

    jsStreamInfo* si = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&si, client.js(), "T", nullptr, nullptr), NATS_OK);
    ASSERT_NE(si->Cluster, nullptr);
    const std::string leader = si->Cluster->Leader != nullptr ? si->Cluster->Leader : "";
    EXPECT_EQ(si->State.Msgs, 100U);
    jsStreamInfo_Destroy(si);
    std::size_t victim = cluster_->size();
    for (std::size_t i = 0; i < cluster_->size(); ++i) {
        if (cluster_->name(i) == leader) victim = i;
    }
    ASSERT_LT(victim, cluster_->size()) << "no server is the stream's leader: " << leader;

    char connected[256] = "";
    (void)natsConnection_GetConnectedUrl(client.conn(), connected, sizeof connected);
    std::cout << fmt::format("[fleet] client on {}, killing the stream leader {} ({})\n", connected,
                             leader, cluster_->url(victim));
    cluster_->kill(victim);
    const auto killed = Clock::now();
    ASSERT_EQ(publish(100, 60s), "") << cluster_->logs();
    std::cout << fmt::format("[fleet] stream leader {} killed: next publish stored after {} ms\n",
                             leader, ms_since(killed));
    for (const auto& s : statuses) std::cout << "[fleet]   meanwhile: " << s << "\n";
    for (int n = 101; n < 200; ++n) ASSERT_EQ(publish(n, 30s), "") << n;

    // All 200 back, in order, through a durable pull consumer on the two survivors.
    natsSubscription* sub = nullptr;
    jsErrCode err = static_cast<jsErrCode>(0);
    natsStatus s = NATS_OK;
    ASSERT_TRUE(poll_until(
        [&] {
            s = js_PullSubscribe(&sub, client.js(), "t.>", "reader", nullptr, nullptr, &err);
            return s == NATS_OK;
        },
        30s))
        << NatsClient::describe(s) << " jsErrCode " << err;
    std::vector<std::string> got;
    std::vector<std::uint64_t> seqs;
    const auto deadline = Clock::now() + 60s;
    while (got.size() < 200 && Clock::now() < deadline) {
        natsMsgList list{};
        s = natsSubscription_Fetch(&list, sub, 64, 2000, &err);
        for (int k = 0; k < list.Count; ++k) {
            natsMsg* m = list.Msgs[k];
            got.emplace_back(natsMsg_GetData(m),
                             static_cast<std::size_t>(natsMsg_GetDataLength(m)));
            jsMsgMetaData* meta = nullptr;
            if (natsMsg_GetMetaData(&meta, m) == NATS_OK) {
                seqs.push_back(meta->Sequence.Stream);
                jsMsgMetaData_Destroy(meta);
            }
            EXPECT_EQ(natsMsg_Ack(m, nullptr), NATS_OK);
        }
        natsMsgList_Destroy(&list);
    }
    natsSubscription_Destroy(sub);
    ASSERT_EQ(got.size(), 200U) << NatsClient::describe(s);
    EXPECT_EQ(seqs.size(), got.size());
    for (std::size_t n = 0; n < got.size(); ++n) {
        EXPECT_EQ(got[n], fmt::format("m{}", n));
        if (n < seqs.size()) {
            EXPECT_EQ(seqs[n], n + 1);
        }
    }

    // Back on its old store, the killed server catches up with the stream.
    ASSERT_TRUE(cluster_->restart(victim)) << cluster_->error();
    EXPECT_TRUE(poll_until(
        [&] {
            const auto jsz =
                nlohmann::json::parse(cluster_->monitor(victim, "/jsz"), nullptr, false);
            return jsz.is_object() && jsz.value("messages", 0) == 200;
        },
        30s))
        << cluster_->monitor(victim, "/jsz");
}

TEST_F(FleetNats, ClientsNeedTheCaAndThePassword) {
    NatsCluster::Options options;
    options.tls = true;
    options.user = "fleet";
    options.password = "s3cret";
    ASSERT_NO_FATAL_FAILURE(start_cluster(options));

    struct Case {
        const char* what;
        bool ca;
        bool tls_urls;
        const char* user;
        const char* password;
        bool connects;
    };
    const Case cases[] = {
        {"CA and password", true, true, "fleet", "s3cret", true},
        {"no CA", false, true, "fleet", "s3cret", false},
        {"wrong password", true, true, "fleet", "guess", false},
        {"no user", true, true, "", "", false},
        // libnats starts TLS when the server asks for it, whatever the URL's scheme.
        {"nats:// URLs", true, false, "fleet", "s3cret", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NatsClientOptions o = client_options();
        if (!c.ca) o.ca_file.clear();
        if (!c.tls_urls) {
            for (auto& u : o.urls) u.replace(0, 3, "nats");
        }
        if (!c.ca) {
            o.secure = true;  // against the system's trust store
        }
        o.user = c.user;
        o.password = c.password;
        o.max_reconnect = 0;
        NatsClient client;
        const natsStatus s = client.connect(net_->netns_path(kClientNode), o);
        std::cout << fmt::format("[fleet] {}: {}\n", c.what,
                                 s == NATS_OK ? "connected" : NatsClient::describe(s));
        EXPECT_EQ(s == NATS_OK, c.connects) << NatsClient::describe(s);
        if (s == NATS_OK) {
            // The connection works for JetStream too, not just the handshake.
            ASSERT_NO_FATAL_FAILURE(add_stream(client.js(), "S", 3));
            jsPubAck* ack = nullptr;
            EXPECT_EQ(js_Publish(&ack, client.js(), "t.x", "x", 1, nullptr, nullptr), NATS_OK);
            if (ack != nullptr) {
                EXPECT_GE(ack->Sequence, 1U);
                jsPubAck_Destroy(ack);
            }
        }
    }

    // A client speaking plain text, with the right password, gets no further than the
    // greeting: the server waits for a TLS handshake.
    write_file(dir_ / "plain.py",
               "import socket, sys\n"
               "s = socket.create_connection((sys.argv[1], 4222), timeout=3)\n"
               "s.sendall(b'CONNECT "
               "{\"user\":\"fleet\",\"pass\":\"s3cret\",\"verbose\":true}\\r\\nPING\\r\\n')\n"
               "got = b''\n"
               "try:\n"
               "    while (part := s.recv(4096)):\n"
               "        got += part\n"
               "except OSError:\n"
               "    pass\n"
               "print(got.decode(errors='replace'))\n");
    for (std::size_t i = 0; i < cluster_->size(); ++i) {
        SCOPED_TRACE(cluster_->name(i));
        const std::string reply = command_output(
            net_->in(kClientNode, fmt::format("python3 {} {}", (dir_ / "plain.py").string(),
                                              net_->addr(cluster_->node(i)))));
        EXPECT_NE(reply.find("\"tls_required\":true"), std::string::npos) << reply;
        EXPECT_NE(reply.find("\"auth_required\":true"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("PONG"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("+OK"), std::string::npos) << reply;
    }
}

TEST_F(FleetNats, ACutNodeReachesNoServerUntilMended) {
    NatsCluster::Options options;
    options.servers = 3;
    ASSERT_NO_FATAL_FAILURE(start_cluster(options));
    NatsClientOptions o = client_options();
    o.timeout_ms = 1000;
    o.max_reconnect = 0;

    NatsClient before;
    ASSERT_EQ(before.connect(net_->netns_path(kClientNode), o), NATS_OK);

    net_->cut(kClientNode);
    ASSERT_TRUE(net_->ok()) << net_->error();
    NatsClient during;
    const natsStatus s = during.connect(net_->netns_path(kClientNode), o);
    std::cout << fmt::format("[fleet] connect while cut: {}\n", NatsClient::describe(s));
    EXPECT_NE(s, NATS_OK);
    EXPECT_NE(natsConnection_FlushTimeout(before.conn(), 500), NATS_OK)
        << "the open connection still reached a server";
    EXPECT_TRUE(cluster_->healthy()) << "the servers lost each other too";

    net_->mend(kClientNode);
    ASSERT_TRUE(net_->ok()) << net_->error();
    natsStatus last = NATS_OK;
    EXPECT_TRUE(poll_until(
        [&] {
            NatsClient attempt;
            last = attempt.connect(net_->netns_path(kClientNode), o);
            return last == NATS_OK;
        },
        15s))
        << NatsClient::describe(last);
    EXPECT_EQ(natsConnection_FlushTimeout(before.conn(), 2000), NATS_OK)
        << "the connection made before the cut did not come back";
}

}  // namespace
}  // namespace tarvo::test
