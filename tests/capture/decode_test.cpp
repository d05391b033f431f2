/*
 * Tests the packet decoder against hand-built frames from support/frames.h. One table of Ethernet
 * frames expects each either decoded into protocol, ports, TCP flags and addresses, or rejected.
 * Every accepted frame is also cut at each shorter length to show a truncated capture is refused.
 * A second table repeats this for other link types through decoder_for, whose decoder fills a
 * caller's PacketInfo and returns a DecodeFailure. Later tests pin the failure reason for each
 * malformed frame, the shape of the failure labels, which link types have a decoder, how padding
 * counts toward length, and the names a Protocol gives.
 */
#include "capture/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "support/frames.h"

namespace tarvo::capture {
namespace {

using namespace tarvo::test;

// Fields a decoded packet must carry; the addresses are compared as the text to_string gives.
struct Want {
    Protocol protocol;
    std::uint16_t src_port;
    std::uint16_t dst_port;
    std::uint8_t flags;
    const char* src;
    const char* dst;
};

// One Ethernet frame with its expected decoding, or nullopt when decode must refuse it.
struct Case {
    const char* name;
    Bytes frame;
    std::optional<Want> want;  // nullopt: undecodable
};

// TCP flag bits: SYN with ACK is 0x12, which is why the syn+ack cases expect 18.
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kAck = 0x10;

const Bytes kTcpSynAck = ipv4(6, tcp(40000, 443, kSyn | kAck));

// Built anew on each call, so every test gets its own copies of the frames. Among the rows, 0xC2
// keeps only SYN (2) because ECE and CWR are dropped, 0x3F gives 63, and non-first fragments
// report other(6) with zero ports since no transport header is read.
std::vector<Case> cases() {
    return {
        {"arp", eth(0x0806, arp()), std::nullopt},
        {"lldp", eth(0x88CC, Bytes(30, 0)), std::nullopt},
        {"runt", Bytes(13, 0), std::nullopt},
        {"tcp syn+ack packs to 18", eth(0x0800, kTcpSynAck),
         Want{Protocol::tcp(), 40000, 443, 18, "192.0.2.1", "198.51.100.2"}},
        {"ipv4 options skipped", eth(0x0800, ipv4(17, udp(53, 5353), "10.0.0.1", "10.0.0.2", 0, 8)),
         Want{Protocol::udp(), 53, 5353, 0, "10.0.0.1", "10.0.0.2"}},
        {"two 8021q tags", eth(0x8100, vlan(0x8100, vlan(0x0800, kTcpSynAck))),
         Want{Protocol::tcp(), 40000, 443, 18, "192.0.2.1", "198.51.100.2"}},
        {"one 88a8 tag", eth(0x88A8, vlan(0x0800, kTcpSynAck)),
         Want{Protocol::tcp(), 40000, 443, 18, "192.0.2.1", "198.51.100.2"}},
        {"9100 then 8100", eth(0x9100, vlan(0x8100, vlan(0x0800, kTcpSynAck))),
         Want{Protocol::tcp(), 40000, 443, 18, "192.0.2.1", "198.51.100.2"}},
        {"three tags", eth(0x8100, vlan(0x8100, vlan(0x8100, vlan(0x0800, kTcpSynAck)))),
         std::nullopt},
        {"tag cut short", Bytes{eth(0x8100, {0x00, 0x64})}, std::nullopt},
        {"all six flags", eth(0x0800, ipv4(6, tcp(1, 2, 0x3F))),
         Want{Protocol::tcp(), 1, 2, 63, "192.0.2.1", "198.51.100.2"}},
        {"ece and cwr left out", eth(0x0800, ipv4(6, tcp(1, 2, 0xC2))),
         Want{Protocol::tcp(), 1, 2, 2, "192.0.2.1", "198.51.100.2"}},
        {"icmp echo", eth(0x0800, ipv4(1, icmp_echo())),
         Want{Protocol::icmp(), 0, 0, 0, "192.0.2.1", "198.51.100.2"}},
        {"icmpv6 echo", eth(0x86DD, ipv6(58, {128, 0, 0, 0, 0, 1, 0, 1})),
         Want{Protocol::icmpv6(), 0, 0, 0, "2001:db8::1", "2001:db8::2"}},
        {"igmp", eth(0x0800, ipv4(2, Bytes(8, 0))),
         Want{Protocol::igmp(), 0, 0, 0, "192.0.2.1", "198.51.100.2"}},
        {"gre", eth(0x0800, ipv4(47, gre())),
         Want{Protocol::other(47), 0, 0, 0, "192.0.2.1", "198.51.100.2"}},
        {"later ipv4 fragment", eth(0x0800, ipv4(6, Bytes(16, 0), "192.0.2.1", "198.51.100.2", 185)),
         Want{Protocol::other(6), 0, 0, 0, "192.0.2.1", "198.51.100.2"}},
        {"ipv6 hop-by-hop then fragment then udp",
         eth(0x86DD, ipv6(0, ext6(44, 1, frag6(17, 0, udp(1000, 2000))))),
         Want{Protocol::udp(), 1000, 2000, 0, "2001:db8::1", "2001:db8::2"}},
        {"later ipv6 fragment", eth(0x86DD, ipv6(44, frag6(6, 100, Bytes(8, 0)))),
         Want{Protocol::other(6), 0, 0, 0, "2001:db8::1", "2001:db8::2"}},
        {"ipv6 endless options", [] {
             // Twelve nested extension headers of type 60 over TCP; a chain this long must be
             // refused rather than walked to the end.
             Bytes inner = tcp(1, 2, kSyn);
             for (int i = 0; i < 12; ++i) inner = ext6(60, 1, inner);
             return eth(0x86DD, ipv6(60, inner));
         }(), std::nullopt},
        {"bad ipv4 version", [] {
             // 0x65 puts version 6 with header length 5 into a packet under the IPv4 ethertype.
             Bytes ip = kTcpSynAck;
             ip[0] = 0x65;
             return eth(0x0800, ip);
         }(), std::nullopt},
        {"ipv4 header length below 5", [] {
             // 0x44 is version 4 with a header length of 4 words (16 bytes), below the 20-byte
             // minimum.
             Bytes ip = kTcpSynAck;
             ip[0] = 0x44;
             return eth(0x0800, ip);
         }(), std::nullopt},
        {"tcp data offset past the packet", [] {
             // Byte 32 is offset 12 of the TCP header after the 20-byte IPv4 header; 0xF0 claims a
             // 60-byte TCP header the packet does not hold.
             Bytes ip = kTcpSynAck;
             ip[20 + 12] = 0xF0;
             return eth(0x0800, ip);
         }(), std::nullopt},
        {"ipv4 in an ipv6 ethertype", eth(0x86DD, kTcpSynAck), std::nullopt},
        {"snapshot cut ipv4", [] {
             // Dropping 3 bytes leaves the frame shorter than the IPv4 total length says.
             Bytes f = eth(0x0800, ipv4(17, udp(1, 2)));
             f.resize(f.size() - 3);
             return f;
         }(), std::nullopt},
        {"snapshot cut ipv6", [] {
             // One byte short of the IPv6 payload length is enough to refuse it.
             Bytes f = eth(0x86DD, ipv6(17, udp(1, 2)));
             f.resize(f.size() - 1);
             return f;
         }(), std::nullopt},
    };
}

// Decoding must succeed exactly for the rows with a Want, and length must be the whole frame, link
// header included.
TEST(Decode, ClassifiesOrRejects) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto p = decode(c.frame);
        ASSERT_EQ(p.has_value(), c.want.has_value());
        if (!p) continue;
        EXPECT_EQ(p->protocol, c.want->protocol);
        EXPECT_EQ(p->src_port, c.want->src_port);
        EXPECT_EQ(p->dst_port, c.want->dst_port);
        EXPECT_EQ(p->tcp_flags, c.want->flags);
        EXPECT_EQ(p->src_ip.to_string(), c.want->src);
        EXPECT_EQ(p->dst_ip.to_string(), c.want->dst);
        EXPECT_EQ(p->length, c.frame.size());
    }
}

