#include "response/responder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "policy/rules_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarvo::response {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using detector::ThreatCategory;

IpAddr ip(const char* text) {
    return IpAddr::parse(text).value();
}

// A responder over a blocker whose kernel is a list of scripts, with both clocks in hand.
struct Harness {
    std::vector<std::string> scripts;
    std::chrono::system_clock::time_point wall =
        std::chrono::system_clock::time_point{} + std::chrono::seconds(1'765'000'000);
    std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::time_point{} + 1h;
    blocker::LinuxBlockerPtr blocker;
    exports::ExportQueuePtr exports = std::make_shared<exports::ExportQueue>(64);
    policy::PolicyEnginePtr policy = std::make_shared<policy::PolicyEngine>();
    ResponderOptions options;

    Harness() {
        blocker::LinuxBlockerOptions o;
        o.runner = [this](std::string_view script) -> Expected<Ok, blocker::BlockError> {
            if (script.starts_with("add element")) scripts.emplace_back(script);
            return Ok{};
        };
        o.wall_clock = [this] { return wall; };
        blocker = blocker::LinuxBlocker::create(o);
        exports->set_wanted(true);
        options.config.block_seconds = 100;
        options.config.repeat_factor = 3;
        options.config.max_block_seconds = 500;
        options.blocker = blocker;
        options.exports = exports;
        options.policy = policy;
        options.steady_clock = [this] { return steady; };
        options.wall_clock = [this] { return wall; };
    }
    ResponderPtr make() { return Responder::create(options).value(); }
    // Both clocks move together.
    void advance(std::chrono::seconds d) {
        wall += d;
        steady += d;
    }
    std::vector<exports::ExportEvent> events() {
        std::vector<exports::ExportEvent> out;
        exports::ExportEvent e;
        while (exports->try_pop(e)) out.push_back(e);
        return out;
    }
};

Request detection(const char* source, ThreatCategory category = ThreatCategory::SynScan) {
    Request r;
    r.source = ip(source);
    r.category = category;
    r.event = exports::ExportEvent::make(exports::ExportKind::AutoBlock, exports::ExportSeverity::High,
                                         {}, source, "local", 40000, 22, "TCP", "unknown",
                                         "SYN_SCAN:SYN scan (half-open) — nmap -sS");
    return r;
}

TEST(Responder, BlocksADetectedSourceOnceForItsTime) {
    Harness h;
    const auto responder = h.make();
    test::LogCapture log;
    responder->handle({detection("203.0.113.5"), detection("203.0.113.5")});
    ASSERT_EQ(h.scripts.size(), 1U);
    EXPECT_EQ(h.scripts[0], "add element inet tarvo blocked_ips { 203.0.113.5 timeout 100s }\n");
    const auto listed = h.blocker->list();
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(blocker::describe(listed[0].origin), "Auto");
    EXPECT_EQ(listed[0].reason, "SYN_SCAN");
    EXPECT_EQ(listed[0].expires_at, h.wall + 100s);
    EXPECT_THAT(log.text(), HasSubstr("Auto block installed, ip: \"203.0.113.5\", category: "
                                      "\"SYN_SCAN\", duration_secs: 100"));
    const auto events = h.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_THAT(exports::wire_line(events[0]),
                HasSubstr("\"kind\":\"auto_block\",\"src_ip\":\"203.0.113.5\""));
    EXPECT_THAT(exports::wire_line(events[0]),
                HasSubstr("\"severity\":\"HIGH\",\"duration_secs\":100,\"action\":\"blocked\"}"));
    EXPECT_EQ(responder->blocks_total(), 1U);

    // One more detection of the blocked source changes nothing.
    responder->handle({detection("203.0.113.5", ThreatCategory::SynFlood)});
    EXPECT_EQ(h.scripts.size(), 1U);
    EXPECT_TRUE(h.events().empty());
}

// Monitor mode reports what it would block, with the same fields, once per would-be block.
TEST(Responder, MonitorModeReportsAndBlocksNothing) {
    Harness h;
    h.options.dry_run = true;
    const auto responder = h.make();
    test::LogCapture log;
    responder->handle({detection("203.0.113.6")});
    responder->handle({detection("203.0.113.6")});
    EXPECT_TRUE(h.scripts.empty());
    EXPECT_TRUE(h.blocker->list().empty());
    EXPECT_EQ(test::count_of(log.text(), "Would block (Monitor mode), ip: \"203.0.113.6\""), 1U);
    const auto events = h.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_THAT(exports::wire_line(events[0]),
                HasSubstr("\"duration_secs\":100,\"action\":\"would_block\"}"));
    EXPECT_EQ(responder->would_block_total(), 1U);
    EXPECT_EQ(responder->blocks_total(), 0U);
    // Once the would-be block has run out, the next detection is reported again, longer.
    h.advance(101s);
    responder->handle({detection("203.0.113.6")});
    EXPECT_THAT(log.text(), HasSubstr("ip: \"203.0.113.6\", category: \"SYN_SCAN\", duration_secs: 300"));
}

// A source blocked again within a day gets factor x its last duration, up to the ceiling;
// a day later it starts over.
TEST(Responder, RepeatOffendersGetLongerBlocks) {
    Harness h;
    const auto responder = h.make();
    const struct {
        std::chrono::seconds wait;  // before the detection
        const char* element;
    } steps[] = {
        {0s, "timeout 100s"},
        {101s, "timeout 300s"},
        {301s, "timeout 500s"},   // 900 capped at max_block_seconds
        {501s, "timeout 500s"},
        {25h, "timeout 100s"},    // a day after the last block: a first offence again
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.element);
        h.advance(s.wait);
        h.scripts.clear();
        responder->handle({detection("198.51.100.9")});
        ASSERT_EQ(h.scripts.size(), 1U);
        EXPECT_THAT(h.scripts[0], HasSubstr(s.element));
    }
}

