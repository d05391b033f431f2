#include "packet_loop.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "blocker/process.h"
#include "logger/logger.h"
#include "policy/rules_file.h"
#include "support/fake_proc.h"
#include "support/log_capture.h"
#include "support/packets.h"
#include "support/temp_dir.h"

namespace tarvo {
namespace {

using ::testing::HasSubstr;

using test::tcp_ack_packet;
using test::udp_packet;

// The BLOCK lines and ring entries must read as inet_ntop writes addresses.
TEST(AddressText, MatchesInetNtop) {
    const char* const special[] = {
        "::", "::1", "1::", "::ffff:192.0.2.1", "::192.0.2.1", "::ffff:0:192.0.2.1", "::1:0:0:0",
        "2001:db8::1", "2001:db8:0:0:1::1", "2001:0:0:1::", "fe80::1:2:3:4", "1:0:1:0:1:0:1:0",
        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "0.0.0.0", "255.255.255.255", "10.0.0.1", "192.0.2.99",
    };
    const auto check = [](const IpAddr& a) {
        char expected[INET6_ADDRSTRLEN];
        ASSERT_NE(::inet_ntop(a.is_v4() ? AF_INET : AF_INET6, a.bytes().data(), expected, sizeof expected), nullptr);
        char text[64];
        EXPECT_EQ(std::string_view(text, a.format_to(text)), expected);
    };
    for (const char* s : special) {
        SCOPED_TRACE(s);
        check(*IpAddr::parse(s));
    }
    // Random words, most of them zero, so that runs of every length and place occur.
    std::mt19937 rng(7);
    for (int n = 0; n < 20'000; ++n) {
        std::uint8_t bytes[16];
        for (int w = 0; w < 8; ++w) {
            const unsigned word = rng() % 3 == 0 ? static_cast<unsigned>(rng() % 0x10000 >> (rng() % 16)) : 0;
            bytes[2 * w] = static_cast<std::uint8_t>(word >> 8U);
            bytes[2 * w + 1] = static_cast<std::uint8_t>(word);
        }
        if (n % 7 == 0) bytes[10] = bytes[11] = 0xff;
        check(IpAddr::v6_bytes(bytes));
        check(IpAddr::v4_bytes(bytes));
    }
}

class Loop : public ::testing::Test {
protected:
    PacketLoop make(const std::string& rules, LoopSettings settings = {}) {
        policy_->replace_rules(policy::parse_rules(rules));
        return PacketLoop(LoopOutputs{counters_, *alerts_, nullptr, policy_, nullptr, nullptr},
                          detector::DetectionGate({*IpAddr::parse("10.0.0.1")}, {}), settings,
                          std::chrono::steady_clock::now());
    }
    // The writer flushes after every batch; give it a moment to get there.
    std::string alerts_log(std::size_t lines) {
        for (int i = 0; i < 100; ++i) {
            const std::string text = test::read_file(dir_ / "alerts.log");
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return test::read_file(dir_ / "alerts.log");
    }

    test::TempDir dir_;
    GlobalCountersPtr counters_ = std::make_shared<GlobalCounters>();
    std::optional<logger::AlertLoggerPtr> alerts_ = logger::AlertLogger::init(dir_.path(), 4096, 100).value();
    policy::PolicyEnginePtr policy_ = std::make_shared<policy::PolicyEngine>();
};

// The cache must hand back each address's own text, also when the two of a packet share a
// slot or a slot changes hands between packets.
TEST(AddressTextCache, GivesEachAddressItsOwnText) {
    const auto slot = [](const IpAddr& a) {
        return std::hash<IpAddr>{}(a) & (AddressTextCache::kEntries - 1);
    };
    const IpAddr base = *IpAddr::parse("192.0.2.1");
    // Another address of the same slot.
    IpAddr same_slot = base;
    for (std::uint32_t v = 1; v < 1'000'000; ++v) {
        same_slot = IpAddr::v4(0xC6336400U + v);
        if (slot(same_slot) == slot(base)) break;
    }
    ASSERT_EQ(slot(same_slot), slot(base));
    const IpAddr v6 = *IpAddr::parse("2001:db8::7");
    const std::pair<IpAddr, IpAddr> packets[] = {
        {base, v6},        {v6, base},     {base, same_slot}, {same_slot, base},
        {same_slot, same_slot}, {base, base}, {same_slot, v6}, {base, same_slot},
    };
    AddressTextCache cache;
    for (const auto& [src, dst] : packets) {
        SCOPED_TRACE(src.to_string() + " > " + dst.to_string());
        const auto [src_text, dst_text] = cache.pair(src, dst);
        EXPECT_EQ(src_text, src.to_string());
        EXPECT_EQ(dst_text, dst.to_string());
    }
}

TEST_F(Loop, RuleDecisionsAreCountedLoggedAndRinged) {
    PacketLoop loop = make(
        "- {id: b, name: b, action: Block, conditions: {dst_ports: [23]}}\n"
        "- {id: a, name: a, action: Alert, conditions: {dst_ports: [53]}}\n");
    const auto now = std::chrono::steady_clock::now();
    loop.process(udp_packet("10.0.0.1", 40000, "10.0.0.2", 23), now);  // from our own address: no detection
    loop.process(udp_packet("10.0.0.1", 40000, "10.0.0.2", 53), now);
    loop.process(udp_packet("10.0.0.1", 40000, "10.0.0.2", 80), now);
    EXPECT_EQ(counters_->packet_count.load(), 3U);
    EXPECT_EQ(counters_->block_count.load(), 1U);
    EXPECT_EQ(counters_->alert_count.load(), 1U);
    const auto logs = loop.recent_logs().snapshot();
    ASSERT_EQ(logs.size(), 2U);
    EXPECT_EQ(logs[0].level, logger::LogLevel::Block);
    EXPECT_EQ(logs[0].detail, "proc=unknown");
    EXPECT_EQ(logs[0].process, "unknown");
    EXPECT_EQ(logs[0].dst_port, 23);
    EXPECT_EQ(logs[1].level, logger::LogLevel::Alert);
    const std::string lines = alerts_log(2);
    EXPECT_THAT(lines, HasSubstr("] BLOCK src=10.0.0.1:40000 dst=10.0.0.2:23 proto=UDP rule=proc=unknown\n"));
    EXPECT_THAT(lines, HasSubstr("] ALERT src=10.0.0.1:40000 dst=10.0.0.2:53 proto=UDP rule=proc=unknown\n"));
}

TEST_F(Loop, ThreatsAreRecordedAsBlockLines) {
    PacketLoop loop = make("");
    auto now = std::chrono::steady_clock::now();
    for (std::uint16_t port = 1; port <= 20; ++port) {
        now += std::chrono::milliseconds(1);
        // To a public address: inbound UDP to a private one is not tracked at all.
        loop.process(udp_packet("203.0.113.50", 40000, "198.51.100.9", static_cast<std::uint16_t>(port * 3)), now);
    }
    EXPECT_EQ(counters_->alert_count.load(), 1U);
    EXPECT_EQ(counters_->block_count.load(), 0U);  // a detection blocks nothing
    const auto threats = loop.recent_threats().snapshot();
    ASSERT_EQ(threats.size(), 1U);
    EXPECT_EQ(threats[0], "[!] UDP_SCAN | src=203.0.113.50 | UDP scan — nmap -sU");
    const auto logs = loop.recent_logs().snapshot();
    ASSERT_EQ(logs.size(), 1U);
    EXPECT_EQ(logs[0].level, logger::LogLevel::Threat);
    EXPECT_EQ(logs[0].dst_ip, "local");
    EXPECT_EQ(logs[0].proto, "DETECT");
    EXPECT_EQ(logs[0].detail, "UDP_SCAN:UDP scan — nmap -sU");
    EXPECT_THAT(alerts_log(1), HasSubstr("] BLOCK src=203.0.113.50:0 dst=local:0 proto=DETECT "
                                        "rule=UDP_SCAN:UDP scan — nmap -sU\n"));
}

// A detection of a category the active response wants reaches it, with the detection's
// fields; one it does not want stays a line.
TEST_F(Loop, DetectionsGoToTheActiveResponse) {
    std::vector<std::string> scripts;
    blocker::LinuxBlockerOptions o;
    o.runner = [&scripts](std::string_view script) -> Expected<Ok, blocker::BlockError> {
        if (script.starts_with("add element")) scripts.emplace_back(script);
        return Ok{};
    };
    response::ResponderOptions r;
    r.blocker = blocker::LinuxBlocker::create(o);
    r.exports = std::make_shared<exports::ExportQueue>(16);
    r.exports->set_wanted(true);
    for (const char* wanted : {"UDP_SCAN", "SYN_SCAN"}) {
        SCOPED_TRACE(wanted);
        scripts.clear();
        r.config.categories = {wanted};
        const auto responder = response::Responder::create(r).value();
        PacketLoop loop(LoopOutputs{counters_, *alerts_, nullptr, policy_, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, responder},
                        detector::DetectionGate({*IpAddr::parse("10.0.0.1")}, {}), {},
                        std::chrono::steady_clock::now());
        auto now = std::chrono::steady_clock::now();
        for (std::uint16_t port = 1; port <= 20; ++port) {
            now += std::chrono::milliseconds(1);
            loop.process(udp_packet("203.0.113.51", 40000, "198.51.100.9",
                                    static_cast<std::uint16_t>(port * 3)),
                         now);
        }
        responder->close();
        responder->run();
        if (std::string_view(wanted) != "UDP_SCAN") {
            EXPECT_TRUE(scripts.empty());
            continue;
        }
        ASSERT_EQ(scripts.size(), 1U);
        EXPECT_EQ(scripts[0], "add element inet tarvo blocked_ips { 203.0.113.51 timeout 3600s }\n");
        exports::ExportEvent event;
        ASSERT_TRUE(r.exports->try_pop(event));
        EXPECT_THAT(exports::wire_line(event),
                    HasSubstr("\"kind\":\"auto_block\",\"src_ip\":\"203.0.113.51\",\"dst_ip\":"
                              "\"local\",\"src_port\":40000,\"dst_port\":60,\"protocol\":\"UDP\""));
    }
}

TEST_F(Loop, NormalTrafficIsSampled) {
    struct Case {
        const char* name;
        LoopSettings settings;
        std::size_t sampled;  // out of 250 allowed packets
    };
    const Case cases[] = {
        {"off", {false, 100, 200}, 0},
        {"every 100th", {true, 100, 200}, 2},
        {"every 3rd, all kept", {true, 3, 200}, 83},
        {"divisor 0 as 1, ring capped at 1", {true, 0, 0}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketLoop loop = make("- {id: ok, name: ok, action: Allow, conditions: {}}\n", c.settings);
        for (int i = 0; i < 250; ++i) loop.process(udp_packet("10.0.0.1", 40000, "10.0.0.2", 80), std::chrono::steady_clock::now());
        EXPECT_EQ(loop.normal_logs().size(), c.sampled);
        if (c.sampled > 0) {
            EXPECT_EQ(loop.normal_logs().snapshot().back().detail, "allow");
        }
    }
}

// The loop keeps its rule set between packets; a replaced set must decide the very next
// packet.
TEST_F(Loop, NextPacketIsDecidedByAReplacedRuleSet) {
    PacketLoop loop = make("- {id: b, name: b, action: Block, conditions: {dst_ports: [23]}}\n");
    const auto now = std::chrono::steady_clock::now();
    loop.process(udp_packet("10.0.0.1", 40000, "10.0.0.2", 23), now);
    policy_->replace_rules(policy::parse_rules("- {id: a, name: a, action: Alert, conditions: {dst_ports: [23]}}\n"));
    loop.process(udp_packet("10.0.0.1", 40000, "10.0.0.2", 23), now);
    policy_->replace_rules(policy::parse_rules(""));
    loop.process(udp_packet("10.0.0.1", 40000, "10.0.0.2", 23), now);
    EXPECT_EQ(counters_->block_count.load(), 1U);
    EXPECT_EQ(counters_->alert_count.load(), 1U);
    std::vector<logger::LogLevel> levels;
    for (const auto& e : loop.recent_logs().snapshot()) levels.push_back(e.level);
    EXPECT_EQ(levels, (std::vector<logger::LogLevel>{logger::LogLevel::Block, logger::LogLevel::Alert}));
}

// Regression: every rule decision emitted its WARN, so a flood matching one rule wrote the
// terminal and the diagnostic file at packet rate. One event per rule and second now,
// each carrying the count left out before it; alerts.log still has every line.
TEST_F(Loop, DecisionEventsAreLimitedPerRuleWithTheCountLeftOut) {
    const test::LogCapture log("info");
    PacketLoop loop = make(
        "- {id: b, name: b, action: Block, conditions: {dst_ports: [23]}}\n"
        "- {id: a, name: a, action: Alert, conditions: {dst_ports: [24]}}\n");
    struct Step {
        int ms;  // after the first packet
        std::uint16_t port;
    };
    const Step steps[] = {
        {0, 23},    {0, 24},                        // each rule's first event goes out
        {100, 23},  {100, 23}, {100, 23}, {500, 24}, {999, 23},  // held back: 4 of 23, 1 of 24
        {1000, 23}, {1000, 24},                     // a second later: out, with the counts
        {1500, 23}, {2600, 23},                     // one held back, then out again
        {2700, 24},                                 // nothing held back since 1000
    };
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& step : steps) {
        loop.process(udp_packet("10.0.0.1", 40000, "10.0.0.2", step.port), t0 + std::chrono::milliseconds(step.ms));
    }

    // (destination port, suppressed; -1 when the field is absent)
    std::vector<std::pair<int, long long>> events;
    for (const auto& line : log.file_events()) {
        const auto& fields = line["fields"];
        const std::string message = fields["message"];
        if (message != "Connection blocked" && message != "Traffic alert") continue;
        EXPECT_EQ(message == "Connection blocked", fields["dst_port"] == 23);
        events.emplace_back(fields["dst_port"].get<int>(),
                            fields.contains("suppressed") ? fields["suppressed"].get<long long>() : -1);
    }
    EXPECT_EQ(events, (std::vector<std::pair<int, long long>>{{23, -1}, {24, -1}, {23, 4}, {24, 1}, {23, 1}, {24, -1}}));
    EXPECT_EQ(test::count_of(alerts_log(std::size(steps)), "rule=proc=unknown\n"), std::size(steps));
}

// A host with a web server (10.0.0.1:8080, TCP) and a resolver client whose UDP socket
// is unbound (0.0.0.0:5353), both listed in a fake /proc.
class AttributedLoop : public Loop {
protected:
    AttributedLoop() {
        if constexpr (std::endian::native != std::endian::little) return;
        proc_.table("tcp", test::line("0100000A:1F90", 501));
        proc_.table("udp", test::line("00000000:14E9", 502));
        proc_.process(4242, "webserver", {test::sock(501)});
        proc_.process(77, "resolvd", {test::sock(502)});
        resolver_ = std::make_shared<resolver::ProcessResolver>(
            [](std::function<void()> job) { job(); }, proc_.root(),
            resolver::ProcessResolver::system_wall_clock, process_class_tagger());
    }
    PacketLoop make_attributed(const std::string& rules, std::chrono::steady_clock::time_point start) {
        policy_->replace_rules(policy::parse_rules(rules));
        return PacketLoop(LoopOutputs{counters_, *alerts_, nullptr, policy_, resolver_, stats_},
                          detector::DetectionGate({*IpAddr::parse("10.0.0.1")}, {}), LoopSettings{},
                          start);
    }
    void SetUp() override {
        if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "little-endian forms";
    }

