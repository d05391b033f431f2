/*
 * Runs the daemon against a test bed with one Alert rule for UDP port 40000 and one Block rule on
 * destination addresses. It sends ten datagrams, then rewrites the rules file so the same traffic
 * is blocked, waits for the hot reload and sends ten more. The alerts log and final report must
 * show exactly ten of each, alerts first.
 */
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/filter.h"
#include "e2e/daemon.h"
#include "support/poll.h"
#include "support/testbed.h"

namespace tarvo::test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(PolicyE2E, RuleDecisionsFollowTheRulesFileWhileRunning) {
    if (!is_root()) GTEST_SKIP() << "needs root for the test bed and capture";
    Testbed bed("tvpol");
    ASSERT_TRUE(bed.ok()) << bed.error();
    const std::string alert_rules =
        "- {id: watch-udp, name: Watch UDP 40000, action: Alert,\n"
        "   conditions: {protocols: [udp], dst_ports: [40000]}}\n"
        "- {id: pre, name: Pre-blocked, action: Block, conditions: {dst_ips: [203.0.113.5, 192.0.2.0/24, 0.0.0.0]}}\n";
    DaemonLayout layout(config_for(bed.host_if()), alert_rules);
    const auto alerts_log = layout.log_dir() / "alerts.log";
    const std::string flow = "src=" + bed.ns4() + ":";
    // Counts log lines of the given action whose source is the bed's namespace address.
    const auto logged = [&](const std::string& action) {
        return count_of(read_file(alerts_log), "] " + action + " " + flow);
    };
    auto daemon = layout.start();
    ASSERT_TRUE(daemon->wait_for_output("Signal handlers installed", 20s)) << daemon->out();
    EXPECT_THAT(daemon->out(), HasSubstr("Policy hot-reload active"));
    // The bed's host end is Ethernet: the built filter takes tagged frames too.
    EXPECT_THAT(daemon->out(), HasSubstr("Using auto-built BPF filter, filter: \"" +
                                         capture::build_auto_filter({"203.0.113.5"}) + "\""));

    const std::string send10 = "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                               "for i in range(10):\n    s.sendto(b'x', ('" + bed.host4() + "', 40000))\n";
    ASSERT_EQ(bed.python(send10), 0);
    // Asserted before the rewrite so every ALERT line is written before any BLOCK line.
    ASSERT_TRUE(poll_until([&] { return logged("ALERT") >= 10; }, 10s)) << read_file(alerts_log);

    // Rewrite the rules: the same traffic is now blocked.
    write_file(layout.configs() / "rules.yaml",
               "- {id: stop-udp, name: Stop UDP 40000, action: Block, conditions: {dst_ports: [40000]}}\n");
    // Sending before the reload message could still match the old Alert rule and spoil the exact
    // counts.
    ASSERT_TRUE(daemon->wait_for_output("Policy rules reloaded successfully", 5s)) << daemon->out();
    ASSERT_EQ(bed.python(send10), 0);
    EXPECT_TRUE(poll_until([&] { return logged("BLOCK") >= 10; }, 10s)) << read_file(alerts_log);
    daemon->send(SIGINT);
    ASSERT_EQ(daemon->wait_exit(20s), std::optional<int>(0));

    const std::string alerts = read_file(alerts_log);
    // Exactly ten each: no datagram may be logged twice or under both rules.
    EXPECT_EQ(count_of(alerts, "] ALERT " + flow), 10U) << alerts;
    EXPECT_EQ(count_of(alerts, "] BLOCK " + flow), 10U) << alerts;
    EXPECT_THAT(alerts, HasSubstr("dst=" + bed.host4() + ":40000 proto=UDP rule=proc=unknown\n"));
    EXPECT_LT(alerts.find("] ALERT " + flow), alerts.find("] BLOCK " + flow));
    // The report pads figures to a fixed width, so the match includes the spacing.
    EXPECT_THAT(daemon->out(), HasSubstr("|  Threats Blocked         :           10 "));
    EXPECT_THAT(daemon->out(), HasSubstr("|  Security Alerts Raised  :           10 "));
}

}  // namespace
}  // namespace tarvo::test