// Sources the host must never cut itself off from: each refusal counted, and logged at
// most once a minute per reason.
TEST(Responder, ExemptSourcesAreRefusedAndCounted) {
    Harness h;
    h.options.exemptions.own = {ip("192.0.2.1")};
    h.options.exemptions.trusted = {IpNetwork::parse("10.9.0.0/16").value()};
    h.options.exemptions.gateways = {ip("192.0.2.254")};
    h.options.exemptions.name_servers = {ip("2001:db8::53")};
    h.options.exemptions.peers = {ip("198.51.100.80")};
    h.policy->replace_rules(policy::parse_rules(
        "- {id: ok, name: Partner, action: Allow, conditions: {src_ips: [203.0.113.64/26]}}\n"
        "- {id: off, name: Off, action: Allow, enabled: false, conditions: {src_ips: [203.0.113.200]}}\n"
        "- {id: any, name: Web, action: Allow, conditions: {dst_ports: [80]}}\n"));
    const auto responder = h.make();
    const struct {
        const char* source;
        std::optional<Refusal> refusal;  // nullopt: blocked
    } cases[] = {
        {"192.0.2.1", Refusal::OwnAddress},
        {"::ffff:192.0.2.1", Refusal::OwnAddress},
        {"127.0.0.9", Refusal::SpecialAddress},
        {"0.0.0.0", Refusal::SpecialAddress},
        {"255.255.255.255", Refusal::SpecialAddress},
        {"224.0.0.5", Refusal::SpecialAddress},
        {"169.254.3.4", Refusal::SpecialAddress},
        {"fe80::1", Refusal::SpecialAddress},
        {"ff02::1", Refusal::SpecialAddress},
        {"10.9.200.1", Refusal::Trusted},
        {"192.0.2.254", Refusal::Gateway},
        {"2001:db8::53", Refusal::NameServer},
        {"198.51.100.80", Refusal::Peer},
        {"203.0.113.70", Refusal::AllowRule},
        // A disabled rule, or one that does not name the source, exempts nobody.
        {"203.0.113.200", std::nullopt},
        {"203.0.113.9", std::nullopt},
    };
    test::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        h.scripts.clear();
        const auto before = c.refusal ? responder->refusals(*c.refusal) : 0;
        responder->handle({detection(c.source)});
        EXPECT_EQ(h.scripts.size(), c.refusal ? 0U : 1U);
        if (c.refusal) {
            EXPECT_EQ(responder->refusals(*c.refusal), before + 1);
        }
    }
    EXPECT_EQ(test::count_of(log.text(), "Auto block refused, reason: \"special_address\""), 1U);
    EXPECT_THAT(log.text(), HasSubstr("Auto block refused, reason: \"gateway\", ip: \"192.0.2.254\""));
    // A minute later the held-back refusals are told with the next one.
    h.advance(61s);
    responder->handle({detection("127.0.0.1")});
    EXPECT_THAT(log.text(), HasSubstr("reason: \"special_address\", ip: \"127.0.0.1\", category: "
                                      "\"SYN_SCAN\", suppressed: 6"));
}

