/*
 * Starts the daemon with its metrics endpoint on a free loopback port, scrapes /metrics over HTTP
 * and checks the figures. The first test checks them against UDP traffic from a test bed, a rules
 * reload and the report printed at shutdown. Scrape feeds each exposition body to the Python
 * Prometheus parser and returns a map keyed by sample name plus sorted labels, such as
 * tarvo_rule_reloads_total{result="ok"}. The second test holds hundreds of half-sent requests open
 * and requires scrapes to succeed meanwhile.
 */
#include <signal.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "e2e/daemon.h"
#include "support/http_client.h"
#include "support/poll.h"
#include "support/tcp_flood.h"
#include "support/testbed.h"

namespace tarvo::test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Reads the exposition text with the Prometheus client library's own parser, which refuses
// what the format does not allow, and prints every sample as JSON.
constexpr const char* kParser = R"(import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = {}
for family in text_string_to_metric_families(sys.stdin.read()):
    for s in family.samples:
        labels = ",".join('%s="%s"' % kv for kv in sorted(s.labels.items()))
        out[s.name + ("{" + labels + "}" if labels else "")] = s.value
print(json.dumps(out))
)";

// One scrape per call; it returns an empty map on any failure, so a poll_until predicate that
// calls it simply retries.
class Scrape {
public:
    // Keeps the layout by reference: a Scrape must not outlive its DaemonLayout.
    Scrape(const DaemonLayout& layout, std::uint16_t port) : layout_(layout), port_(port) {}

    // Every sample of one scrape; empty when the scrape or the parser failed.
    std::map<std::string, double> operator()() {
        const HttpReply r = http_exchange("127.0.0.1", port_, http_request_text("GET", "/metrics"));
        // A refused or failed exchange gives empty without a test failure, since polling callers
        // expect misses.
        if (r.status != 200) return {};
        // The body and script go to fixed files under the layout root, so each call overwrites the
        // previous scrape's.
        write_file(layout_.root() / "scrape.txt", r.body);
        write_file(layout_.root() / "parse.py", kParser);
        Process parser(plain_child({"/bin/sh", "-c",
                                    fmt::format("/usr/bin/python3 {} < {}", (layout_.root() / "parse.py").string(),
                                                (layout_.root() / "scrape.txt").string())},
                                   layout_.root() / "parser"));
        // wait_exit gives an optional, and a timeout (nullopt) also compares unequal to 0, so it
        // counts as a refusal.
        if (parser.wait_exit(30s) != 0) {
            ADD_FAILURE() << "the exposition parser refused the scrape:\n" << parser.err() << r.body;
            return {};
        }
        std::map<std::string, double> samples;
        // With no callback and exceptions off, bad output yields a discarded value rather than a
        // throw, caught by the object check below.
        const auto parsed = nlohmann::json::parse(parser.out(), nullptr, false);
        if (!parsed.is_object()) {
            ADD_FAILURE() << "unexpected parser output: " << parser.out();
            return {};
        }
        for (const auto& [key, value] : parsed.items()) {
            if (!value.is_number()) ADD_FAILURE() << key << " is " << value.dump();
            // A non-numeric value is stored as -1 so the key stays present and at() lookups do not
            // throw.
            samples[key] = value.is_number() ? value.get<double>() : -1;
        }
        return samples;
    }

private:
    const DaemonLayout& layout_;
    std::uint16_t port_;
};

// First "label : digits" match in the report, e.g. "Security Alerts Raised  :  5" gives 5;
// UINT64_MAX when absent, so equality checks fail instead of passing on 0.
std::uint64_t report_figure(const std::string& out, const std::string& label) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(label + R"(\s*:\s*(\d+))"))) return UINT64_MAX;
    return std::stoull(m[1].str());
}