    test::FakeProc proc_;
    resolver::ProcessResolverPtr resolver_;
    std::shared_ptr<stats::StatsQueue> stats_ = std::make_shared<stats::StatsQueue>(stats::kStatsQueueCapacity);
};

TEST_F(AttributedLoop, DecisionsNameTheOwningProcess) {
    PacketLoop loop = make_attributed(
        "- {id: b, name: b, action: Block, conditions: {dst_ports: [8080, 9999, 5353]}}\n"
        "- {id: a, name: a, action: Alert, conditions: {dst_ports: [53]}}\n",
        std::chrono::steady_clock::now());
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        const char* name;
        capture::PacketInfo packet;
        const char* detail;
    };
    const Case cases[] = {
        {"inbound to the server: the destination's owner", tcp_ack_packet("192.0.2.7", 40000, "10.0.0.1", 8080),
         "proc=webserver(4242)"},
        {"the source's owner comes first", tcp_ack_packet("10.0.0.1", 8080, "10.0.0.1", 9999), "proc=webserver(4242)"},
        {"unbound UDP client through the wildcard", udp_packet("10.0.0.1", 5353, "192.0.2.53", 53),
         "proc=resolvd(77)"},
        {"TCP on the UDP client's port is not its", tcp_ack_packet("192.0.2.7", 40000, "10.0.0.1", 5353),
         "proc=unknown"},
    };
    for (const auto& c : cases) loop.process(c.packet, now);
    const auto logs = loop.recent_logs().snapshot();
    ASSERT_EQ(logs.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(logs[i].detail, cases[i].detail);
    }
    EXPECT_EQ(logs[0].process, "webserver");
    EXPECT_EQ(logs[3].process, "unknown");
    EXPECT_THAT(alerts_log(4), HasSubstr("] ALERT src=10.0.0.1:5353 dst=192.0.2.53:53 proto=UDP "
                                        "rule=proc=resolvd(77)\n"));
    const stats::ProcStats::Entry* web = loop.proc_stats().find(4242);
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->packets, 2U);
    EXPECT_EQ(web->blocked, 2U);
    ASSERT_NE(loop.proc_stats().find(77), nullptr);
    EXPECT_EQ(loop.proc_stats().find(77)->alerted, 1U);
    EXPECT_EQ(loop.proc_stats().size(), 2U);
}

// The detectors judge a packet by its owner's real name: a UDP port sweep toward a known
// application's sockets is not a scan, toward another program's it is.
TEST_F(Loop, DetectionUsesTheOwnersProcessClass) {
    if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "little-endian forms";
    for (const auto& [owner, threats] : {std::pair{"firefox", 0U}, std::pair{"worker", 1U}}) {
        SCOPED_TRACE(owner);
        test::FakeProc proc;
        std::string lines;
        for (std::uint16_t port = 3; port <= 60; port += 3) lines += test::line(fmt::format("00000000:{:04X}", port), 900 + port);
        proc.table("udp", lines);
        std::vector<std::string> links;
        for (std::uint16_t port = 3; port <= 60; port += 3) links.push_back(test::sock(900 + port));
        proc.process(31, owner, links);
        auto resolver = std::make_shared<resolver::ProcessResolver>(
            [](std::function<void()> job) { job(); }, proc.root(),
            resolver::ProcessResolver::system_wall_clock, process_class_tagger());
        PacketLoop loop(LoopOutputs{counters_, *alerts_, nullptr, policy_, resolver, nullptr},
                        detector::DetectionGate({}, {}), LoopSettings{}, std::chrono::steady_clock::now());
        auto now = std::chrono::steady_clock::now();
        for (std::uint16_t port = 3; port <= 60; port += 3) {
            now += std::chrono::milliseconds(1);
            loop.process(udp_packet("203.0.113.50", 40000, "198.51.100.9", port), now);
        }
        EXPECT_EQ(loop.recent_threats().size(), threats);
        EXPECT_EQ(loop.proc_stats().find(31)->packets, 20U);
    }
}

TEST_F(AttributedLoop, SnapshotsFollowTheHookAndTheIdlePath) {
    const auto start = std::chrono::steady_clock::now();
    PacketLoop loop = make_attributed("", start);
    // 50 packets within the first half second: the traffic snapshot is not due yet.
    for (int i = 0; i < 50; ++i) loop.process(tcp_ack_packet("192.0.2.7", 40000, "10.0.0.1", 8080), start + std::chrono::milliseconds(100));
    loop.tick(start + std::chrono::milliseconds(499));
    EXPECT_EQ(stats_->size(), 0U);
    // Packets alone publish nothing: snapshots are the clock's work.
    for (int i = 0; i < 50; ++i) loop.process(tcp_ack_packet("192.0.2.7", 40000, "10.0.0.1", 8080), start + std::chrono::seconds(1));
    EXPECT_EQ(stats_->size(), 0U);
    loop.tick(start + std::chrono::seconds(1));
    ASSERT_EQ(stats_->size(), 1U);
    const auto hook = stats_->try_pop();
    EXPECT_EQ(hook->packet_count, 100U);
    EXPECT_DOUBLE_EQ(hook->pps, 100.0);
    ASSERT_EQ(hook->top_procs.size(), 1U);
    EXPECT_EQ(hook->top_procs[0].name, "webserver");
    EXPECT_EQ(hook->top_procs[0].packets, 100U);
    // No packet since: the idle form, 2 s after the last snapshot.
    loop.tick(start + std::chrono::milliseconds(2999));
    EXPECT_EQ(stats_->size(), 0U);
    loop.tick(start + std::chrono::seconds(3));
    const auto idle = stats_->try_pop();
    ASSERT_TRUE(idle);
    EXPECT_DOUBLE_EQ(idle->pps, 0.0);
    EXPECT_EQ(idle->heartbeat, std::string(28, '_') + "|_");
    // One packet makes the next snapshot the traffic form again, half a second on.
    loop.process(tcp_ack_packet("192.0.2.7", 40000, "10.0.0.1", 8080), start + std::chrono::seconds(3));
    loop.tick(start + std::chrono::milliseconds(3499));
    EXPECT_EQ(stats_->size(), 0U);
    loop.tick(start + std::chrono::milliseconds(3500));
    const auto again = stats_->try_pop();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->packet_count, 101U);
    EXPECT_DOUBLE_EQ(again->pps, 2.0);  // one packet in the half second since the idle one
}