TEST(Responder, CountAndRateLimits) {
    Harness h;
    h.options.config.max_blocks = 3;
    h.options.config.max_new_per_second = 2;
    const auto responder = h.make();
    responder->handle({detection("203.0.113.1"), detection("203.0.113.2"), detection("203.0.113.3")});
    EXPECT_EQ(h.blocker->auto_blocks(), 2U);
    EXPECT_EQ(responder->refusals(Refusal::Rate), 1U);
    h.advance(1s);
    responder->handle({detection("203.0.113.3"), detection("203.0.113.4")});
    EXPECT_EQ(h.blocker->auto_blocks(), 3U);
    EXPECT_EQ(responder->refusals(Refusal::MaxBlocks), 1U);
    // Room again once a block has run out.
    h.advance(101s);
    (void)h.blocker->list();  // the blocker forgets lapsed blocks when it lists
    responder->handle({detection("203.0.113.4")});
    EXPECT_EQ(h.blocker->auto_blocks(), 1U);
}

// A block the kernel's timeout lifted leaves room under max_blocks although nobody has
// listed the blocks since: the blocker alone would count it until a listing.
TEST(Responder, LapsedBlocksLeaveRoomUnderTheCap) {
    Harness h;
    h.options.config.max_blocks = 1;
    const auto responder = h.make();
    responder->handle({detection("203.0.113.1")});
    responder->handle({detection("203.0.113.2")});
    EXPECT_EQ(responder->refusals(Refusal::MaxBlocks), 1U);
    h.advance(101s);
    responder->handle({detection("203.0.113.2")});
    EXPECT_EQ(responder->refusals(Refusal::MaxBlocks), 1U);
    EXPECT_EQ(responder->blocks_total(), 2U);
    EXPECT_EQ(h.blocker->auto_blocks(), 1U);
}

// An operator who lifts an automatic block is not overruled by the same attack going on;
// once the source has been quiet for a while, a new attack is blocked again.
TEST(Responder, OperatorUnblockHoldsWhileTheAttackGoesOn) {
    Harness h;
    const auto responder = h.make();
    responder->handle({detection("203.0.113.20")});
    ASSERT_TRUE(h.blocker->unblock(ip("203.0.113.20")).value());
    h.scripts.clear();
    for (int i = 0; i < 3; ++i) {
        h.advance(5min);
        responder->handle({detection("203.0.113.20")});
    }
    EXPECT_TRUE(h.scripts.empty());
    EXPECT_EQ(responder->refusals(Refusal::Unblocked), 3U);
    h.advance(11min);
    responder->handle({detection("203.0.113.20")});
    ASSERT_EQ(h.scripts.size(), 1U);
    // Its escalation started over with the pardon.
    EXPECT_THAT(h.scripts[0], HasSubstr("timeout 100s"));
}

TEST(Responder, FullQueueIsCountedNotWaitedFor) {
    Harness h;
    h.options.queue_capacity = 2;
    const auto responder = h.make();
    for (const char* s : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) responder->submit(detection(s));
    EXPECT_EQ(responder->refusals(Refusal::QueueFull), 1U);
    // The consumer takes what was queued, tells the drop, and ends once the queue is closed.
    test::LogCapture log;
    responder->close();
    responder->run();
    EXPECT_EQ(h.blocker->auto_blocks(), 2U);
    EXPECT_THAT(log.text(), HasSubstr("Auto block refused, reason: \"queue_full\", dropped: 1"));
}

// Automatic blocks are kept with their origin and length, written at most once a second,
// and come back from a restart as automatic blocks; one lifted before its write is not kept.
TEST(Responder, AutomaticBlocksAreKeptAndRestored) {
    Harness h;
    test::TempDir dir;
    h.options.store = blocker::BlockStore::open(dir.path(), [&h] { return h.wall; });
    const auto responder = h.make();
    responder->handle({detection("203.0.113.30")});
    h.advance(2s);
    responder->handle({detection("203.0.113.31", ThreatCategory::PingFlood)});  // written with it
    responder->handle({detection("203.0.113.32")});
    ASSERT_TRUE(h.blocker->unblock(ip("203.0.113.32")).value());
    responder->close();
    responder->run();  // takes the lifting, writes what is left

    const auto kept = blocker::BlockStore::open(dir.path(), [&h] { return h.wall; })->entries();
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_EQ(kept[0].ip, ip("203.0.113.30"));
    EXPECT_EQ(kept[0].category, "SYN_SCAN");
    EXPECT_EQ(kept[0].duration_secs, 100U);
    EXPECT_EQ(kept[1].category, "PING_FLOOD");

    Harness restarted;
    restarted.wall = h.wall + 50s;
    const auto done = blocker::restore_blocks(
        *blocker::BlockStore::open(dir.path(), [&restarted] { return restarted.wall; }),
        *restarted.blocker, restarted.wall);
    EXPECT_EQ(done.restored.size(), 2U);
    ASSERT_EQ(restarted.scripts.size(), 1U);
    EXPECT_THAT(restarted.scripts[0], HasSubstr("203.0.113.30 timeout 48s"));
    EXPECT_EQ(restarted.blocker->auto_blocks(), 2U);
}