TEST(Decode, EveryStrictPrefixOfAFrameIsRejected) {
    for (const auto& c : cases()) {
        if (!c.want) continue;
        SCOPED_TRACE(c.name);
        for (std::size_t n = 0; n < c.frame.size(); ++n) {
            // std::span::first views the first n bytes without copying, unlike the link-type
            // prefix test below.
            const auto p = decode(std::span(c.frame).first(n));
            // Each frame's IP length covers it exactly, so any cut is detectable.
            EXPECT_FALSE(p.has_value()) << "prefix " << n;
        }
    }
}

// Frames of the other link types, each through the decoder its link type selects.
struct LinkCase {
    // A frame for a non-Ethernet link type, decoded by whatever decoder_for selects for link_type.
    const char* name;
    int link_type;
    Bytes frame;
    std::optional<Want> want;  // nullopt: undecodable
};

// Link-type numbers as libpcap defines them; Ethernet is passed as a literal 1 in the tests below.
constexpr int kDltNull = 0;
constexpr int kDltRaw = 12;
constexpr int kDltLoop = 108;
constexpr int kDltSll = 113;
constexpr int kDltIpv4 = 228;
constexpr int kDltIpv6 = 229;
constexpr int kDltSll2 = 276;

std::vector<LinkCase> link_cases() {
    // Shared payloads: the same IPv4 and IPv6 packets sit under every framing, so only the link
    // header differs between rows.
    const Bytes v4 = kTcpSynAck;
    const Bytes v6 = ipv6(17, udp(5353, 53));
    const Want want_v4{Protocol::tcp(), 40000, 443, 18, "192.0.2.1", "198.51.100.2"};
    const Want want_v6{Protocol::udp(), 5353, 53, 0, "2001:db8::1", "2001:db8::2"};
    const Want want_icmpv6{Protocol::icmpv6(), 0, 0, 0, "2001:db8::1", "2001:db8::2"};
    std::vector<LinkCase> rows = {
        {"raw ipv4", kDltRaw, v4, want_v4},
        {"raw ipv6", kDltRaw, v6, want_v6},
        {"dlt ipv4", kDltIpv4, v4, want_v4},
        {"dlt ipv6", kDltIpv6, v6, want_v6},
        {"raw version 5", kDltRaw, [&] {
             // 0x55 gives version 5, which a raw decoder must refuse since it picks IPv4 or IPv6
             // from this nibble.
             Bytes ip = v4;
             ip[0] = 0x55;
             return ip;
         }(), std::nullopt},
        {"raw given an ethernet frame", kDltRaw, eth(0x0800, v4), std::nullopt},
        {"sll ipv4", kDltSll, sll(0x0800, v4), want_v4},
        {"sll ipv6", kDltSll, sll(0x86DD, v6), want_v6},
        {"sll icmpv6", kDltSll, sll(0x86DD, ipv6(58, {128, 0, 0, 0, 0, 1, 0, 1})), want_icmpv6},
        {"sll arp", kDltSll, sll(0x0806, arp()), std::nullopt},
        {"sll 8021q tag", kDltSll, sll(0x8100, vlan(0x0800, v4)), want_v4},
        {"sll ipv4 under ipv6 protocol", kDltSll, sll(0x86DD, v4), std::nullopt},
        {"sll2 ipv4", kDltSll2, sll2(0x0800, v4), want_v4},
        {"sll2 ipv6", kDltSll2, sll2(0x86DD, v6), want_v6},
        {"sll2 arp", kDltSll2, sll2(0x0806, arp()), std::nullopt},
        {"sll2 read as sll", kDltSll, sll2(0x0800, v4), std::nullopt},
        {"loop af_inet big-endian", kDltLoop, loopback(2, true, v4), want_v4},
        {"null af_inet little-endian", kDltNull, loopback(2, false, v4), want_v4},
        {"loop unknown family", kDltLoop, loopback(7, true, v4), std::nullopt},
        {"null af_inet carrying ipv6", kDltNull, loopback(2, false, v6), std::nullopt},
        {"null af_inet6 carrying ipv4", kDltNull, loopback(24, false, v4), std::nullopt},
    };
    // AF_INET6 of Linux, Windows, NetBSD/OpenBSD, FreeBSD and macOS, in both byte orders.
    for (const std::uint32_t family : {10U, 23U, 24U, 28U, 30U}) {
        // Null headers are tried in both byte orders, so that decoder must accept a family in
        // either order, while DLT_LOOP is only built big-endian.
        rows.push_back({"null af_inet6 big-endian", kDltNull, loopback(family, true, v6), want_v6});
        rows.push_back({"null af_inet6 little-endian", kDltNull, loopback(family, false, v6), want_v6});
        rows.push_back({"loop af_inet6", kDltLoop, loopback(family, true, v6), want_v6});
    }
    return rows;
}