// A quiet link: with no packet at all, the clock still drives the tracker's collection,
// which lets go of the sources idle past its age and keeps the others.
TEST_F(Loop, QuietMinuteCollectsIdleSources) {
    const auto start = std::chrono::steady_clock::now();
    PacketLoop loop = make("");
    const IpAddr quiet = *IpAddr::parse("203.0.113.50");
    const IpAddr recent = *IpAddr::parse("203.0.113.51");
    loop.process(tcp_ack_packet("203.0.113.50", 40000, "10.0.0.1", 8080), start + std::chrono::seconds(1));
    loop.process(tcp_ack_packet("203.0.113.51", 40000, "10.0.0.1", 8080), start + std::chrono::seconds(50));
    ASSERT_TRUE(loop.tracker().contains(quiet));
    for (auto t = start + std::chrono::seconds(1); t <= start + std::chrono::seconds(62);
         t += std::chrono::milliseconds(100)) {
        loop.tick(t);
    }
    EXPECT_FALSE(loop.tracker().contains(quiet));
    EXPECT_TRUE(loop.tracker().contains(recent));
    EXPECT_EQ(counters_->tracked_sources.load(), 1U);
}

// Never has a frame.
class NoTraffic final : public capture::CaptureEngine {
public:
    Expected<Ok, capture::CaptureError> start() override { return Ok{}; }
    Expected<Ok, capture::CaptureError> stop() override { return Ok{}; }
    capture::Poll next_packet(capture::PacketInfo&) override { return capture::Poll::Empty; }
    capture::DecodeFailureTotals decode_failures() const override { return {}; }
};