// A kernel that refuses every element: each failure counted, one line a minute.
TEST(Responder, KernelRefusalsAreCountedAndLoggedOnceAMinute) {
    Harness h;
    blocker::LinuxBlockerOptions o;
    o.runner = [](std::string_view script) -> Expected<Ok, blocker::BlockError> {
        if (!script.starts_with("add element")) return Ok{};
        return Unexpected(blocker::BlockError::nftables("libnftables: Error: Could not process rule: "
                                                        "Operation not permitted"));
    };
    h.options.blocker = blocker::LinuxBlocker::create(o);
    const auto responder = h.make();
    test::LogCapture log;
    responder->handle({detection("203.0.113.40"), detection("203.0.113.41")});
    responder->handle({detection("203.0.113.42")});
    EXPECT_EQ(responder->refusals(Refusal::BlockFailed), 3U);
    EXPECT_EQ(test::count_of(log.text(), "Auto block failed"), 1U);
    EXPECT_THAT(log.text(), HasSubstr("Auto block failed, ip: \"203.0.113.40\", error: \"nftables "
                                      "error: libnftables: Error: Could not process rule: Operation "
                                      "not permitted\", suppressed: 0"));
    EXPECT_EQ(h.options.blocker->auto_blocks(), 0U);
}

TEST(Responder, UnknownCategoryIsAConfigurationError) {
    Harness h;
    h.options.config.categories = {"SYN_SCAN", "PORT_KNOCK"};
    const auto created = Responder::create(h.options);
    ASSERT_FALSE(created.has_value());
    EXPECT_THAT(created.error(), HasSubstr("response.categories: unknown category `PORT_KNOCK`"));
    h.options.config.categories = {"PING_SWEEP"};
    const auto responder = h.make();
    EXPECT_TRUE(responder->wants(ThreatCategory::PingSweep));
    EXPECT_FALSE(responder->wants(ThreatCategory::SynScan));
}

TEST(ExemptionSources, ReadTheSystemsFiles) {
    test::TempDir dir;
    test::write_file(dir / "route",
                     "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                     "eth0\t00000000\tFE01A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                     "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
                     "wg0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n");
    test::write_file(dir / "ipv6_route",
                     "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                     "20010db8000000000000000000000001 00000400 00000001 00000000 00000003 eth0\n"
                     "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
                     "20010db80000000000000000000000fe 00000100 00000001 00000000 00000003 eth0\n");
    EXPECT_EQ(default_gateways(dir.path()),
              (std::vector<IpAddr>{ip("192.168.1.254"), ip("2001:db8::1")}));
    EXPECT_TRUE(default_gateways(dir / "absent").empty());

    test::write_file(dir / "resolv.conf",
                     "# generated\nsearch example.org\nnameserver 192.0.2.53\n"
                     "nameserver   2001:db8::35\nnameserver fe80::1%eth0\nnameserver bogus\n"
                     "options edns0\n");
    EXPECT_EQ(name_servers(dir / "resolv.conf"),
              (std::vector<IpAddr>{ip("192.0.2.53"), ip("2001:db8::35"), ip("fe80::1")}));

    const struct {
        const char* url;
        std::vector<IpAddr> addresses;
    } urls[] = {
        {"https://192.0.2.9:8443/hook", {ip("192.0.2.9")}},
        {"http://[2001:db8::5]:443/x?y", {ip("2001:db8::5")}},
        {"http://user:pw@198.51.100.7/", {ip("198.51.100.7")}},
        {"not a url", {}},
    };
    for (const auto& u : urls) {
        SCOPED_TRACE(u.url);
        EXPECT_EQ(url_addresses(u.url), u.addresses);
    }
}

}  // namespace
}  // namespace tarvo::response
