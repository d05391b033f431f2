/*
 * Checks that PolicyEngine picks the first rule, in list order, whose every condition holds for a
 * packet. Rules come either from parse_rules on YAML text or are built directly as PolicyRule
 * values. A case table pins down matching details such as address families, protocol names and
 * port zero, and one test shows that a result from evaluate stays readable after replace_rules. A
 * seeded random test compares PolicyEngine::first_match on a RuleSet with a plain walk over
 * RuleSet::rules. A large-set test shows the source-address index refusing to narrow while lookups
 * stay correct.
 */
#include "policy/engine.h"

#include <gtest/gtest.h>

#include "policy/rules_file.h"
#include "support/packets.h"

namespace tarvo::policy {
namespace {

using test::packet;

// Each case builds a fresh engine from its own YAML, so cases share no state; matched is the id of
// the rule expected to win, or nullopt when none should.
TEST(PolicyEngine, FirstMatchWins) {
    using P = capture::Protocol;
    struct Case {
        const char* name;
        const char* rules;
        capture::PacketInfo packet;
        std::optional<std::string> matched;  // rule id
    };
    const Case cases[] = {
        {"empty list", "", packet(P::tcp(), "192.0.2.1", 1, "10.0.0.5", 2), std::nullopt},
        {"first of two matches",
         "- {id: first, name: a, action: Alert, conditions: {dst_ports: [80]}}\n"
         "- {id: second, name: b, action: Block, conditions: {}}\n",
         packet(P::tcp(), "192.0.2.1", 1, "10.0.0.5", 80), "first"},
        {"order holds across rules with and without a port condition",
         "- {id: p1, name: a, action: Alert, conditions: {dst_ports: [80], protocols: [udp]}}\n"
         "- {id: any, name: b, action: Block, conditions: {protocols: [tcp]}}\n"
         "- {id: p2, name: c, action: Allow, conditions: {dst_ports: [443, 80]}}\n",
         packet(P::tcp(), "192.0.2.1", 1, "10.0.0.5", 80), "any"},
        {"a later rule naming the port",
         "- {id: any, name: b, action: Block, conditions: {protocols: [icmp]}}\n"
         "- {id: p2, name: c, action: Allow, conditions: {dst_ports: [443, 80, 80]}}\n",
         packet(P::tcp(), "192.0.2.1", 1, "10.0.0.5", 80), "p2"},
        {"a condition-less rule matches everything",
         "- {id: all, name: a, action: Block, conditions: {}}\n",
         packet(P::other(47), "2001:db8::1", 0, "2001:db8::2", 0), "all"},
        {"IPv4 address does not match its mapped IPv6 form",
         "- {id: v4, name: a, action: Block, conditions: {dst_ips: [10.0.0.5]}}\n",
         packet(P::tcp(), "2001:db8::1", 1, "::ffff:10.0.0.5", 2), std::nullopt},
        {"IPv4 address matches itself",
         "- {id: v4, name: a, action: Block, conditions: {dst_ips: [10.0.0.5]}}\n",
         packet(P::tcp(), "192.0.2.1", 1, "10.0.0.5", 2), "v4"},
        {"network contains",
         "- {id: net, name: a, action: Block, conditions: {src_ips: [\"2001:db8::/32\"]}}\n",
         packet(P::udp(), "2001:db8:ab::9", 1, "2001:db9::1", 2), "net"},
        {"network of the other family",
         "- {id: net, name: a, action: Block, conditions: {src_ips: [0.0.0.0/0]}}\n",
         packet(P::udp(), "2001:db8:ab::9", 1, "2001:db9::1", 2), std::nullopt},
        {"other matches GRE",
         "- {id: o, name: a, action: Alert, conditions: {protocols: [other]}}\n",
         packet(P::other(47), "192.0.2.1", 0, "10.0.0.5", 0), "o"},
        {"other does not match TCP",
         "- {id: o, name: a, action: Alert, conditions: {protocols: [other]}}\n",
         packet(P::tcp(), "192.0.2.1", 1, "10.0.0.5", 2), std::nullopt},
        {"protocol names ignore case",
         "- {id: i6, name: a, action: Alert, conditions: {protocols: [IcmpV6]}}\n",
         packet(P::icmpv6(), "2001:db8::1", 0, "2001:db8::2", 0), "i6"},
        {"port 0 matches ICMP",
         "- {id: zero, name: a, action: Alert, conditions: {dst_ports: [0]}}\n",
         packet(P::icmp(), "192.0.2.1", 0, "10.0.0.5", 0), "zero"},
        {"every condition must hold",
         "- {id: both, name: a, action: Alert, conditions: {dst_ports: [53], protocols: [tcp]}}\n",
         packet(P::udp(), "192.0.2.1", 1, "10.0.0.5", 53), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PolicyEngine engine(parse_rules(c.rules));
        const auto rule = engine.evaluate(c.packet);
        // Comparing optional ids makes a wrong winner and a missing one fail alike, with both ids
        // printed.
        EXPECT_EQ(rule ? std::optional(rule->id) : std::nullopt, c.matched);
    }
}

TEST(PolicyEngine, AMatchOutlivesAReplacement) {
    PolicyEngine engine(parse_rules("- {id: old, name: a, action: Block, conditions: {}}\n"));
    const auto held =
        engine.evaluate(packet(capture::Protocol::tcp(), "192.0.2.1", 1, "10.0.0.5", 2));
    // The swap comes between the lookup and the reads of its result, which is the order under
    // test; the engine alone then matches nothing.
    engine.replace_rules({});
    ASSERT_TRUE(held);
    EXPECT_EQ(held->id, "old");  // still valid: it keeps its list alive
    EXPECT_FALSE(engine.evaluate(packet(capture::Protocol::tcp(), "192.0.2.1", 1, "10.0.0.5", 2)));
}

// The candidate lists (by destination port and by address reach) against a plain walk
// over every rule: over random rule sets drawn from a small universe, so that rules
// overlap, both must pick the same rule for every packet.
TEST(PolicyEngine, IndexedLookupAgreesWithAWalkOverEveryRule) {
    // Networks that nest, touch and end where another starts, and addresses at the edges.
    const char* addresses[] = {"192.0.2.1",   "192.0.2.77",    "192.0.2.255",
                               "198.51.100.5", "10.0.0.1",     "2001:db8::1",
                               "2001:db8:1::5", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff",
                               "::ffff:192.0.2.1"};
    const char* networks[] = {"192.0.2.0/24",  "192.0.2.77/32",   "192.0.2.255/32", "198.51.100.4/30",
                              "10.0.0.0/8",    "2001:db8::/32",   "2001:db8:1::/48",
                              "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff/128", "::ffff:0:0/96",
                              "0.0.0.0/0"};
    const std::uint16_t ports[] = {0, 22, 53, 80, 443};
    const char* protocols[] = {"tcp", "udp", "icmp", "other"};
    const capture::Protocol kinds[] = {capture::Protocol::tcp(), capture::Protocol::udp(),
                                       capture::Protocol::icmp(), capture::Protocol::other(47)};
    // A linear congruential generator with a fixed seed draws the same rule sets and packets on
    // every run, so a failure reported by round and packet number can be reproduced; shifting by
    // 16 drops the low bits, whose period is short in such a generator.
    std::uint32_t x = 7;
    const auto next = [&x](std::uint32_t n) {
        x = x * 1103515245U + 12345U;
        return (x >> 16U) % n;
    };
    // Half the time the optional field stays absent; otherwise it becomes present with zero to
    // three elements drawn from the pool, duplicates allowed. Network strings go through
    // IpNetwork::parse, and every other pool element goes through the element type's constructor.
    const auto some = [&](auto& field, const auto& pool) {
        if (next(2) == 0) return;
        field.emplace();
        for (std::uint32_t k = next(4); k > 0; --k) {  // 0 elements: a present, empty list
            using T = typename std::decay_t<decltype(*field)>::value_type;
            const auto& v = pool[next(static_cast<std::uint32_t>(std::size(pool)))];
            if constexpr (std::is_same_v<T, IpNetwork>) {
                field->push_back(*IpNetwork::parse(v));
            } else {
                field->push_back(T(v));
            }
        }
    };
    for (int round = 0; round < 300; ++round) {
        // One to twelve rules per round, each with its index as its id, so a failing pointer names
        // a position.
        std::vector<PolicyRule> rules(1 + next(12));
        for (std::size_t i = 0; i < rules.size(); ++i) {
            PolicyRule& r = rules[i];
            r.id = std::to_string(i);
            r.action = next(2) == 0 ? RuleAction::Block : RuleAction::Alert;
            some(r.src_ips, networks);
            some(r.dst_ips, networks);
            some(r.src_ports, ports);
            some(r.dst_ports, ports);
            some(r.protocols, protocols);
            // Hand-built rules fill in protocols first and derive the mask afterwards, before the
            // rule joins a RuleSet.
            r.derive_protocol_mask();
        }
        const PolicyEngine::RuleSet set(rules);
        for (int k = 0; k < 200; ++k) {
            // Drawn one by one: the order of a call's arguments is the compiler's choice.
            const char* src = addresses[next(9)];
            const char* dst = addresses[next(9)];
            const auto sport = ports[next(5)];
            const auto dport = ports[next(5)];
            const auto p = packet(kinds[next(4)], src, sport, dst, dport);
            const PolicyRule* walked = nullptr;
            // The reference search runs over set.rules, the same list first_match searches, so the
            // two pointers are comparable and a null on both sides means neither search found a
            // rule.
            for (const auto& r : set.rules) {
                if (r.matches(p)) {
                    walked = &r;
                    break;
                }
            }
            const PolicyRule* indexed = PolicyEngine::first_match(set, p);
            ASSERT_EQ(indexed, walked) << "round " << round << ", packet " << k;
        }
    }
}

// Thousands of rules for every source, mixed with thousands for single sources, would
// list every broad rule in every piece: the index gives up narrowing instead of growing
// past its bound, and evaluation stays right.
TEST(PolicyEngine, AnAddressIndexTooLargeIsNotBuilt) {
    std::vector<PolicyRule> rules;
    for (std::uint32_t i = 0; i < 2100; ++i) {
        PolicyRule broad;
        broad.id = "broad" + std::to_string(i);
        broad.src_ips = std::vector{*IpNetwork::parse("0.0.0.0/0")};
        broad.dst_ports = std::vector<std::uint16_t>{static_cast<std::uint16_t>(1000 + i)};
        PolicyRule single;
        single.id = "single" + std::to_string(i);
        single.src_ips = std::vector{IpNetwork(IpAddr::v4(0xC6120000U + 2 * i), 32)};
        rules.push_back(std::move(broad));
        rules.push_back(std::move(single));
    }
    const PolicyEngine::RuleSet set(std::move(rules));
    // narrows() is false: with this many broad rules the source index is not built, so first_match
    // must reach the answers below without it.
    EXPECT_FALSE(set.by_src_ip.narrows());
    const std::pair<capture::PacketInfo, std::string> cases[] = {
        {packet(capture::Protocol::tcp(), "198.18.0.0", 1, "10.0.0.5", 1000), "broad0"},
        {packet(capture::Protocol::tcp(), "198.18.0.2", 1, "10.0.0.5", 80), "single1"},
        {packet(capture::Protocol::tcp(), "198.18.0.2", 1, "10.0.0.5", 3099), "single1"},
        {packet(capture::Protocol::tcp(), "198.18.16.102", 1, "10.0.0.5", 3099), "broad2099"},
    };
    for (const auto& [p, id] : cases) {
        const PolicyRule* rule = PolicyEngine::first_match(set, p);
        ASSERT_NE(rule, nullptr);
        EXPECT_EQ(rule->id, id);
    }
    EXPECT_EQ(PolicyEngine::first_match(
                  set, packet(capture::Protocol::tcp(), "198.18.0.1", 1, "10.0.0.5", 80)),
              nullptr);
}

}  // namespace
}  // namespace tarvo::policy
