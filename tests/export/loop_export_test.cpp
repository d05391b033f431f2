/*
 * Drives PacketLoop with UDP packets against a three-rule policy and checks what it puts on the
 * export queue. An Alert or Block decision or a detected threat yields one event, allowed traffic
 * yields none, and nothing is queued while the queue's wanted flag is off. The decision counters
 * still move when no event is queued. Each test builds its loop through the fixture's make, which
 * hands the loop the fixture's own counters, policy engine and queue, so the test can read them
 * after processing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "export/dispatcher.h"
#include "packet_loop.h"
#include "policy/rules_file.h"
#include "support/packets.h"

namespace tarvo {
namespace {

using test::udp_packet;

// Pops until try_pop reports the queue empty, reusing one event object, so events come back in the
// order the loop queued them.
std::vector<exports::ExportEvent> drain(exports::ExportQueue& q) {
    std::vector<exports::ExportEvent> out;
    exports::ExportEvent e;
    while (q.try_pop(e)) out.push_back(e);
    return out;
}

class LoopExport : public ::testing::Test {
protected:
    PacketLoop make() {
        // Rule a alerts on destination port 23, b blocks on 24 and c allows 25; port 80 matches
        // none of them.
        policy_->replace_rules(policy::parse_rules(
            "- {id: a, name: a, action: Alert, conditions: {dst_ports: [23]}}\n"
            "- {id: b, name: b, action: Block, conditions: {dst_ports: [24]}}\n"
            "- {id: c, name: c, action: Allow, conditions: {dst_ports: [25]}}\n"));
        LoopOutputs out{counters_, nullptr, nullptr, policy_, nullptr, nullptr};
        // The loop must write to the same shared queue the test later drains.
        out.exports = queue_;
        return PacketLoop(std::move(out), detector::DetectionGate({*IpAddr::parse("10.0.0.1")}, {}),
                          LoopSettings{}, std::chrono::steady_clock::now());
    }

    GlobalCountersPtr counters_ = std::make_shared<GlobalCounters>();
    policy::PolicyEnginePtr policy_ = std::make_shared<policy::PolicyEngine>();
    exports::ExportQueuePtr queue_ =
        std::make_shared<exports::ExportQueue>(exports::kQueueCapacity);
};

TEST_F(LoopExport, OneEventPerDecisionNoneForAllowedPackets) {
    PacketLoop loop = make();
    // Marks the queue as wanted, which the loop needs before it builds any event, as the next test
    // shows.
    queue_->set_wanted(true);
    const auto now = std::chrono::steady_clock::now();
    // Ports 80 and 25 must yield no event, so only 23 and 24 show up, in the order they were
    // processed.
    for (const int port : {80, 25, 23, 24})
        loop.process(udp_packet("10.0.0.1", 40000, "10.0.0.2", static_cast<std::uint16_t>(port)),
                     now);
    const auto events = drain(*queue_);
    ASSERT_EQ(events.size(), 2U);
    const struct {
        exports::ExportKind kind;
        exports::ExportSeverity severity;
        std::uint16_t dst_port;
    } expected[] = {
        {exports::ExportKind::Alert, exports::ExportSeverity::Medium, 23},
        {exports::ExportKind::Block, exports::ExportSeverity::High, 24},
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& e = events[i];
        EXPECT_EQ(e.kind, expected[i].kind);
        EXPECT_EQ(e.severity, expected[i].severity);
        EXPECT_EQ(e.src_ip.view(), "10.0.0.1");
        EXPECT_EQ(e.dst_ip.view(), "10.0.0.2");
        EXPECT_EQ(e.src_port, 40000);
        EXPECT_EQ(e.dst_port, expected[i].dst_port);
        EXPECT_EQ(e.protocol.view(), "UDP");
        EXPECT_EQ(e.process.view(), "unknown");
        EXPECT_EQ(e.detail.view(), "proc=unknown");
        EXPECT_EQ(e.at, now);  // the loop's one clock read; the dispatcher maps it
    }
}

// Nobody connected: decisions build no event at all.
TEST_F(LoopExport, NothingQueuedWhileNoClientWantsEvents) {
    PacketLoop loop = make();
    const auto now = std::chrono::steady_clock::now();
    for (const int port : {23, 24})
        loop.process(udp_packet("10.0.0.1", 40000, "10.0.0.2", static_cast<std::uint16_t>(port)),
                     now);
    EXPECT_TRUE(drain(*queue_).empty());
    // Both decisions still count, so only the export is skipped, not the decision itself.
    EXPECT_EQ(counters_->alert_count.load() + counters_->block_count.load(), 2U);
}

// A threat's event names "local" as its destination but keeps the packet's protocol and
// ports, unlike its security-log line.
TEST_F(LoopExport, ThreatKeepsThePacketsProtocolAndPorts) {
    PacketLoop loop = make();
    queue_->set_wanted(true);
    auto now = std::chrono::steady_clock::now();
    std::uint16_t last_port = 0;
    // Sends one packet per millisecond from one source to ports 1003, 1006 and so on, stopping
    // once alert_count leaves zero or after 20 packets. last_port keeps the port of the packet
    // that triggered the alert.
    for (std::uint16_t port = 1; port <= 20 && counters_->alert_count.load() == 0; ++port) {
        now += std::chrono::milliseconds(1);
        last_port = static_cast<std::uint16_t>(1000 + port * 3);
        loop.process(udp_packet("203.0.113.50", 5353, "198.51.100.9", last_port), now);
    }
    const auto events = drain(*queue_);
    // None of these ports matches a rule, so the threat is the only source of events: exactly one,
    // although several packets were needed to raise it.
    ASSERT_EQ(events.size(), 1U);
    const auto& e = events[0];
    EXPECT_EQ(e.kind, exports::ExportKind::Threat);
    EXPECT_EQ(e.severity, exports::ExportSeverity::Medium);
    EXPECT_EQ(e.src_ip.view(), "203.0.113.50");
    EXPECT_EQ(e.dst_ip.view(), "local");
    EXPECT_EQ(e.protocol.view(), "UDP");
    EXPECT_EQ(e.src_port, 5353);
    EXPECT_EQ(e.dst_port, last_port);
    EXPECT_EQ(e.process.view(), "unknown");
    EXPECT_EQ(e.detail.view(), "UDP_SCAN:UDP scan — nmap -sU");
}

}  // namespace
}  // namespace tarvo
