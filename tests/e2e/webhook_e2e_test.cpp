#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon.h"
#include "support/http_client.h"
#include "support/poll.h"
#include "support/testbed.h"
#include "support/webhook_collector.h"

namespace tarvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kRules =
    "- {id: watch-udp, name: Watch UDP 40001, action: Alert,\n"
    "   conditions: {protocols: [udp], dst_ports: [40001]}}\n";

std::size_t line_count(const std::string& text) {
    std::size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
    return n;
}

// The events the collector accepted, each batch once per Idempotency-Key.
std::vector<nlohmann::ordered_json> accepted(const std::vector<CollectorRequest>& requests) {
    std::set<std::string> keys;
    std::vector<nlohmann::ordered_json> out;
    for (const auto& r : requests) {
        if (r.status != 200 || !r.events.is_array() || !keys.insert(r.key).second) continue;
        for (const auto& e : r.events) out.push_back(e);
    }
    return out;
}

// A real scan and rule alerts while the HTTPS collector is up, then away for 30 s (the
// daemon keeps deciding meanwhile), then back: the collector ends with one event per line
// of alerts.log, in order, and the report counts no drop. The daemon trusts the test CA
// only through SSL_CERT_FILE.
TEST(WebhookE2E, EventsReachTheCollectorAcrossAnOutage) {
    if (!is_root()) GTEST_SKIP() << "needs root for the test bed and capture";
    if (std::system("command -v nmap >/dev/null") != 0) GTEST_SKIP() << "nmap is not installed";
    TestPki pki;
    ASSERT_TRUE(pki.ok()) << "openssl could not make the test CAs";
    Collector collector(pki);
    ASSERT_TRUE(collector.start());
    Testbed bed("tvwh");
    ASSERT_TRUE(bed.ok()) << bed.error();
    const std::uint16_t metrics_port = free_tcp_port();
    ASSERT_NE(metrics_port, 0);
    std::string config =
        config_for(bed.host_if()) +
        fmt::format(
            "export: {{enabled: true, webhook_url: \"{}\", batch_size: 20, "
            "flush_interval_secs: 1, webhook_timeout_secs: 2, webhook_retry_count: 1}}\n",
            collector.url());
    const std::string metrics_off = "metrics: {enabled: false}\n";
    config.replace(config.find(metrics_off), metrics_off.size(),
                   fmt::format("metrics: {{enabled: true, listen: \"127.0.0.1:{}\"}}\n", metrics_port));
    DaemonLayout layout(config, kRules);
    const auto alerts_log = layout.log_dir() / "alerts.log";
    auto daemon = layout.start({"SSL_CERT_FILE=" + pki.ca("trusted")});
    ASSERT_TRUE(daemon->wait_for_output("Signal handlers installed", 20s)) << daemon->out();
    EXPECT_THAT(daemon->out(), HasSubstr("Webhook export enabled"));
    EXPECT_THAT(daemon->out(), ::testing::Not(HasSubstr("webhook support")));

    const auto send = [&](int n) {
        const std::string program = fmt::format(
            "import socket, time\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "for i in range({}):\n"
            "    s.sendto(b'x', ('{}', 40001))\n"
            "    time.sleep(0.01)\n",
            n, bed.host4());
        return bed.python(program);
    };
    const auto scan = [&](const char* kind) {
        return std::system((bed.tool() + " scan " + kind + " >/dev/null 2>&1").c_str());
    };

    ASSERT_EQ(scan("syn"), 0);
    ASSERT_EQ(send(20), 0);
    ASSERT_TRUE(poll_until([&] { return !accepted(collector.requests()).empty(); }, 20s))
        << daemon->out();

    collector.stop();
    const auto down = std::chrono::steady_clock::now();
    ASSERT_EQ(send(50), 0);
    ASSERT_EQ(scan("fin"), 0);
    ASSERT_TRUE(daemon->wait_for_output(
        "Webhook delivery failed — events spooled until the collector answers", 20s))
        << daemon->out();
    std::this_thread::sleep_until(down + 30s);  // the outage itself, not a wait for a state
    ASSERT_TRUE(collector.start());
    ASSERT_EQ(send(10), 0);

    // Every decision has its line in alerts.log and its event at the collector.
    ASSERT_TRUE(poll_until(
        [&] {
            const std::size_t lines = line_count(read_file(alerts_log));
            return lines > 80 && accepted(collector.requests()).size() == lines;
        },
        90s))
        << accepted(collector.requests()).size() << " events for "
        << line_count(read_file(alerts_log)) << " lines\n"
        << daemon->out();
    // The metrics tell the same story: every event delivered, those of the outage by way of
    // the spool, none dropped.
    const std::string delivered = fmt::format("\ntarvo_webhook_events_total{{result=\"delivered\"}} {}\n",
                                              line_count(read_file(alerts_log)));
    std::string metrics;
    EXPECT_TRUE(poll_until(
        [&] {
            metrics = http_exchange("127.0.0.1", metrics_port, http_request_text("GET", "/metrics")).body;
            return metrics.find(delivered) != std::string::npos;
        },
        10s))
        << metrics;
    EXPECT_THAT(metrics, HasSubstr("\ntarvo_webhook_events_total{result=\"dropped\"} 0\n"));
    EXPECT_THAT(metrics, Not(HasSubstr("\ntarvo_webhook_events_total{result=\"spooled\"} 0\n")));
    daemon->send(SIGINT);
    ASSERT_EQ(daemon->wait_exit(20s), std::optional<int>(0));
    EXPECT_THAT(daemon->out(), HasSubstr(fmt::format("|  Webhook Export Drops    : {:>12}", 0)));

    const auto events = accepted(collector.requests());
    EXPECT_EQ(events.size(), line_count(read_file(alerts_log)));
    std::size_t rule_alerts = 0;
    std::string previous;
    for (const auto& e : events) {
        // RFC 3339 UTC texts of one length order as their times do; a shorter fraction
        // only appears for round values, so compare the first 19 characters.
        const std::string t = e["timestamp"].get<std::string>().substr(0, 19);
        EXPECT_LE(previous, t) << e.dump();
        previous = t;
        if (e["kind"] == "alert" && e["dst_port"] == 40001) ++rule_alerts;
    }
    EXPECT_EQ(rule_alerts, 80U);
}

}  // namespace
}  // namespace tarvo::test