TEST(DecodeLinkTypes, ClassifiesOrRejects) {
    for (const auto& c : link_cases()) {
        SCOPED_TRACE(c.name);
        // A decoder is a plain function pointer; nullptr means the link type is not supported.
        const Decoder decoder = decoder_for(c.link_type);
        ASSERT_NE(decoder, nullptr);
        PacketInfo p;
        p.dst_port = 9;  // left over from an earlier packet: must not leak into this one
        // DecodeFailure::None is the only success value; any other value is a refusal.
        ASSERT_EQ(decoder(c.frame, p) == DecodeFailure::None, c.want.has_value());
        if (!c.want) continue;
        EXPECT_EQ(p.protocol, c.want->protocol);
        EXPECT_EQ(p.src_port, c.want->src_port);
        EXPECT_EQ(p.dst_port, c.want->dst_port);
        EXPECT_EQ(p.tcp_flags, c.want->flags);
        EXPECT_EQ(p.src_ip.to_string(), c.want->src);
        EXPECT_EQ(p.dst_ip.to_string(), c.want->dst);
        EXPECT_EQ(p.length, c.frame.size());
    }
}

TEST(DecodeLinkTypes, EveryStrictPrefixOfAFrameIsRejected) {
    for (const auto& c : link_cases()) {
        if (!c.want) continue;
        SCOPED_TRACE(c.name);
        const Decoder decoder = decoder_for(c.link_type);
        ASSERT_NE(decoder, nullptr);
        for (std::size_t n = 0; n < c.frame.size(); ++n) {
            // A fresh copy, so that the sanitizers see a read past the cut.
            const Bytes prefix(c.frame.begin(), c.frame.begin() + static_cast<std::ptrdiff_t>(n));
            // A fresh PacketInfo per prefix, so nothing from a longer decode is left behind.
            PacketInfo p;
            EXPECT_NE(decoder(prefix, p), DecodeFailure::None) << "prefix " << n;
        }
    }
}

