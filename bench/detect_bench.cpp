/*
 * Google Benchmark timings of the per-packet detection calls. The scan tracker is fed either
 * established-flow ACKs from a fixed pool of sources or SYNs from ever-new pseudo-random sources.
 * The detection gate is asked about random IPv4 addresses. First-match policy evaluation runs over
 * generated rule sets that none of the packets match. Each benchmark builds its tracker, gate or
 * rule set before the timed loop and hands every result to DoNotOptimize. The tracker is given the
 * same `now` on every call.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/packet_info.h"
#include "detector/gate.h"
#include "detector/tracker.h"
#include "policy/engine.h"
#include "policy/rules_file.h"

namespace {

using tarvo::IpAddr;
using tarvo::detector::ProcessClass;
using tarvo::detector::ScanTracker;

// Bit values of the ACK and SYN flags in the TCP header's flag byte.
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kSyn = 0x02;

// A packet of an established flow from one of `sources` busy sources: the common case.
void BM_TrackerEstablishedFlows(benchmark::State& state) {
    const auto sources = static_cast<std::uint32_t>(state.range(0));
    auto now = std::chrono::steady_clock::now();
    ScanTracker tracker(now);
    std::uint32_t i = 0;
    for (auto _ : state) {
        // Cycles through `sources` addresses in turn: with Arg(1) every packet has the same
        // source, and with 16384 each source recurs once every 16384 packets.
        const IpAddr src = IpAddr::v4(0xCB007100U + i % sources);  // 203.0.113.x
        auto d = tracker.observe_tcp(src, 443, kAck, ProcessClass::Neither, false, now);
        benchmark::DoNotOptimize(d);
        ++i;
    }
}

// Every SYN from a new source: a spoofed flood, evicting the least recently seen.
void BM_TrackerSpoofedSyns(benchmark::State& state) {
    auto now = std::chrono::steady_clock::now();
    ScanTracker tracker(now);
    std::uint32_t x = 2463534242U;
    for (auto _ : state) {
        // Xorshift steps from a nonzero seed give a new 32-bit value each iteration, so nearly
        // every SYN names a source the tracker has not seen.
        x ^= x << 13U;
        x ^= x >> 17U;
        x ^= x << 5U;
        auto d = tracker.observe_tcp(IpAddr::v4(x), 80, kSyn, ProcessClass::Neither, false, now);
        benchmark::DoNotOptimize(d);
    }
}

void BM_GateInspect(benchmark::State& state) {
    const tarvo::detector::DetectionGate gate({*IpAddr::parse("192.0.2.10")}, {"198.51.100.0/24"});
    std::uint32_t x = 2463534242U;
    for (auto _ : state) {
        x ^= x << 13U;
        x ^= x >> 17U;
        x ^= x << 5U;
        benchmark::DoNotOptimize(gate.inspect(IpAddr::v4(x)));
    }
}

// `n` rules that the packets do not match: with a port condition, or addresses only.
std::string rules_text(int n, bool ports) {
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += "- {id: r" + std::to_string(i) + ", name: r, action: Block, conditions: {src_ips: [\"198.18." +
                std::to_string(i / 256) + "." + std::to_string(i % 256) + "\"]" +
                (ports ? ", dst_ports: [" + std::to_string(50000 + i) + "]" : std::string()) + "}}\n";
    }
    return text;
}

void rule_evaluation(benchmark::State& state, bool ports) {
    // Parsed and built before the loop, so only first_match is inside the timed part.
    const tarvo::policy::PolicyEngine::RuleSet set(
        tarvo::policy::parse_rules(rules_text(static_cast<int>(state.range(0)), ports)));
    tarvo::capture::PacketInfo p;
    p.protocol = tarvo::capture::Protocol::tcp();
    p.dst_ip = *IpAddr::parse("10.0.0.5");
    p.dst_port = 443;
    std::uint32_t i = 0;
    for (auto _ : state) {
        p.src_ip = IpAddr::v4(0xCB007100U + (i++ & 0xFFU));
        benchmark::DoNotOptimize(tarvo::policy::PolicyEngine::first_match(set, p));
    }
}

void BM_RulesWithPorts(benchmark::State& state) { rule_evaluation(state, true); }
void BM_RulesAddressOnly(benchmark::State& state) { rule_evaluation(state, false); }

}  // namespace

BENCHMARK(BM_TrackerEstablishedFlows)->Arg(1)->Arg(1000)->Arg(16384);
BENCHMARK(BM_TrackerSpoofedSyns);
BENCHMARK(BM_GateInspect);
// Arg(0) times first_match over an empty rule set.
BENCHMARK(BM_RulesWithPorts)->Arg(0)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_RulesAddressOnly)->Arg(10)->Arg(100)->Arg(1000);