TEST(MetricsE2E, FiguresFollowRealTrafficAndMatchTheFinalReport) {
    if (!is_root()) GTEST_SKIP() << "needs root for the test bed and capture";
    Testbed bed("tvmet");
    ASSERT_TRUE(bed.ok()) << bed.error();
    const std::uint16_t port = free_tcp_port();
    ASSERT_NE(port, 0);
    std::string config = config_for(bed.host_if());
    const std::string off = "metrics: {enabled: false}\n";
    // Depends on config_for's text holding the disabled metrics line exactly as written.
    config.replace(config.find(off), off.size(),
                   fmt::format("metrics: {{enabled: true, listen: \"127.0.0.1:{}\"}}\n", port));
    const std::string rule =
        "- {id: watch-udp, name: Watch UDP 40002, action: Alert,\n"
        "   conditions: {protocols: [udp], dst_ports: [40002]}}\n";
    DaemonLayout layout(config, rule);
    auto daemon = layout.start();
    ASSERT_TRUE(daemon->wait_for_output(fmt::format("Metrics listening, addr: \"127.0.0.1:{}\"", port), 30s))
        << daemon->out();
    Scrape scrape(layout, port);

    // Before any traffic: no alerts, the one rule loaded, and a start time given in seconds since
    // the epoch.
    const auto first = scrape();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.at("tarvo_alerts_total"), 0);
    EXPECT_EQ(first.at("tarvo_rules_loaded"), 1);
    EXPECT_GT(first.at("tarvo_start_time_seconds"), 1.7e9);

    // Five datagrams to port 40002 each match watch-udp, so exactly five alerts are expected.
    ASSERT_EQ(bed.python("import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                         "for i in range(5):\n    s.sendto(b'x', ('" + bed.host4() + "', 40002))\n"),
              0);
    std::map<std::string, double> seen;
    EXPECT_TRUE(poll_until([&] {
        seen = scrape();
        // The capture thread reads the kernel's counts about once a second.
        return !seen.empty() && seen.at("tarvo_alerts_total") == 5 &&
               seen.at("tarvo_tracked_sources") >= 1 && seen.at("tarvo_capture_received_total") >= 5;
    }, 20s)) << "alerts " << (seen.empty() ? -1 : seen.at("tarvo_alerts_total"));
    EXPECT_GE(seen.at("tarvo_packets_total"), 5);
    EXPECT_EQ(seen.at("tarvo_capture_kernel_drops_total"), 0);

    // A reload of the rules file shows in its counter and in the rules in force.
    write_file(layout.configs() / "rules.yaml",
               rule + "- {id: watch-tcp, name: Watch TCP 40003, action: Alert,\n"
                      "   conditions: {protocols: [tcp], dst_ports: [40003]}}\n");
    EXPECT_TRUE(poll_until([&] {
        seen = scrape();
        return !seen.empty() && seen.at("tarvo_rule_reloads_total{result=\"ok\"}") == 1 &&
               seen.at("tarvo_rules_loaded") == 2;
    }, 20s));

    daemon->send(SIGINT);
    ASSERT_EQ(daemon->wait_exit(30s), 0) << daemon->out();
    const std::string out = daemon->out();
    // The last scrape came before shutdown and the counters only grow, hence equality for alerts
    // and blocks but >= for packets.
    EXPECT_EQ(report_figure(out, "Security Alerts Raised"), 5U);
    EXPECT_EQ(report_figure(out, "Threats Blocked"), static_cast<std::uint64_t>(seen.at("tarvo_blocks_total")));
    EXPECT_GE(report_figure(out, "Total Packets Processed"),
              static_cast<std::uint64_t>(seen.at("tarvo_packets_total")));
}

// Regression: one client trickling request headers on many connections held every slot of
// the endpoint until its read limit, and scrapes were refused.
TEST(MetricsE2E, TrickledHeadersCannotCrowdOutAScrape) {
    if (!is_root()) GTEST_SKIP() << "needs root for capture";
    const std::uint16_t port = free_tcp_port();
    ASSERT_NE(port, 0);
    std::string config = kLoopbackConfig;
    const std::string off = "metrics: {enabled: false}\n";
    config.replace(config.find(off), off.size(),
                   fmt::format("metrics: {{enabled: true, listen: \"127.0.0.1:{}\"}}\n", port));
    DaemonLayout layout(config);
    auto daemon = layout.start();
    ASSERT_TRUE(daemon->wait_for_output(fmt::format("Metrics listening, addr: \"127.0.0.1:{}\"", port), 30s))
        << daemon->out();
    const TcpFlood flood("127.0.0.2", port, 300, "GET /metrics HTTP/1.1\r\nHost: x\r\n");
    ASSERT_GT(flood.established(), 256U) << "the flood did not reach the old connection cap";
    int served = 0;
    // Three scrapes must each get a 200 within a 1s exchange timeout, all inside 3s; served counts
    // only successes.
    EXPECT_TRUE(poll_until(
        [&] {
            const auto r = http_exchange("127.0.0.1", port, http_request_text("GET", "/metrics"), 1s);
            return r.status == 200 && ++served == 3;
        },
        3s))
        << "scrapes were refused while the flood held its connections";
    daemon->send(SIGINT);
    EXPECT_EQ(daemon->wait_exit(15s), std::optional<int>(0));
}

}  // namespace
}  // namespace tarvo::test