// Why a frame is refused, for every decoder: the reason each malformed frame is counted under.
TEST(DecodeFailures, EachMalformedFrameHasItsReason) {
    using F = DecodeFailure;
    // edit and cut take the bytes by value, so each row changes its own copy of v4.
    const Bytes v4 = kTcpSynAck;
    const auto edit = [](Bytes b, std::size_t at, std::uint8_t value) {
        b[at] = value;
        return b;
    };
    // Removes the last drop bytes; drop must not exceed the size.
    const auto cut = [](Bytes b, std::size_t drop) {
        b.resize(b.size() - drop);
        return b;
    };
    // Link type 1 is Ethernet, which decoder_for maps to decode_into.
    const struct {
        const char* name;
        int link_type;
        Bytes frame;
        DecodeFailure want;
    } rows[] = {
        {"tcp syn+ack", 1, eth(0x0800, v4), F::None},
        {"runt ethernet", 1, Bytes(13, 0), F::TruncatedLinkHeader},
        {"vlan tag cut short", 1, eth(0x8100, {0x00, 0x64}), F::TruncatedLinkHeader},
        {"arp", 1, eth(0x0806, arp()), F::UnknownEtherType},
        {"three vlan tags", 1, eth(0x8100, vlan(0x8100, vlan(0x8100, vlan(0x0800, v4)))),
         F::UnknownEtherType},
        {"ipv4 header cut", 1, eth(0x0800, Bytes(v4.begin(), v4.begin() + 19)), F::TruncatedIpHeader},
        {"ipv6 header cut", 1, eth(0x86DD, Bytes(39, 0x60)), F::TruncatedIpHeader},
        {"version 6 under the ipv4 ethertype", 1, eth(0x0800, edit(v4, 0, 0x65)), F::BadIpVersion},
        {"ipv4 under the ipv6 ethertype", 1, eth(0x86DD, v4), F::BadIpVersion},
        {"ipv4 header length below 5", 1, eth(0x0800, edit(v4, 0, 0x44)), F::BadIpHeaderLength},
        {"ipv4 header length past the packet", 1, eth(0x0800, edit(v4, 0, 0x4F)),
         F::BadIpHeaderLength},
        {"ipv4 total length below its header", 1, eth(0x0800, edit(edit(v4, 2, 0), 3, 10)),
         F::BadIpTotalLength},
        {"snapshot cut ipv4", 1, cut(eth(0x0800, ipv4(17, udp(1, 2))), 3), F::TruncatedIpPacket},
        {"snapshot cut ipv6", 1, cut(eth(0x86DD, ipv6(17, udp(1, 2))), 1), F::TruncatedIpPacket},
        {"ipv6 extension header cut", 1, eth(0x86DD, ipv6(60, Bytes(4, 0))), F::BadIpv6Extension},
        {"ipv6 endless options", 1, [] {
             Bytes inner = tcp(1, 2, kSyn);
             for (int i = 0; i < 12; ++i) inner = ext6(60, 1, inner);
             return eth(0x86DD, ipv6(60, inner));
         }(), F::BadIpv6Extension},
        {"tcp header cut", 1, eth(0x0800, ipv4(6, Bytes(19, 0))), F::TruncatedTcpHeader},
        {"tcp data offset below 5", 1, eth(0x0800, edit(v4, 32, 0x40)), F::BadTcpHeaderLength},
        {"tcp data offset past the packet", 1, eth(0x0800, edit(v4, 32, 0xF0)), F::BadTcpHeaderLength},
        {"udp header cut", 1, eth(0x0800, ipv4(17, Bytes(7, 0))), F::TruncatedUdpHeader},
        {"icmp header cut", 1, eth(0x0800, ipv4(1, Bytes(7, 0))), F::TruncatedIcmpHeader},
        {"icmpv6 header cut", 1, eth(0x86DD, ipv6(58, Bytes(7, 0))), F::TruncatedIcmpHeader},
        {"raw empty", kDltRaw, Bytes{}, F::TruncatedIpHeader},
        {"raw version 5", kDltRaw, edit(v4, 0, 0x55), F::BadIpVersion},
        {"raw tcp header cut", kDltRaw, ipv4(6, Bytes(4, 0)), F::TruncatedTcpHeader},
        {"sll header cut", kDltSll, Bytes(15, 0), F::TruncatedLinkHeader},
        {"sll vlan tag cut short", kDltSll, sll(0x8100, {0x00, 0x64}), F::TruncatedLinkHeader},
        {"sll arp", kDltSll, sll(0x0806, arp()), F::UnknownEtherType},
        {"sll2 header cut", kDltSll2, Bytes(19, 0), F::TruncatedLinkHeader},
        {"sll2 arp", kDltSll2, sll2(0x0806, arp()), F::UnknownEtherType},
        {"loopback header cut", kDltNull, Bytes(3, 0), F::TruncatedLinkHeader},
        {"loopback unknown family", kDltLoop, loopback(7, true, v4), F::UnknownAddressFamily},
        {"af_inet carrying ipv6", kDltNull, loopback(2, false, ipv6(17, udp(1, 2))), F::BadIpVersion},
    };
    // In the rows, bytes 2 and 3 are the IPv4 total-length field (10, below the 20-byte header),
    // 0x4F claims a 60-byte IPv4 header and 0x40 a 16-byte TCP header.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const Decoder decoder = decoder_for(r.link_type);
        ASSERT_NE(decoder, nullptr);
        PacketInfo p;
        // Comparing the labels rather than the enum values makes a mismatch print readable reason
        // names.
        EXPECT_EQ(describe(decoder(r.frame, p)), describe(r.want));
    }
}