// The running loop ticks on its own while no frame comes: a loop that saw its one source a
// minute ago publishes and collects it without another packet.
TEST_F(Loop, RunningLoopTicksWithoutTraffic) {
    const auto start = std::chrono::steady_clock::now() - std::chrono::seconds(61);
    auto stats = std::make_shared<stats::StatsQueue>(stats::kStatsQueueCapacity);
    PacketLoop loop(LoopOutputs{counters_, *alerts_, nullptr, policy_, nullptr, stats},
                    detector::DetectionGate({*IpAddr::parse("10.0.0.1")}, {}), LoopSettings{}, start);
    const IpAddr source = *IpAddr::parse("203.0.113.50");
    loop.process(tcp_ack_packet("203.0.113.50", 40000, "10.0.0.1", 8080), start);
    ASSERT_TRUE(loop.tracker().contains(source));

    NoTraffic engine;
    std::atomic<bool> run_flag{true};
    net::io_context io;
    net::co_spawn(io, run_packet_loop(engine, loop, run_flag), net::detached);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    net::steady_timer poll(io);
    std::function<void()> check = [&] {
        if ((!loop.tracker().contains(source) && stats->size() > 0) ||
            std::chrono::steady_clock::now() > deadline) {
            run_flag = false;
            return;
        }
        poll.expires_after(std::chrono::milliseconds(10));
        poll.async_wait([&](const boost::system::error_code&) { check(); });
    };
    check();
    io.run();
    EXPECT_FALSE(loop.tracker().contains(source));
    const auto snapshot = stats->try_pop();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->packet_count, 1U);
}

