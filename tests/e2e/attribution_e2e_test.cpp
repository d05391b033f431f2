#include <signal.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/daemon.h"
#include "support/poll.h"
#include "support/testbed.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;

constexpr int kTcpPort = 45011;
constexpr int kUdpPort = 45012;

// A Python client on the host that names itself `name` (its /proc stat name) and sends a
// byte every 50 ms for 30 s: over TCP through one connection, or over UDP from a socket
// that never calls bind (the kernel lists it on the wildcard address).
std::string client(const std::string& name, bool tcp, const std::string& peer, int port) {
    return fmt::format(
        "import ctypes, socket, time\n"
        "ctypes.CDLL(None).prctl(15, b'{}', 0, 0, 0)\n"
        "s = socket.socket(socket.AF_INET, socket.{})\n"
        "{}"
        "for _ in range(600):\n"
        "    {}\n"
        "    time.sleep(0.05)\n",
        name, tcp ? "SOCK_STREAM" : "SOCK_DGRAM",
        tcp ? fmt::format("s.connect(('{}', {}))\n", peer, port) : "",
        tcp ? "s.send(b'x')" : fmt::format("s.sendto(b'x', ('{}', {}))", peer, port));
}

// A local program's packets carry its name and PID in the decision lines: a TCP client
// through its connected socket, and a UDP client that never bound, through the wildcard.
TEST(AttributionE2E, DecisionsNameTheLocalProgram) {
    if (!is_root()) GTEST_SKIP() << "needs root for the test bed and capture";
    Testbed bed("tvatt");
    ASSERT_TRUE(bed.ok()) << bed.error();
    const std::string rules = fmt::format(
        "- {{id: t, name: TCP out, action: Block, conditions: {{protocols: [tcp], dst_ports: [{}]}}}}\n"
        "- {{id: u, name: UDP out, action: Alert, conditions: {{protocols: [udp], dst_ports: [{}]}}}}\n",
        kTcpPort, kUdpPort);
    DaemonLayout layout(config_for(bed.host_if()), rules);
    const auto alerts_log = layout.log_dir() / "alerts.log";
    auto daemon = layout.start();
    ASSERT_TRUE(daemon->wait_for_output("Signal handlers installed", 20s)) << daemon->out();

    TempDir out;
    Process server(plain_child({"/usr/bin/ip", "netns", "exec", bed.name(), "python3", "-c",
                     fmt::format("import socket\n"
                                 "l = socket.create_server(('{}', {}))\n"
                                 "c, _ = l.accept()\n"
                                 "while c.recv(4096): pass\n",
                                 bed.ns4(), kTcpPort)},
                       out / "server"));
    // The listener is up once the namespace lists it.
    ASSERT_TRUE(poll_until([&] {
        return bed.exec(fmt::format("ss -Hltn sport = :{} | grep -q LISTEN", kTcpPort)) == 0;
    }, 10s)) << server.err();
    Process tcp_client(plain_child({"/usr/bin/python3", "-c", client("tarvo-tcpcli", true, bed.ns4(), kTcpPort)}, out / "tcp"));
    Process udp_client(plain_child({"/usr/bin/python3", "-c", client("tarvo-udpcli", false, bed.ns4(), kUdpPort)}, out / "udp"));
    const std::string tcp_line = fmt::format("dst={}:{} proto=TCP rule=proc=tarvo-tcpcli({})\n",
                                             bed.ns4(), kTcpPort, tcp_client.pid());
    const std::string udp_line = fmt::format("dst={}:{} proto=UDP rule=proc=tarvo-udpcli({})\n",
                                             bed.ns4(), kUdpPort, udp_client.pid());
    EXPECT_TRUE(poll_until([&] {
        const std::string text = read_file(alerts_log);
        return text.find("] BLOCK src=" + bed.host4()) != std::string::npos &&
               text.find(tcp_line) != std::string::npos && text.find(udp_line) != std::string::npos;
    }, 20s)) << read_file(alerts_log) << "\nwanted:\n" << tcp_line << udp_line << tcp_client.err()
             << udp_client.err() << server.err();
    const std::string text = read_file(alerts_log);
    EXPECT_NE(text.find("] ALERT src=" + bed.host4()), std::string::npos);

    daemon->send(SIGINT);
    EXPECT_EQ(daemon->wait_exit(20s), std::optional<int>(0)) << daemon->out();
}

}  // namespace
}  // namespace tarvo::test