// The labels are the metric's label values: distinct, snake_case, one per reason.
TEST(DecodeFailures, LabelsAreDistinctSnakeCase) {
    // Each label must be non-empty and use only a to z, 0 to 9 and underscore; insert().second is
    // false on a repeated label.
    std::set<std::string_view> seen;
    for (const DecodeFailure f : kDecodeFailures) {
        const std::string_view label = describe(f);
        SCOPED_TRACE(label);
        // kDecodeFailures holds only refusal reasons, never None.
        EXPECT_NE(f, DecodeFailure::None);
        EXPECT_FALSE(label.empty());
        EXPECT_TRUE(std::all_of(label.begin(), label.end(),
                                [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }));
        EXPECT_TRUE(seen.insert(label).second);
    }
    // The distinct count must equal kDecodeFailureKinds, so no kind is missing from the list or
    // counted twice.
    EXPECT_EQ(seen.size(), kDecodeFailureKinds);
}

TEST(DecodeLinkTypes, OnlyKnownFramingsHaveADecoder) {
    // Ethernet keeps its own decoder; framings Tarvo cannot read have none.
    EXPECT_EQ(decoder_for(1), &decode_into);
    // The table ends with a negative number and one far past any link type, neither of which may
    // yield a decoder.
    for (const int unsupported : {105 /* 802.11 */, 127 /* radiotap */, 227 /* SocketCAN */,
                                  14 /* PPP_BSDOS */, -1, 100000}) {
        SCOPED_TRACE(unsupported);
        EXPECT_EQ(decoder_for(unsupported), nullptr);
    }
}