// A host at 10.0.0.1 (private) and 203.0.113.9 (public) whose web server (4242) and
// resolver client (77) are both blocked by PID: a program's blocked packets are recorded
// with the block, skip the policy, and ask the kernel to drop their far end.
class BlockedProcessLoop : public AttributedLoop {
protected:
    void SetUp() override {
        AttributedLoop::SetUp();
        ASSERT_TRUE(blocker_->block_pid(4242, "webserver", std::nullopt, "manual"));
        ASSERT_TRUE(blocker_->block_pid(77, "resolvd", std::nullopt, "manual"));
        // The resolver client's socket takes IPv6 too ([::]:5353).
        proc_.table("udp6", test::line("00000000000000000000000000000000:14E9", 502));
    }
    // Every packet the policy sees raises an alert.
    PacketLoop make_enforcing() {
        policy_->replace_rules(policy::parse_rules(
            "- {id: all, name: all, action: Alert, conditions: {protocols: [tcp, udp]}}\n"));
        return PacketLoop(LoopOutputs{counters_, *alerts_, nullptr, policy_, resolver_, nullptr,
                                      blocker_, requests_},
                          detector::DetectionGate(
                              {*IpAddr::parse("10.0.0.1"), *IpAddr::parse("203.0.113.9")}, {}),
                          LoopSettings{}, std::chrono::steady_clock::now());
    }

