/*
 * Tests the metrics output from end to end. gather collects figures from the counters, policy,
 * blockers and capture engine, render turns them into Prometheus text, and start_metrics serves
 * that text over HTTP. The local parser samples_of checks the text's layout and flattens it into a
 * name-to-value map, which each test compares against an expected table. The first test feeds real
 * components, the second renders hand-set fleet figures without gather, and the third runs the
 * server on an io_context thread before checking the configurations it refuses.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "capture/file_source.h"
#include "control/fixture.h"
#include "detector/threat.h"
#include "metrics/exposition.h"
#include "metrics/server.h"
#include "support/frames.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarvo::metrics {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Sample lines by their whole name with labels ("tarvo_x{a=\"b\"}" -> value), after checking
// that each sample's family was announced by a HELP and a TYPE line just before its
// samples, once.
std::map<std::string, std::string> samples_of(const std::string& text) {
    // Keyed by the full sample name with labels, so samples of one family that differ only in
    // labels stay apart; a repeated key keeps the last value.
    std::map<std::string, std::string> samples;
    // Families already announced by a TYPE line, used to catch a family that is announced twice.
    std::set<std::string> typed;
    // Family named by the latest TYPE line; every sample line that follows must belong to it.
    std::string current;
    std::istringstream in(text);
    std::string line;
    // Name from the latest HELP line, which the next TYPE line must repeat.
    std::string last_help;
    while (std::getline(in, line)) {
        if (line.starts_with("# HELP ")) {
            // Takes the name between the seven-character prefix and the next space, e.g. "# HELP
            // tarvo_x Text" gives "tarvo_x".
            last_help = line.substr(7, line.find(' ', 7) - 7);
            continue;
        }
        if (line.starts_with("# TYPE ")) {
            const std::string name = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_EQ(name, last_help) << "TYPE without its HELP: " << line;
            EXPECT_TRUE(typed.insert(name).second) << "family announced twice: " << name;
            current = name;
            continue;
        }
        // The value is the last space-separated token, e.g. "tarvo_x{a=\"b\"} 3" splits into the
        // key "tarvo_x{a=\"b\"}" and the value "3".
        const auto space = line.rfind(' ');
        const std::string key = line.substr(0, space);
        // Drops the label set before comparing, so a labelled sample must still sit under its own
        // family's HELP and TYPE lines.
        EXPECT_EQ(key.substr(0, key.find('{')), current) << "sample outside its family: " << line;
        samples[key] = line.substr(space + 1);
    }
    return samples;
}

// Each source gets distinct counts, so a figure wired to the wrong source shows up as a wrong
// value.
TEST(Metrics, GathersEveryFigureFromTheComponents) {
    test::Fixture f;
    Sources s;
    s.counters = std::make_shared<GlobalCounters>();
    s.counters->packet_count.add(1234);
    s.counters->block_count.add(5);
    s.counters->alert_count.add(7);
    s.counters->detections[static_cast<std::size_t>(detector::ThreatCategory::SynScan)].add(2);
    s.counters->detections[static_cast<std::size_t>(detector::ThreatCategory::SynFlood)].add(1);
    s.counters->tracked_sources.store(40);
    s.policy = f.ctx->policy;
    // Two successful reloads and one failed reload give the ok and failed counts of 2 and 1.
    s.policy->count_reload(true);
    s.policy->count_reload(true);
    s.policy->count_reload(false);
    s.ip_blocker = f.ctx->ip_blocker;
    // The permanent block and the TTL block below both count as manual, giving two manual
    // addresses; the process, auto and fleet origins get one each.
    ASSERT_TRUE(s.ip_blocker->block_permanent(*IpAddr::parse("192.0.2.1")));
    ASSERT_TRUE(s.ip_blocker->block_with_ttl(*IpAddr::parse("192.0.2.2"), 60));
    ASSERT_TRUE(s.ip_blocker->block_for_process(*IpAddr::parse("192.0.2.3"), {100, "curl", std::nullopt}));
    ASSERT_TRUE(s.ip_blocker->block_many({{*IpAddr::parse("192.0.2.4"), blocker::LinuxBlocker::Duration{60, 0},
                                           blocker::AutoOrigin{"SYN_SCAN"}}})
                    .front());
    ASSERT_TRUE(s.ip_blocker->block_many({{*IpAddr::parse("192.0.2.5"), std::nullopt,
                                           blocker::FleetOrigin{"web2", "SYN_SCAN"}}})
                    .front());
    s.process_blocker = f.ctx->process_blocker;
    ASSERT_TRUE(s.process_blocker->block_pid(100, "curl", std::nullopt, "test"));
    // A start 250 ms past a whole second checks that the start time keeps milliseconds as three
    // decimals.
    s.start = std::chrono::system_clock::time_point{} + 1'765'000'000s + 250ms;
    // A capture whose first three frames do not decode: two ARP, one cut in its TCP header.
    test::TempDir dir;
    test::write_pcap(dir.path() / "c.pcap",
                     {test::eth(0x0806, test::arp()), test::eth(0x0806, test::arp()),
                      test::eth(0x0800, test::ipv4(6, test::Bytes(10, 0))),
                      test::eth(0x0800, test::ipv4(17, test::udp(1, 2)))});
    auto source = capture::PcapFileSource::open(dir.path() / "c.pcap");
    ASSERT_TRUE(source.has_value());
    ASSERT_TRUE((*source)->start().has_value());
    capture::PacketInfo packet;
    // Reading up to the first good frame, the UDP one, makes the engine decode and count the three
    // bad frames before gather reads it.
    while ((*source)->next_packet(packet) != capture::Poll::Packet) {
    }
    // The source is handed over only after reading, so the engine that gather reports on already
    // holds the decode failure counts.
    s.engine = std::move(*source);

    // Runs the full path from component state through figures to text, then back to samples
    // through the layout checks.
    const auto samples = samples_of(render(gather(s)));
    const std::map<std::string, std::string> expected = {
        {"tarvo_packets_total", "1234"},
        {"tarvo_blocks_total", "5"},
        {"tarvo_alerts_total", "7"},
        {"tarvo_detections_total{category=\"SYN_SCAN\"}", "2"},
        {"tarvo_detections_total{category=\"SYN_FLOOD\"}", "1"},
        {"tarvo_detections_total{category=\"UDP_SCAN\"}", "0"},
        {"tarvo_rule_reloads_total{result=\"ok\"}", "2"},
        {"tarvo_rule_reloads_total{result=\"failed\"}", "1"},
        {"tarvo_rules_loaded", "2"},  // the disabled rule is not in force
        {"tarvo_blocked_addresses{origin=\"manual\"}", "2"},
        {"tarvo_blocked_addresses{origin=\"process\"}", "1"},
        {"tarvo_blocked_addresses{origin=\"auto\"}", "1"},
        {"tarvo_blocked_addresses{origin=\"fleet\"}", "1"},
        {"tarvo_blocks_total{origin=\"auto\"}", "0"},
        {"tarvo_auto_block_refusals_total{reason=\"gateway\"}", "0"},
        {"tarvo_process_blocks", "1"},
        {"tarvo_tracked_sources", "40"},
        {"tarvo_capture_kernel_drops_total", "0"},
        {"tarvo_capture_received_total", "0"},
        {"tarvo_export_clients", "0"},
        {"tarvo_kernel_attribution", "0"},  // no socket programs in this test
        {"tarvo_attribution_events_lost_total", "0"},
        {"tarvo_process_refusals_total", "0"},
        {"tarvo_start_time_seconds", "1765000000.250"},
        {"tarvo_decode_failures_total{reason=\"unknown_ethertype\"}", "2"},
        {"tarvo_decode_failures_total{reason=\"truncated_tcp_header\"}", "1"},
        {"tarvo_decode_failures_total{reason=\"truncated_link_header\"}", "0"},
    };
    for (const auto& [key, value] : expected) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(samples.contains(key));
        EXPECT_EQ(samples.at(key), value);
    }
    EXPECT_FALSE(samples.contains("tarvo_fleet_connected")) << "no fleet, no fleet figures";
    // The exact total also catches samples that the expected table does not list.
    EXPECT_EQ(samples.size(), 37U + response::kRefusals + capture::kDecodeFailureKinds)
        << "11 categories, 2 reload results, 4 origins, 3 webhook results, 16 single figures, "
           "the automatic blocks made, and one per refusal and decode failure reason";
}

// Builds Figures by hand and calls only render, so this checks how each fleet field is named and
// labelled, not how it is gathered.
TEST(Metrics, RendersTheFleetsFigures) {
    Figures f;
    fleet::FleetStatus fleet;
    fleet.connected = true;
    fleet.reconnects = 2;
    fleet.lag = 17;
    fleet.published = 5;
    fleet.applied = 40;
    fleet.skipped = 3;
    fleet.decisions_lost = 1;
    fleet.refused_exempt = 4;
    fleet.refused_invalid = 6;
    fleet.refused_failed = 7;
    fleet.refused_limit = 9;
    fleet.events_published = 900;
    fleet.events_spooled = 12;
    fleet.events_lost = 8;
    fleet.events_waiting = 11;
    // Setting the fleet status is what makes render emit the fleet families, which the first test
    // shows are absent otherwise.
    f.fleet = fleet;
    const auto samples = samples_of(render(f));
    const std::map<std::string, std::string> expected = {
        {"tarvo_fleet_connected", "1"},
        {"tarvo_fleet_reconnects_total", "2"},
        {"tarvo_fleet_consumer_lag", "17"},
        {"tarvo_fleet_decisions_total{result=\"published\"}", "5"},
        {"tarvo_fleet_decisions_total{result=\"applied\"}", "40"},
        {"tarvo_fleet_decisions_total{result=\"skipped\"}", "3"},
        {"tarvo_fleet_decisions_total{result=\"lost\"}", "1"},
        {"tarvo_fleet_decisions_refused_total{reason=\"exempt\"}", "4"},
        {"tarvo_fleet_decisions_refused_total{reason=\"invalid\"}", "6"},
        {"tarvo_fleet_decisions_refused_total{reason=\"block_failed\"}", "7"},
        {"tarvo_fleet_decisions_refused_total{reason=\"max_blocks\"}", "9"},
        {"tarvo_fleet_events_total{result=\"published\"}", "900"},
        {"tarvo_fleet_events_total{result=\"spooled\"}", "12"},
        {"tarvo_fleet_events_total{result=\"lost\"}", "8"},
        {"tarvo_fleet_events_waiting", "11"},
    };
    for (const auto& [key, value] : expected) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(samples.contains(key));
        EXPECT_EQ(samples.at(key), value);
    }
}

// Only packet counts and the IP blocker are supplied, which is enough for a response body that can
// be checked.
TEST(Metrics, ServesOnlyGetMetrics) {
    test::LogCapture log;
    test::Fixture f;
    net::io_context io;
    net::thread_pool pool(1);
    Sources s;
    s.counters = std::make_shared<GlobalCounters>();
    s.counters->packet_count.add(99);
    s.ip_blocker = f.ctx->ip_blocker;

    config::MetricsConfig config;
    // Port 0 lets the system pick a free port; the test reads the port actually bound back from
    // the returned value.
    config.listen = "127.0.0.1:0";
    const auto bound = start_metrics(config, s, io.get_executor(), pool.get_executor());
    ASSERT_TRUE(bound);
    EXPECT_THAT(log.take(), HasSubstr("Metrics listening"));
    // The server's handlers run on this thread while the test thread sends requests.
    std::thread runner([&] { io.run(); });

    const auto get = [&](const std::string& method, const std::string& target) {
        return test::http_exchange("127.0.0.1", bound->port(), test::http_request_text(method, target));
    };
    const auto ok = get("GET", "/metrics");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    // The newlines on both sides match a whole line, so a longer name or a value such as 990
    // cannot pass.
    EXPECT_THAT(ok.body, HasSubstr("\ntarvo_packets_total 99\n"));
    EXPECT_EQ(get("POST", "/metrics").status, 405);
    EXPECT_EQ(get("GET", "/").status, 404);
    // Stopping and joining here means the later refusal cases start no server work on a running
    // loop.
    io.stop();
    runner.join();

    const struct {
        const char* listen;
        const char* message;
    } refused[] = {
        {"localhost:9749", "Invalid metrics.listen — running without metrics"},
        {"127.0.0.1", "Invalid metrics.listen — running without metrics"},
        {"192.0.2.1:9749", "Metrics failed to bind — running without metrics"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.listen);
        config.listen = r.listen;
        EXPECT_FALSE(start_metrics(config, s, io.get_executor(), pool.get_executor()));
        EXPECT_THAT(log.take(), HasSubstr(r.message));
    }
    // The listen address is still the unbindable one, so the disabled message shows that the
    // enabled flag is checked before any bind is tried.
    config.enabled = false;
    EXPECT_FALSE(start_metrics(config, s, io.get_executor(), pool.get_executor()));
    EXPECT_THAT(log.take(), HasSubstr("Metrics disabled in config"));
}

}  // namespace
}  // namespace tarvo::metrics
