/*
 * Tests for the stats code: the heartbeat strip, the JSON text of a LiveStats snapshot, the
 * per-process ProcStats table, and the Publication that turns counters, ProcStats and rings into
 * queued snapshots. Time is never waited on: each test takes one steady_clock point and passes
 * offsets from it, so intervals, idle ages and rates come out exact. ProcStatsTest counts packets
 * through a helper, and PublicationTest connects shared GlobalCounters, a bounded StatsQueue and
 * three rings to one Publication. Snapshots are read back either straight from the queue with
 * try_pop or through publish_pending into a LiveStatsHolder.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "stats/live_stats.h"
#include "stats/proc_stats.h"
#include "stats/publication.h"
#include "support/log_capture.h"
#include "util/ring.h"

namespace tarvo::stats {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every counted packet goes from kLocal to kPeer unless a test gives another destination; the
// parses are dereferenced unchecked, so both literals must parse.
const IpAddr kLocal = *IpAddr::parse("10.0.0.1");
const IpAddr kPeer = *IpAddr::parse("192.0.2.7");

// The expectations fit this rule: each sample is divided by the scale, multiplied by four and
// rounded, and the result picks one of `_ . - ^ |`. The strip is 30 characters, left-filled with
// '_'. For {1.25, 10, 6.25} the scale is 10, so 0.5 rounds to 1 ('.') and 2.5 rounds to 3 ('^').
TEST(Heartbeat, ScalesSamplesToTheLargestOrOne) {
    struct Case {
        const char* name;
        std::vector<double> samples;
        std::string expected;
    };
    // If the oldest sample were drawn, the scale would be 100 and 2.0 would give 0.08, which is
    // '_'. Only because it is dropped does 2.0 become the scale and draw '|'.
    std::vector<double> thirty_one(31, 0.0);
    thirty_one.front() = 100.0;  // dropped: only the newest 30 are drawn
    thirty_one.back() = 2.0;
    const Case cases[] = {
        {"empty", {}, std::string(30, '_')},
        {"0, 5, 10", {0, 5, 10}, std::string(27, '_') + "_-|"},
        {"all below 1.0: the scale is 1.0", {0.4}, std::string(29, '_') + "-"},
        {"halves round away from zero", {1.25, 10, 6.25}, std::string(27, '_') + ".|^"},
        {"negative and above the top clamp", {-3, 8}, std::string(28, '_') + "_|"},
        {"thirty idle rounds", std::vector<double>(30, 0.0), std::string(30, '_')},
        {"newest thirty", thirty_one, std::string(29, '_') + "|"},
    };
    for (const auto& c : cases) {
        // Names the failing case in the output, since all cases share one EXPECT.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(heartbeat(c.samples), c.expected);
    }
}

// A default holder serialises divisor 0 as it stands; only publish_pending turns 0 into 1.
TEST(LiveStatsJson, EmptyHolderIsTheDocumentedObject) {
    LiveStatsHolder holder;
    EXPECT_EQ(holder.json(),
              R"j({"packet_count":0,"block_count":0,"alert_count":0,"pps":0.0,"avg_pps":0.0,)j"
              R"j("runtime_secs":0.0,"heartbeat":"","top_procs":[],"recent_threats":[],)j"
              R"j("recent_logs":[],"normal_logs":[],"normal_logging_enabled":false,)j"
              R"j("normal_sample_divisor":0})j");
}

// Keys come in a fixed order, and doubles always carry a fraction (150.0). 8.125 is exact in
// binary, so it prints without rounding, and a non-finite avg_pps becomes null.
TEST(LiveStatsJson, FullSnapshotKeepsKeyOrderAndNumberForms) {
    LiveStats s;
    s.packet_count = 1200;
    s.block_count = 3;
    s.alert_count = 4;
    s.pps = 150.0;
    s.avg_pps = std::numeric_limits<double>::infinity();
    s.runtime_secs = 8.125;
    s.heartbeat = "__|";
    // The fields in aggregate order match the JSON keys: pid, name, packets, bytes, blocked,
    // alerted, unique_dsts, protocol_cnt.
    s.top_procs = {{42, "curl", 10, 600, 1, 2, 3, 1}};
    s.recent_threats = {"[HIGH] SYN_SCAN | src=192.0.2.7 | SYN scan"};
    s.recent_logs = {logger::LogEntry::make("12:00:00.000", logger::LogLevel::Block, "192.0.2.7",
                                            "10.0.0.1", 40000, 23, "TCP", "curl", "proc=curl(42)")};
    s.normal_logs = {logger::LogEntry::make("12:00:01.500", logger::LogLevel::Normal, "10.0.0.1",
                                            "192.0.2.7", 53, 40001, "UDP", "unknown", "allow")};
    s.normal_logging_enabled = true;
    s.normal_sample_divisor = 100;
    EXPECT_EQ(to_json_text(s),
              R"j({"packet_count":1200,"block_count":3,"alert_count":4,"pps":150.0,"avg_pps":null,)j"
              R"j("runtime_secs":8.125,"heartbeat":"__|","top_procs":[{"pid":42,"name":"curl",)j"
              R"j("packets":10,"bytes":600,"blocked":1,"alerted":2,"unique_dsts":3,"protocol_cnt":1}],)j"
              R"j("recent_threats":["[HIGH] SYN_SCAN | src=192.0.2.7 | SYN scan"],)j"
              R"j("recent_logs":[{"time":"12:00:00.000","level":"block","src_ip":"192.0.2.7",)j"
              R"j("dst_ip":"10.0.0.1","src_port":40000,"dst_port":23,"proto":"TCP","process":"curl",)j"
              R"j("detail":"proc=curl(42)"}],"normal_logs":[{"time":"12:00:01.500","level":"normal",)j"
              R"j("src_ip":"10.0.0.1","dst_ip":"192.0.2.7","src_port":53,"dst_port":40001,"proto":"UDP",)j"
              R"j("process":"unknown","detail":"allow"}],"normal_logging_enabled":true,)j"
              R"j("normal_sample_divisor":100})j");
}

// A name that is not UTF-8 must not make serialising fail (the dashboard would answer 500).
TEST(LiveStatsJson, BytesThatAreNotUtf8AreReplaced) {
    LiveStats s;
    // The explicit length keeps the two bytes after "bad" in the string; each of them must come
    // out as U+FFFD (EF BF BD).
    s.top_procs = {{7, std::string("bad\xff\xfe", 5), 1, 1, 0, 0, 1, 1}};
    const std::string text = to_json_text(s);
    EXPECT_NE(text.find("\"name\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos) << text;
}

class ProcStatsTest : public ::testing::Test {
protected:
    // Every packet from this helper is 100 bytes of protocol 6, named "p<pid>", from kLocal.
    void count(std::uint32_t pid, Clock::time_point at, const IpAddr& dst = kPeer) {
        procs.count_packet(pid, fmt::format("p{}", pid), 100, kLocal, dst, 6, at);
    }
    Clock::time_point t0 = Clock::now();
    ProcStats procs;
};

// The table holds 512 processes. A new one gets in only by evicting an entry idle for strictly
// more than 300 s; otherwise count_packet returns false.
TEST_F(ProcStatsTest, FullTableDropsIdleProcessesFirstThenRefuses) {
    // 511 busy processes and one idle for exactly 300 s at the time of the 513th.
    const auto later = t0 + 300s;
    // pid 1 is the only process last seen at t0; all the others are seen at `later`.
    count(1, t0);
    for (std::uint32_t pid = 2; pid <= 512; ++pid) count(pid, later);
    ASSERT_EQ(procs.size(), 512U);
    // Idle for exactly 300 s: it stays, so there is no room.
    EXPECT_FALSE(procs.count_packet(9000, "new", 100, kLocal, kPeer, 6, later));
    EXPECT_NE(procs.find(1), nullptr);
    // One nanosecond more and it makes room.
    EXPECT_TRUE(procs.count_packet(9000, "new", 100, kLocal, kPeer, 6, later + 1ns));
    EXPECT_EQ(procs.find(1), nullptr);
    EXPECT_NE(procs.find(9000), nullptr);
    EXPECT_EQ(procs.size(), 512U);
}

// All 512 entries are seen at t0, so none is idle long enough to evict and every new pid is
// refused. A warning needs 10 s or more since the last one. Its count covers the drops since the
// previous warning, including its own: the drops at 1 s, 9 s and 10 s give 3. dropped_total keeps
// all five.
TEST_F(ProcStatsTest, FullTableWarnsAtMostEveryTenSecondsWithTheCount) {
    test::LogCapture log;
    for (std::uint32_t pid = 1; pid <= 512; ++pid) count(pid, t0);
    const struct {
        Clock::duration at;
        std::uint32_t pid;
        const char* expected;  // nullptr: no line
    } steps[] = {
        {0s, 600, "pid: 600, max: 512, dropped: 1"},
        {1s, 601, nullptr},
        {9s, 602, nullptr},
        {10s, 603, "pid: 603, max: 512, dropped: 3"},
        {12s, 604, nullptr},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.pid);
        EXPECT_FALSE(procs.count_packet(s.pid, "x", 1, kLocal, kPeer, 6, t0 + s.at));
        const std::string fresh = log.take();
        if (s.expected == nullptr) {
            EXPECT_EQ(fresh.find("proc_stats full"), std::string::npos) << fresh;
        } else {
            EXPECT_NE(fresh.find("proc_stats full — dropping attribution"), std::string::npos) << fresh;
            EXPECT_NE(fresh.find(s.expected), std::string::npos) << fresh;
        }
    }
    EXPECT_EQ(procs.dropped_total(), 5U);
}

// unique_dsts and protocol_cnt grow by what is new within the current window. With one destination
// and one protocol, each window adds 1 to each.
TEST_F(ProcStatsTest, CountsWindowsAndKeepsTheFirstName) {
    // One destination for 20 s of steady traffic: one distinct destination per 5 s window.
    for (int second = 0; second < 20; ++second) {
        const auto at = t0 + std::chrono::seconds(second);
        count(5, at);
        // Resets fall after the count at seconds 4, 9, 14 and 19, closing four windows of five
        // packets. The two packets at 20 s open a fifth window.
        if (second % 5 == 4) procs.reset_window(at);
    }
    // The UDP packets add a new protocol to the window, and their name is ignored because the
    // entry already has one.
    procs.count_packet(5, "renamed", 100, kLocal, kPeer, 17, t0 + 20s);
    procs.count_packet(5, "renamed", 100, kLocal, kPeer, 17, t0 + 20s);
    const ProcStats::Entry* e = procs.find(5);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, "p5");
    EXPECT_EQ(e->packets, 22U);
    EXPECT_EQ(e->bytes, 2200U);
    EXPECT_EQ(e->unique_dsts, 5U);   // four windows, then the fifth
    EXPECT_EQ(e->protocol_cnt, 5U);  // TCP in each of four windows, UDP in the fifth
    EXPECT_EQ(e->window_packets, 2U);

    // A process first seen without a name (its stat unreadable) takes the first name a
    // later packet brings, and keeps it.
    for (const char* name : {"", "", "late", "later"}) {
        // Packets with an empty name are still counted (four packets), and only an empty name is
        // ever overwritten.
        procs.count_packet(6, name, 100, kLocal, kPeer, 6, t0 + 21s);
    }
    ASSERT_NE(procs.find(6), nullptr);
    EXPECT_EQ(procs.find(6)->name, "late");
    EXPECT_EQ(procs.find(6)->packets, 4U);
}

TEST_F(ProcStatsTest, WindowSetsStopAt256Addresses) {
    // Three hundred consecutive addresses: the window set stops at 256, so the other 44 add
    // nothing to unique_dsts.
    for (std::uint32_t i = 0; i < 300; ++i) count(8, t0, IpAddr::v4(0xC6336400U + i));
    EXPECT_EQ(procs.find(8)->unique_dsts, 256U);
    procs.reset_window(t0);
    // The reset emptied the set, so an address it refused before is new to the window and counts.
    count(8, t0, IpAddr::v4(0xC6336400U + 299));  // refused before, room again now
    EXPECT_EQ(procs.find(8)->unique_dsts, 257U);
}

TEST_F(ProcStatsTest, AlertsAndBlocksCountOnlyExistingEntries) {
    // With no entry for pid 77, alerts and blocks are dropped rather than creating one.
    procs.count_alert(77, t0);
    procs.count_block(77, t0);
    EXPECT_EQ(procs.size(), 0U);
    count(77, t0);
    procs.count_block(77, t0 + 1s);
    procs.count_alert(77, t0 + 2s);
    const auto* e = procs.find(77);
    EXPECT_EQ(e->blocked, 1U);
    EXPECT_EQ(e->alerted, 1U);
    // Blocks and alerts also advance last_seen, here to the later alert.
    EXPECT_EQ(e->last_seen, t0 + 2s);
}

// Trace: 3 and 2 lead on two blocks each, and 3 wins on alerts. Then 4 leads on alerts alone. The
// rest go by packets: 5, 1, 7, 6, 8. pid 9, with 2 packets, is ninth and cut.
TEST_F(ProcStatsTest, TopListsEightByBlockedThenAlertedThenPackets) {
    // pid: packets, blocks, alerts
    const struct {
        std::uint32_t pid;
        int packets, blocks, alerts;
    } procs_made[] = {
        {1, 50, 0, 0}, {2, 10, 2, 0}, {3, 10, 2, 5}, {4, 1, 0, 3}, {5, 90, 0, 0},
        {6, 20, 0, 0}, {7, 30, 0, 0}, {8, 5, 0, 0},  {9, 2, 0, 0},
    };
    for (const auto& p : procs_made) {
        for (int i = 0; i < p.packets; ++i) count(p.pid, t0);
        for (int i = 0; i < p.blocks; ++i) procs.count_block(p.pid, t0);
        for (int i = 0; i < p.alerts; ++i) procs.count_alert(p.pid, t0);
    }
    std::vector<std::uint32_t> order;
    for (const auto& s : procs.top()) order.push_back(s.pid);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 2, 4, 5, 1, 7, 6, 8}));
}

class PublicationTest : public ::testing::Test {
protected:
    GlobalCountersPtr counters = std::make_shared<GlobalCounters>();
    // In these tests the queue takes four snapshots before it refuses one.
    std::shared_ptr<StatsQueue> queue = std::make_shared<StatsQueue>(kStatsQueueCapacity);
    Clock::time_point start = Clock::now();
    Publication pub{counters, queue, start};
    ProcStats procs;
    Ring<std::string> threats{20};
    Ring<logger::LogEntry> logs{50};
    Ring<logger::LogEntry> normal{10};
    Publication::Rings rings{threats, logs, normal};
};

TEST_F(PublicationTest, DueHalfASecondUnderTrafficAndTwoSecondsIdle) {
    EXPECT_FALSE(pub.hook_due(start + 499ms));
    EXPECT_TRUE(pub.hook_due(start + 500ms));
    EXPECT_FALSE(pub.idle_due(start + 1999ms));
    EXPECT_TRUE(pub.idle_due(start + 2s));
    // Either form restarts both intervals.
    pub.publish_idle(start + 2s, procs, rings);
    EXPECT_FALSE(pub.hook_due(start + 2499ms));
    EXPECT_TRUE(pub.hook_due(start + 2500ms));
    pub.publish_hook(start + 2500ms, procs, rings);
    EXPECT_FALSE(pub.idle_due(start + 4499ms));
    EXPECT_TRUE(pub.idle_due(start + 4500ms));
}

// The idle publication reports pps 0 but keeps the hook's packet baseline of 1000, while the
// interval restarts at 4 s, so the third gives 500 / 2 s = 250. avg_pps of the first is 1000 / 2
// s.
TEST_F(PublicationTest, RatesAndWindowFollowTheHook) {
    threats.push("t1");
    procs.count_packet(9, "nine", 10, kLocal, kPeer, 6, start);
    for (int i = 0; i < 1000; ++i) counters->packet_count.add();
    pub.publish_hook(start + 2s, procs, rings);  // 1000 packets in 2 s
    for (int i = 0; i < 500; ++i) counters->packet_count.add();
    pub.publish_idle(start + 4s, procs, rings);   // no rate, count kept
    pub.publish_hook(start + 6s, procs, rings);   // 500 more in the 2 s since the idle one
    auto first = queue->try_pop();
    auto second = queue->try_pop();
    auto third = queue->try_pop();
    ASSERT_TRUE(first && second && third);
    EXPECT_DOUBLE_EQ(first->pps, 500.0);
    EXPECT_DOUBLE_EQ(first->avg_pps, 500.0);
    EXPECT_DOUBLE_EQ(first->runtime_secs, 2.0);
    EXPECT_EQ(first->recent_threats, std::vector<std::string>{"t1"});
    ASSERT_EQ(first->top_procs.size(), 1U);
    EXPECT_EQ(first->top_procs[0].name, "nine");
    EXPECT_DOUBLE_EQ(second->pps, 0.0);
    EXPECT_EQ(second->packet_count, 1500U);
    EXPECT_DOUBLE_EQ(third->pps, 250.0);
    // The heartbeat samples are each publication's pps: 500, 0 and 250. Scaled by 500 they become
    // 4, 0 and 2, so '|', '_' and '-'.
    EXPECT_EQ(third->heartbeat, std::string(27, '_') + "|_-");
    // The window reset at 6 s (5 s after the start) emptied the window, not the totals.
    EXPECT_EQ(procs.find(9)->window_packets, 0U);
    EXPECT_EQ(procs.find(9)->packets, 1U);
}

// Each publish at 2 s steps queues one snapshot, and the fifth finds the queue full and is counted
// as lost. publish_pending hands the newest queued snapshot to the holder with the given logging
// settings, and returns false once nothing is queued.
TEST_F(PublicationTest, FullQueueDropsTheSnapshotAndTheHolderGetsTheNewestQueued) {
    for (int i = 1; i <= 5; ++i) {
        counters->packet_count.add();
        pub.publish_idle(start + std::chrono::seconds(2 * i), procs, rings);
    }
    EXPECT_EQ(queue->size(), 4U);
    EXPECT_EQ(pub.lost(), 1U);
    LiveStatsHolder holder;
    EXPECT_TRUE(publish_pending(*queue, holder, {true, 0}));
    const LiveStats s = holder.copy();
    EXPECT_EQ(s.packet_count, 4U);  // the fifth was dropped
    EXPECT_TRUE(s.normal_logging_enabled);
    EXPECT_EQ(s.normal_sample_divisor, 1U);  // 0 is taken as 1
    EXPECT_FALSE(publish_pending(*queue, holder, {}));
}

}  // namespace
}  // namespace tarvo::stats