    blocker::ProcessBlockerPtr blocker_ =
        blocker::ProcessBlocker::create([](std::function<void()> job) { job(); }, proc_.root());
    std::shared_ptr<blocker::ProcessBlocker::RequestQueue> requests_ =
        std::make_shared<blocker::ProcessBlocker::RequestQueue>(
            blocker::ProcessBlocker::kRequestQueueCapacity);
};

// Regression: the far end was the source only while the inbound-to-inside flag was set,
// so traffic from the LAN or to a public host address named the host itself, and the
// kernel then dropped everything to the host. Loopback, unspecified, multicast and
// broadcast ends were queued as well.
TEST_F(BlockedProcessLoop, BlocksTheFarEndNeverTheHost) {
    PacketLoop loop = make_enforcing();
    struct Case {
        const char* name;
        capture::PacketInfo packet;
        const char* process;       // "name(pid)"
        const char* kernel_block;  // the queued address, or null
    };
    const Case cases[] = {
        {"from outside to the host", tcp_ack_packet("192.0.2.7", 40000, "10.0.0.1", 8080), "webserver(4242)", "192.0.2.7"},
        {"from the LAN to the host", tcp_ack_packet("10.0.0.5", 40000, "10.0.0.1", 8080), "webserver(4242)", "10.0.0.5"},
        {"from the host outside", tcp_ack_packet("10.0.0.1", 8080, "192.0.2.7", 40000), "webserver(4242)", "192.0.2.7"},
        {"from the host to the LAN", tcp_ack_packet("10.0.0.1", 8080, "10.0.0.5", 40000), "webserver(4242)", "10.0.0.5"},
        {"to the host's public address", udp_packet("198.51.100.20", 53, "203.0.113.9", 5353), "resolvd(77)",
         "198.51.100.20"},
        {"neither end the host's, inbound", udp_packet("198.51.100.20", 53, "10.0.0.9", 5353), "resolvd(77)",
         "198.51.100.20"},
        {"neither end the host's, outbound", udp_packet("10.0.0.9", 5353, "198.51.100.20", 53), "resolvd(77)",
         "198.51.100.20"},
        {"host to host", tcp_ack_packet("10.0.0.1", 40000, "10.0.0.1", 8080), "webserver(4242)", nullptr},
        {"from loopback", tcp_ack_packet("127.0.0.1", 40000, "10.0.0.1", 8080), "webserver(4242)", nullptr},
        {"from the unspecified address", tcp_ack_packet("0.0.0.0", 40000, "10.0.0.1", 8080), "webserver(4242)", nullptr},
        {"to multicast", udp_packet("10.0.0.1", 5353, "224.0.0.251", 5353), "resolvd(77)", nullptr},
        {"to broadcast", udp_packet("10.0.0.1", 5353, "255.255.255.255", 5353), "resolvd(77)", nullptr},
        {"to IPv6 multicast", udp_packet("fe80::1", 5353, "ff02::fb", 5353), "resolvd(77)", nullptr},
        {"IPv6 loopback", udp_packet("::1", 5353, "::1", 5353), "resolvd(77)", nullptr},
        // IPv4 traffic of an IPv6 socket: the host's address in its mapped form is still the
        // host's, and the far end is queued as the IPv4 address the kernel set holds.
        {"to the host's mapped address", udp_packet("::ffff:198.51.100.20", 53, "::ffff:203.0.113.9", 5353),
         "resolvd(77)", "198.51.100.20"},
        {"mapped loopback", udp_packet("::ffff:127.0.0.1", 5353, "::ffff:127.0.0.1", 5353), "resolvd(77)",
         nullptr},
    };
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t blocks = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loop.process(c.packet, now);
        EXPECT_EQ(counters_->block_count.load(), ++blocks);
        EXPECT_EQ(counters_->alert_count.load(), 0U) << "the policy saw a process-blocked packet";
        ASSERT_FALSE(loop.recent_logs().snapshot().empty());
        const auto entry = loop.recent_logs().snapshot().back();
        EXPECT_EQ(entry.level, logger::LogLevel::Block);
        EXPECT_EQ(entry.detail, fmt::format("proc-block={} reason=manual", c.process));
        const auto request = requests_->try_pop();
        EXPECT_EQ(request ? request->ip.to_string() : "nothing", c.kernel_block ? c.kernel_block : "nothing");
        if (request) {
            EXPECT_EQ(fmt::format("{}({})", request->name, request->pid), c.process);
            EXPECT_FALSE(request->exe.has_value());
        }
    }
    EXPECT_THAT(alerts_log(std::size(cases)),
                HasSubstr("] BLOCK src=192.0.2.7:40000 dst=10.0.0.1:8080 proto=TCP "
                          "rule=proc-block=webserver(4242) reason=manual\n"));
    EXPECT_EQ(loop.proc_stats().find(4242)->blocked, 7U);

    // Without a block the same traffic goes to the policy and nothing is queued.
    ASSERT_TRUE(blocker_->unblock_pid(4242).has_value());
    loop.process(tcp_ack_packet("192.0.2.7", 40000, "10.0.0.1", 8080), now);
    EXPECT_EQ(counters_->block_count.load(), blocks);
    EXPECT_EQ(counters_->alert_count.load(), 1U);
    EXPECT_EQ(loop.recent_logs().snapshot().back().detail, "proc=webserver(4242)");
    EXPECT_EQ(requests_->size(), 0U);
}

