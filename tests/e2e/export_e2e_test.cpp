/*
 * Runs one end-to-end test of socket export. It starts a daemon capturing on the test bed's host
 * interface, with one Alert rule for UDP to port 40001 and export on a free loopback port. A line
 * client connects, and five datagrams are sent from the bed's namespace; each must arrive as one
 * JSON line with fixed keys in a fixed order. SIGINT then ends the daemon, and the test checks its
 * shutdown report and the end of the stream.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/daemon.h"
#include "support/http_client.h"
#include "support/line_client.h"
#include "support/poll.h"
#include "support/testbed.h"

namespace tarvo::test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(ExportE2E, AlertDecisionsStreamToAConnectedClient) {
    if (!is_root()) GTEST_SKIP() << "needs root for the test bed and capture";
    Testbed bed("tvexp");
    ASSERT_TRUE(bed.ok()) << bed.error();
    const std::uint16_t port = free_tcp_port();
    // A port of 0 means no free port was found.
    ASSERT_NE(port, 0);
    const std::string config =
        config_for(bed.host_if()) +
        fmt::format("export: {{enabled: true, socket_addr: \"127.0.0.1:{}\"}}\n", port);
    DaemonLayout layout(config,
                        "- {id: watch-udp, name: Watch UDP 40001, action: Alert,\n"
                        "   conditions: {protocols: [udp], dst_ports: [40001]}}\n");
    auto daemon = layout.start();
    ASSERT_TRUE(daemon->wait_for_output("Capture thread started", 20s)) << daemon->out();
    EXPECT_THAT(daemon->out(),
                HasSubstr(fmt::format("Socket export listening, addr: \"127.0.0.1:{}\"", port)));

    LineClient client(port);
    ASSERT_TRUE(client.connected());
    // The daemon's own log of the client, not only the local connect, is awaited before any
    // datagram is sent.
    ASSERT_TRUE(daemon->wait_for_output("Socket export client connected", 10s)) << daemon->out();

    // The fixed source port 41001 lets every exported line be checked for an exact src_port.
    const std::string send5 =
        "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.bind(('" +
        bed.ns4() +
        "', 41001))\n"
        "for i in range(5):\n    s.sendto(b'x', ('" +
        bed.host4() + "', 40001))\n";
    ASSERT_EQ(bed.python(send5), 0);
    const std::vector<std::string> keys = {"timestamp", "kind",     "src_ip",   "dst_ip",
                                           "src_port",  "dst_port", "protocol", "process",
                                           "detail",    "severity"};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const std::string line = client.line(10s);
        ASSERT_FALSE(line.empty()) << daemon->out();
        // ordered_json keeps the keys in the order they came on the line, so `order` checks the
        // order on the wire; a line that is not JSON parses to a discarded value instead of
        // throwing.
        const auto j = nlohmann::ordered_json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        std::vector<std::string> order;
        for (const auto& item : j.items()) order.push_back(item.key());
        EXPECT_EQ(order, keys) << line;
        EXPECT_EQ(j["kind"], "alert");
        EXPECT_EQ(j["severity"], "MEDIUM");
        EXPECT_EQ(j["src_ip"], bed.ns4());
        EXPECT_EQ(j["dst_ip"], bed.host4());
        EXPECT_EQ(j["src_port"], 41001);
        EXPECT_EQ(j["dst_port"], 40001);
        EXPECT_EQ(j["protocol"], "UDP");
        EXPECT_EQ(j["process"], "unknown");
        EXPECT_EQ(j["detail"], "proc=unknown");
        EXPECT_EQ(line.back(), '\n');
        // A date and time, then optional fractional seconds of 3, 6 or 9 digits, then the UTC
        // offset +00:00.
        EXPECT_THAT(j["timestamp"].get<std::string>(),
                    ::testing::MatchesRegex(
                        R"(20[0-9-]{8}T[0-9:]{8}(\.[0-9]{3}|\.[0-9]{6}|\.[0-9]{9})?\+00:00)"));
    }

    daemon->send(SIGINT);
    ASSERT_EQ(daemon->wait_exit(20s), std::optional<int>(0));
    // The report counts the client still connected at shutdown; then the stream ends.
    EXPECT_THAT(daemon->out(), HasSubstr(fmt::format("|  Active Socket Clients   : {:>12}", 1)));
    EXPECT_THAT(daemon->out(), HasSubstr(fmt::format("|  Webhook Export Drops    : {:>12}", 0)));
    // Once the daemon has exited, a read gives no line and the client sees end of file.
    EXPECT_TRUE(client.line(5s).empty());
    EXPECT_TRUE(client.eof());
}

}  // namespace
}  // namespace tarvo::test
