/*
 * Feeds ScanTracker scripted packet sequences from one source and checks which threat category
 * fires at which packet. The cases show how the recent-time window and each category's cooldown
 * decide repeat detections, and how the process class and direction raise or silence thresholds.
 * Other tests check the per-source port bookkeeping: compaction on every 16th packet, and repeats
 * that are held back yet keep the history exact. They also check collection of idle sources driven
 * by the clock alone, the capacity bound on the source map, and SourceTable's least-recently-used
 * eviction against a plain vector model. Each case builds its own tracker and a clock that only
 * moves forward.
 */
#include "detector/tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

namespace tarvo::detector {
namespace {

using namespace std::chrono_literals;

// Bit values of the TCP flag byte. Probes combine them with | to build each packet's flags.
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20;

const IpAddr kSrc = *IpAddr::parse("203.0.113.9");

enum class Kind { Tcp, Udp, Icmp };

// One scripted packet. Port matters for TCP and UDP, flags only for TCP. The default 1 ms delay
// keeps packets strictly ordered in time.
struct Packet {
    Kind kind;
    std::uint16_t port = 0;
    std::uint8_t flags = 0;
    std::chrono::milliseconds after{1};  // time since the previous packet
};

struct Case {
    const char* name;
    std::vector<Packet> packets;
    // Passed through classify_process on every packet. nullopt means no process name was known.
    std::optional<std::string_view> process;
    bool inbound;
    // 1-based packet index -> category that fires there; no other packet may fire.
    std::map<std::size_t, ThreatCategory> want;
};

// Builds n packets, the i-th from make(i), with i counting from 0.
std::vector<Packet> repeat(std::size_t n, const std::function<Packet(std::size_t)>& make) {
    std::vector<Packet> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(make(i));
    return out;
}

std::vector<Packet> concat(std::vector<Packet> a, const std::vector<Packet>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// SYN-only probes to ports 10 apart: never adjacent, so never sequential.
Packet syn_probe(std::size_t i) { return {Kind::Tcp, static_cast<std::uint16_t>(1000 + 10 * i), kSyn}; }

// The clock is moved forward by each packet's delay before that packet is observed. Detections are
// keyed by 1-based packet number to match Case::want, and each must name kSrc as its source.
std::map<std::size_t, ThreatCategory> run(const Case& c, ScanTracker& t, Instant& now) {
    std::map<std::size_t, ThreatCategory> got;
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
        const Packet& p = c.packets[i];
        now += p.after;
        std::optional<ThreatDetection> d;
        switch (p.kind) {
            case Kind::Tcp: d = t.observe_tcp(kSrc, p.port, p.flags, classify_process(c.process), c.inbound, now); break;
            case Kind::Udp: d = t.observe_udp(kSrc, p.port, classify_process(c.process), c.inbound, now); break;
            case Kind::Icmp: d = t.observe_icmp(kSrc, classify_process(c.process), c.inbound, now); break;
        }
        if (d) {
            EXPECT_EQ(d->source, kSrc);
            got[i + 1] = d->category;
        }
    }
    return got;
}

TEST(ScanTracker, DetectsPacketSequences) {
    using C = ThreatCategory;
    // Thresholds these cases fix: with no process class, a SYN flood fires at 200 SYNs, a UDP scan
    // at 20 ports and a ping flood at 5 pings. Busy tools need twice that or more (400 SYNs, 40
    // ports, 15 pings). Known apps that are not inbound need 1000 SYNs and 25 pings, and fire no
    // scans or UDP detections.
    const Case cases[] = {
        {"SYN scan at the 20th non-adjacent SYN, breadth scan next, then cooldowns",
         repeat(40, syn_probe), std::nullopt, false, {{20, C::SynScan}, {21, C::ConnectScan}}},
        {"adjacent SYNs: sequential connect scan at the 12th port",
         repeat(20, [](std::size_t i) { return Packet{Kind::Tcp, static_cast<std::uint16_t>(2000 + i), kSyn}; }),
         std::nullopt, false, {{12, C::ConnectScan}, {20, C::SynScan}}},
        {"11 adjacent SYN-ACKs do not fire",
         repeat(11, [](std::size_t i) { return Packet{Kind::Tcp, static_cast<std::uint16_t>(1000 + i), kSyn | kAck}; }),
         std::nullopt, false, {}},
        {"12 adjacent SYN-ACKs fire the sequential scan",
         repeat(12, [](std::size_t i) { return Packet{Kind::Tcp, static_cast<std::uint16_t>(1000 + i), kSyn | kAck}; }),
         std::nullopt, false, {{12, C::ConnectScan}}},
        {"descending ports count as neighbours too",
         repeat(12, [](std::size_t i) { return Packet{Kind::Tcp, static_cast<std::uint16_t>(5000 - i), kAck | kPsh}; }),
         std::nullopt, false, {{12, C::ConnectScan}}},
        {"NULL scan at the second port", {{Kind::Tcp, 1, 0}, {Kind::Tcp, 2, 0}, {Kind::Tcp, 3, 0}},
         std::nullopt, false, {{2, C::NullScan}}},
        {"FIN scan at the second port", {{Kind::Tcp, 1, kFin}, {Kind::Tcp, 7, kFin}}, std::nullopt, false,
         {{2, C::FinScan}}},
        {"XMAS scan at the second port, RST allowed",
         {{Kind::Tcp, 1, kFin | kPsh | kUrg}, {Kind::Tcp, 9, kFin | kPsh | kUrg | kRst}}, std::nullopt,
         false, {{2, C::XmasScan}}},
        {"OS scan from two odd combinations on one port",
         {{Kind::Tcp, 80, 0}, {Kind::Tcp, 80, kFin | kPsh | kUrg}}, std::nullopt, false,
         {{2, C::OsScan}}},
        {"ACK scan at 8 ports without an earlier SYN",
         repeat(8, [](std::size_t i) { return Packet{Kind::Tcp, static_cast<std::uint16_t>(100 + 7 * i), kAck}; }),
         std::nullopt, false, {{8, C::AckScan}}},
        {"no ACK scan after a SYN-only packet",
         concat({{Kind::Tcp, 5, kSyn}},
                repeat(8, [](std::size_t i) { return Packet{Kind::Tcp, static_cast<std::uint16_t>(100 + 7 * i), kAck}; })),
         std::nullopt, false, {}},
        {"breadth connect scan at 20 non-adjacent ports",
         repeat(20, [](std::size_t i) { return Packet{Kind::Tcp, static_cast<std::uint16_t>(100 + 3 * i), kAck | kPsh}; }),
         std::nullopt, false, {{20, C::ConnectScan}}},
        {"SYN flood at 200 SYNs to one port",
         repeat(200, [](std::size_t) { return Packet{Kind::Tcp, 80, kSyn}; }), std::nullopt, false,
         {{200, C::SynFlood}}},
        {"busy tool: SYN flood at 400",
         repeat(400, [](std::size_t) { return Packet{Kind::Tcp, 80, kSyn}; }), "curl", false,
         {{400, C::SynFlood}}},
        {"known app, not inbound: SYN flood at 1000 and no scans",
         repeat(1000, [](std::size_t i) { return Packet{Kind::Tcp, static_cast<std::uint16_t>(1 + i % 60 * 2), kSyn}; }),
         "firefox", false, {{1000, C::SynFlood}}},
        {"UDP scan at 20 ports", repeat(25, [](std::size_t i) { return Packet{Kind::Udp, static_cast<std::uint16_t>(i * 2)}; }),
         std::nullopt, false, {{20, C::UdpScan}}},
        {"busy tool: UDP scan at 40 ports",
         repeat(40, [](std::size_t i) { return Packet{Kind::Udp, static_cast<std::uint16_t>(i * 2)}; }), "python3",
         false, {{40, C::UdpScan}}},
        {"inbound UDP ignored", repeat(30, [](std::size_t i) { return Packet{Kind::Udp, static_cast<std::uint16_t>(i)}; }),
         std::nullopt, true, {}},
        {"known app UDP ignored", repeat(30, [](std::size_t i) { return Packet{Kind::Udp, static_cast<std::uint16_t>(i)}; }),
         "chrome", false, {}},
        {"ping: flood at the 5th, sweep at the 6th", repeat(8, [](std::size_t) { return Packet{Kind::Icmp}; }),
         std::nullopt, false, {{5, C::PingFlood}, {6, C::PingSweep}}},
        {"ping, busy tool: sweep at 5, flood at 15", repeat(15, [](std::size_t) { return Packet{Kind::Icmp}; }),
         "bash", false, {{5, C::PingSweep}, {15, C::PingFlood}}},
        {"ping, known app not inbound: flood at 25 only",
         repeat(26, [](std::size_t) { return Packet{Kind::Icmp}; }), "systemd", false, {{25, C::PingFlood}}},
        {"ping, known app inbound: sweep at 5",
         repeat(6, [](std::size_t) { return Packet{Kind::Icmp}; }), "systemd", true, {{5, C::PingSweep}}},
        {"ping flood again once its 10 s cooldown passed, the pings still within the window",
         repeat(10, [](std::size_t i) {
             // Packet 10 arrives at 10005 ms, exactly 10 s after the flood at packet 5 (5 ms).
             // Together with the pings at 5005 to 5008 ms, that makes five pings in the window, so
             // the flood fires again.
             return Packet{Kind::Icmp, 0, 0, i == 5 ? 5000ms : i == 9 ? 4997ms : 1ms};
         }),
         std::nullopt, false, {{5, C::PingFlood}, {6, C::PingSweep}, {10, C::PingFlood}}},
        {"SYN scan again after 60 s, not after 59",
         repeat(41, [](std::size_t i) {
             Packet p = syn_probe(i);
             // Packet 20 fires at 20 ms. Packets 22 to 40 fall between about 59.02 s and 59.04 s,
             // still inside the cooldown. Packet 41 lands at 60.039 s, 60.019 s after the first
             // detection, so the SYN scan fires again.
             p.after = i == 20 ? 59s : i == 40 ? 1s : 1ms;
             return p;
         }),
         std::nullopt, false, {{20, C::SynScan}, {21, C::ConnectScan}, {41, C::SynScan}}},
        // Floods are rates: only the instants of the last 10 s count.
        {"five pings a minute apart raise nothing",
         repeat(5, [](std::size_t) { return Packet{Kind::Icmp, 0, 0, 60s}; }), std::nullopt, false, {}},
        {"a ping every 2.6 s never holds 5 in the window",
         repeat(40, [](std::size_t) { return Packet{Kind::Icmp, 0, 0, 2600ms}; }), std::nullopt, false, {}},
        {"a ping every 2.5 s holds 5 in the window at the 5th",
         repeat(5, [](std::size_t) { return Packet{Kind::Icmp, 0, 0, 2500ms}; }), std::nullopt, false,
         {{5, C::PingFlood}}},
        {"200 SYNs over an hour raise nothing",
         repeat(200, [](std::size_t) { return Packet{Kind::Tcp, 443, kSyn, 18s}; }), std::nullopt,
         false, {}},
        {"SYNs 51 ms apart never hold 200 in the window",
         repeat(600, [](std::size_t) { return Packet{Kind::Tcp, 80, kSyn, 51ms}; }), std::nullopt,
         false, {}},
        {"200 SYNs 50 ms apart fill the window at the 200th",
         repeat(200, [](std::size_t) { return Packet{Kind::Tcp, 80, kSyn, 50ms}; }), std::nullopt,
         false, {{200, C::SynFlood}}},
        {"400 SYNs within a second from a busy tool",
         repeat(400, [](std::size_t) { return Packet{Kind::Tcp, 80, kSyn, 2ms}; }), "curl", false,
         {{400, C::SynFlood}}},
        {"a flood after a long quiet spell counts only its own SYNs",
         concat(repeat(150, [](std::size_t) { return Packet{Kind::Tcp, 80, kSyn, 1ms}; }),
                repeat(200, [](std::size_t i) { return Packet{Kind::Tcp, 80, kSyn, i == 0 ? 11s : 1ms}; })),
         std::nullopt, false, {{350, C::SynFlood}}},
    };
    // Window edges the rate cases fix: pings 2.5 s apart put the 1st and 5th exactly 10 s apart,
    // and they still count together. At 2.6 s apart, five pings spread over 10.4 s. 200 SYNs 50 ms
    // apart span 9.95 s, but 51 ms apart they span 10.149 s.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Instant now{};
        now += 1h;
        // A fresh tracker for each case, so no counts or cooldowns carry from one case to the
        // next.
        ScanTracker tracker(now);
        // In the quiet-spell case the 11 s gap pushes the first 150 SYNs out of the window. The
        // flood then needs all 200 new SYNs and fires at packet 350 rather than 200.
        EXPECT_EQ(run(c, tracker, now), c.want);
    }
}

TEST(ScanTracker, CompactionClearsAfter65DistinctPorts) {
    Instant now = Instant{} + 1h;
    ScanTracker t(now);
    // ACK|PSH to ports 3 apart: only the breadth scan could fire, at 20 ports.
    for (std::uint16_t i = 0; i < 80; ++i) {
        now += 1ms;
        (void)t.observe_tcp(kSrc, static_cast<std::uint16_t>(i * 3), kAck | kPsh, ProcessClass::Neither, false, now);
        const SourceState& s = t.entry(kSrc);
        // Compaction runs on every 16th packet: 80 is the first multiple of 16 past 65 ports.
        if (i + 1 == 64) {
            // Packet 64 is also a compaction point, but 64 distinct ports is below 65, so the set
            // is kept whole.
            EXPECT_EQ(s.distinct_ports.size(), 64U);
        }
        if (i + 1 == 80) {
            EXPECT_TRUE(s.distinct_ports.empty());
            EXPECT_TRUE(s.port_history.empty());
        }
    }
}

// Collection runs on the clock alone, at most once a minute, and drops the sources idle
// for more than three windows.
TEST(ScanTracker, GarbageCollectionDropsIdleSources) {
    const Instant start = Instant{} + 1h;
    ScanTracker t(start);
    const IpAddr recent = *IpAddr::parse("198.51.100.77");
    (void)t.observe_icmp(kSrc, ProcessClass::Neither, false, start);
    (void)t.observe_icmp(recent, ProcessClass::Neither, false, start + 31s);
    t.maintenance_tick(start + 59s);
    EXPECT_TRUE(t.contains(kSrc));  // idle long enough, but no collection within the minute
    // The first collection falls due a minute after the tracker was built at start. kSrc, idle for
    // 60 s by then, is dropped.
    t.maintenance_tick(start + 60s);
    EXPECT_FALSE(t.contains(kSrc));
    EXPECT_TRUE(t.contains(recent));  // idle 29 s: kept
    t.maintenance_tick(start + 119s);
    EXPECT_TRUE(t.contains(recent));  // the next collection is a minute after the last
    t.maintenance_tick(start + 120s);
    // At 120 s the second collection is due, and recent, idle for 89 s, is dropped.
    EXPECT_FALSE(t.contains(recent));
}

// Regression: a flood with a fresh spoofed source per packet grew the source map until
// the process ran out of memory; the map now stays at its capacity, evicting the
// source seen longest ago.
TEST(ScanTracker, SpoofedSourcesStayWithinCapacity) {
    Instant now = Instant{} + 1h;
    // The tracker allows 1000 sources. Each iteration adds a never-seen address 1 µs after the
    // previous packet.
    ScanTracker t(now, 1000);
    const IpAddr keep = *IpAddr::parse("198.51.100.1");
    for (std::uint32_t i = 0; i < 50'000; ++i) {
        now += 1us;
        (void)t.observe_tcp(IpAddr::v4(0x0B000000U + i), 80, kSyn, ProcessClass::Neither, false, now);
        // keep is touched once every 100 fresh insertions. At most 100 sources are ever newer than
        // it, so it stays well inside the newest 1000.
        if (i % 100 == 0) (void)t.observe_tcp(keep, 80, kSyn, ProcessClass::Neither, false, now);
        ASSERT_LE(t.size(), 1000U);
    }
    EXPECT_EQ(t.size(), 1000U);
    EXPECT_TRUE(t.contains(keep));  // seen recently, so never the one evicted
    EXPECT_TRUE(t.contains(IpAddr::v4(0x0B000000U + 49'999)));
    // The first spoofed source has gone longest without a packet, so it must have been evicted.
    EXPECT_FALSE(t.contains(IpAddr::v4(0x0B000000U)));
}

// A flow's repeated port is only counted, not written to the history: the history it
// stands for (every port in arrival order, cut to the newest 64 on every 16th packet, or
// emptied with the distinct ports once 65 of them were seen) must be exactly that of a
// plain list, through long repeats, alternations and new ports.
TEST(ScanTracker, HeldBackRepeatsKeepThePortHistoryExact) {
    // Each row gives the port of every packet. The test keeps a plain history and a distinct list
    // under the rules above and compares them with the tracker after every packet.
    struct Row {
        const char* name;
        std::function<std::uint16_t(std::size_t)> port;  // the i-th packet's port
        std::size_t packets;
    };
    // In the last row every third packet returns to port 5000 and the rest are new ports. At
    // packet 96, 64 new ports plus 5000 make 65 distinct, so both lists are cleared.
    const Row rows[] = {
        {"one flow", [](std::size_t) { return std::uint16_t{443}; }, 300},
        {"two flows alternating", [](std::size_t i) { return static_cast<std::uint16_t>(i % 2 ? 80 : 443); }, 300},
        {"bursts of a port, then the next",
         [](std::size_t i) { return static_cast<std::uint16_t>(1000 + i / 37); }, 600},
        {"a burst longer than the history, then new ports",
         [](std::size_t i) { return static_cast<std::uint16_t>(i < 150 ? 22 : 2000 + (i * 7) % 50); }, 400},
        {"a scan past 65 ports with repeats between",
         [](std::size_t i) { return static_cast<std::uint16_t>(i % 3 ? 5000 + i : 5000); }, 400},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Instant now = Instant{} + 1h;
        ScanTracker t(now);
        std::vector<std::uint16_t> history;
        std::vector<std::uint16_t> distinct;
        for (std::size_t i = 0; i < r.packets; ++i) {
            now += 1ms;
            const std::uint16_t port = r.port(i);
            (void)t.observe_tcp(kSrc, port, kAck, ProcessClass::Neither, true, now);
            history.push_back(port);
            if (std::find(distinct.begin(), distinct.end(), port) == distinct.end()) distinct.push_back(port);
            // The same cadence as the tracker: on every 16th packet, 65 or more distinct ports
            // empty both lists. Otherwise a history of 65 or more is cut to its newest 64.
            if ((i + 1) % 16 == 0) {
                if (distinct.size() >= 65) {
                    distinct.clear();
                    history.clear();
                } else if (history.size() >= 65) {
                    history.erase(history.begin(), history.end() - 64);
                }
            }
            const SourceState& s = t.entry(kSrc);
            ASSERT_EQ(s.history(), history) << "after packet " << i + 1;
            ASSERT_EQ(s.distinct_ports.size(), distinct.size()) << "after packet " << i + 1;
            // The running distinct count must agree with the size of the distinct set.
            ASSERT_EQ(s.distinct_count, distinct.size());
            // The stored port_history may differ from the plain list because repeats are held
            // back. It must still give the same is_sequential verdict.
            ASSERT_EQ(is_sequential(s.port_history), is_sequential(history));
        }
    }
}

TEST(IsSequential, NeedsTwelveNeighboursAmongTheNewest64) {
    std::vector<std::uint16_t> h;
    // Twelve ports in a row, 100 to 111, are the fewest that count. Popping 111 leaves eleven,
    // which is not enough.
    for (std::uint16_t p = 100; p < 112; ++p) h.push_back(p);
    EXPECT_TRUE(is_sequential(h));
    h.pop_back();
    EXPECT_FALSE(is_sequential(h));
    // Repeats do not break the run: only first occurrences (newest first) count.
    std::vector<std::uint16_t> repeats;
    // Gives 24 entries, 100,100,101,101 up to 111,111. Only the first of each pair counts, which
    // leaves the same twelve neighbours.
    for (std::uint16_t p = 100; p < 112; ++p) repeats.insert(repeats.end(), {p, p});
    EXPECT_TRUE(is_sequential(repeats));
}

}  // namespace
}  // namespace tarvo::detector

namespace tarvo::detector {
namespace {

// The table against a plain model: evictions follow last use, removals keep every
// other source findable (the probe chains survive deletion). Small capacities gather
// few eviction candidates at a time, so most evictions go through a fresh gathering.
TEST(SourceTable, MatchesAnLruModelUnderChurn) {
    // Capacities 1 and 2 evict on nearly every new address, while 17 and 64 mix hits with
    // evictions.
    for (const std::size_t capacity : {std::size_t{1}, std::size_t{2}, std::size_t{17}, std::size_t{64}}) {
        SCOPED_TRACE(capacity);
        SourceTable table(capacity);
        std::vector<IpAddr> model;  // most recently used last
        std::uint32_t x = 12345;
        for (int step = 0; step < 20'000; ++step) {
            // A linear congruential step on 32 bits that wraps through unsigned arithmetic, so
            // each run sees the same address sequence.
            x = x * 1103515245U + 12345U;
            // About twice as many addresses as slots.
            const IpAddr a = IpAddr::v4(0xC6336400U + (x >> 16U) % static_cast<std::uint32_t>(2 * capacity + 22));
            // The bits of x >> 8 fall on a multiple of 50 in about one step of 50, so sweeps come
            // between the accesses.
            if ((x >> 8U) % 50 == 0) {
                // Remove every source whose last byte is odd, as a collection would.
                table.sweep([](const SourceState& s) { return s.packet_count % 2 == 1; },
                            [](SourceState&) {});
                // The model drops the same odd-valued sources and keeps the order of the rest.
                std::erase_if(model, [](const IpAddr& m) { return (m.v4_value() & 1U) == 1; });
            }
            SourceState& s = table.get_or_create(a);
            s.packet_count = a.v4_value();  // remembers its own address
            // An access moves the address to the newest end. A new address in a full model drops
            // the front, the least recently used entry, which is the eviction the table must
            // match.
            std::erase(model, a);
            if (model.size() == capacity) model.erase(model.begin());
            model.push_back(a);
            ASSERT_EQ(table.size(), model.size());
            if (step % 97 == 0) {
                for (const IpAddr& m : model) ASSERT_TRUE(table.contains(m));
            }
        }
        // Every entry still in the model must still hold its own address value, so no entry
        // returns another source's state after the churn.
        for (const IpAddr& m : model) {
            EXPECT_TRUE(table.contains(m));
            EXPECT_EQ(table.get_or_create(m).packet_count, m.v4_value());
        }
    }
}

}  // namespace
}  // namespace tarvo::detector