// A blocked program's flood writes every line to alerts.log but one diagnostic event a
// second, and a full request queue drops requests instead of waiting.
TEST_F(BlockedProcessLoop, FloodIsLimitedAndNeverWaits) {
    const test::LogCapture log("info");
    requests_ = std::make_shared<blocker::ProcessBlocker::RequestQueue>(4);
    PacketLoop loop = make_enforcing();
    const auto t0 = std::chrono::steady_clock::now();
    constexpr int kPackets = 50;
    for (int i = 0; i < kPackets; ++i) {
        loop.process(tcp_ack_packet("192.0.2.7", 40000, "10.0.0.1", 8080), t0 + std::chrono::milliseconds(i));
    }
    loop.process(tcp_ack_packet("192.0.2.7", 40000, "10.0.0.1", 8080), t0 + std::chrono::seconds(1));

    std::vector<long long> events;  // suppressed; -1 when absent
    for (const auto& line : log.file_events()) {
        const auto& fields = line["fields"];
        if (fields["message"] != "Connection blocked") continue;
        events.push_back(fields.contains("suppressed") ? fields["suppressed"].get<long long>() : -1);
    }
    EXPECT_EQ(events, (std::vector<long long>{-1, kPackets - 1}));
    EXPECT_EQ(test::count_of(alerts_log(kPackets + 1), "rule=proc-block=webserver(4242) reason=manual\n"),
              static_cast<std::size_t>(kPackets + 1));
    EXPECT_EQ(requests_->size(), 4U);
    EXPECT_EQ(counters_->block_count.load(), static_cast<std::uint64_t>(kPackets + 1));
}

}  // namespace
}  // namespace tarvo