TEST(Decode, LengthIsTheCapturedLengthWithEthernetPadding) {
    // The frame is padded out to 60 bytes, past what its IP length covers.
    const Bytes frame = padded(eth(0x0800, ipv4(6, tcp(1, 80, kSyn))), 60);
    const auto p = decode(frame);
    ASSERT_TRUE(p.has_value());
    // Length is the captured length, padding included, not the IP packet length.
    EXPECT_EQ(p->length, 60U);
    EXPECT_EQ(p->tcp_flags, kSyn);
}

// Each protocol's printed name, rule name and attribution class.
TEST(Protocol, NamesForPrintRulesAndAttribution) {
    struct Row {
        Protocol p;
        const char* printed;
        const char* rule;
        std::uint8_t cls;
    };
    // TCP, UDP and ICMP expect classes equal to their IP protocol numbers, while ICMPv6, IGMP and
    // any other(n), including other(0), all expect 2 and rule name OTHER for the last.
    const Row rows[] = {
        {Protocol::tcp(), "TCP", "TCP", 6},       {Protocol::udp(), "UDP", "UDP", 17},
        {Protocol::icmp(), "ICMP", "ICMP", 1},    {Protocol::icmpv6(), "ICMPv6", "ICMPv6", 2},
        {Protocol::igmp(), "IGMP", "IGMP", 2},    {Protocol::other(47), "PROTO(47)", "OTHER", 2},
        {Protocol::other(0), "PROTO(0)", "OTHER", 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.printed);
        EXPECT_EQ(r.p.describe(), r.printed);
        EXPECT_EQ(r.p.rule_name(), r.rule);
        EXPECT_EQ(r.p.attribution_class(), r.cls);
    }
}

}  // namespace
}  // namespace tarvo::capture
