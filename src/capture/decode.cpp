/*
 * Turns one captured frame into a PacketInfo: addresses, ports, TCP flags, protocol and frame
 * length. decoder_for picks an entry point by libpcap link type. Each entry point strips its link
 * header (Ethernet with up to two VLAN tags, Linux cooked v1 or v2, BSD loopback, or none) and
 * passes the rest to the IPv4 or IPv6 parser, which finds the transport header and reads ports and
 * flags from it. Every path returns a DecodeFailure naming the first check that failed, or None on
 * success.
 */
#include "capture/decode.h"

#include <pcap/dlt.h>

namespace tarvo::capture {
namespace {

constexpr std::size_t kEthHeader = 14;
constexpr std::size_t kVlanTag = 4;
// Two tags cover a single tag and a stacked pair; after a third the type is still a VLAN type and
// the frame ends as UnknownEtherType.
constexpr int kMaxVlanTags = 2;
constexpr int kMaxIpv6ExtHeaders = 8;
constexpr std::size_t kIcmpHeader = 8;

// Linux cooked v1 is 16 bytes with the protocol at offset 14; v2 is 20 bytes with it at offset 0;
// the loopback header is a 4-byte address family.
constexpr std::size_t kSllHeader = 16;
constexpr std::size_t kSllProtocol = 14;
constexpr std::size_t kSll2Header = 20;
constexpr std::size_t kLoopbackHeader = 4;

constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherIpv6 = 0x86DD;

bool is_vlan(std::uint16_t type) { return type == 0x8100 || type == 0x9100 || type == 0x88A8; }

// Big-endian read of b[off] and b[off+1]; every caller has checked that both lie inside b.
std::uint16_t rd16(std::span<const std::uint8_t> b, std::size_t off) {
    return static_cast<std::uint16_t>((b[off] << 8U) | b[off + 1]);
}

// Fills ports, flags and protocol from the transport header in `l4` (the IP payload).
DecodeFailure decode_transport(std::uint8_t proto, std::span<const std::uint8_t> l4, PacketInfo& p) {
    switch (proto) {
        case 6: {
            if (l4.size() < 20) return DecodeFailure::TruncatedTcpHeader;
            // The data offset is the high nibble in 32-bit words: 5 gives 20 bytes, 15 the 60-byte
            // maximum. Options past the captured bytes fail.
            const std::size_t header = static_cast<std::size_t>(l4[12] >> 4U) * 4;
            if (header < 20 || header > l4.size()) return DecodeFailure::BadTcpHeaderLength;
            p.src_port = rd16(l4, 0);
            p.dst_port = rd16(l4, 2);
            // Only the six classic flags FIN, SYN, RST, PSH, ACK and URG are kept; a SYN-ACK gives
            // 0x12.
            p.tcp_flags = static_cast<std::uint8_t>(l4[13] & 0x3FU);
            p.protocol = Protocol::tcp();
            return DecodeFailure::None;
        }
        case 17: {
            if (l4.size() < 8) return DecodeFailure::TruncatedUdpHeader;
            p.src_port = rd16(l4, 0);
            p.dst_port = rd16(l4, 2);
            p.protocol = Protocol::udp();
            return DecodeFailure::None;
        }
        case 1:
            // ICMP and ICMPv6 need their 8-byte fixed header but set no ports.
            if (l4.size() < kIcmpHeader) return DecodeFailure::TruncatedIcmpHeader;
            p.protocol = Protocol::icmp();
            return DecodeFailure::None;
        case 58:
            if (l4.size() < kIcmpHeader) return DecodeFailure::TruncatedIcmpHeader;
            p.protocol = Protocol::icmpv6();
            return DecodeFailure::None;
        case 2: p.protocol = Protocol::igmp(); return DecodeFailure::None;
        default: p.protocol = Protocol::other(proto); return DecodeFailure::None;
    }
}

// Classification by protocol number alone: fragments without their transport header.
void classify_only(std::uint8_t proto, PacketInfo& p) {
    // Ports and flags keep what the reset PacketInfo holds, since a later fragment carries no
    // transport header.
    p.protocol = proto == 2 ? Protocol::igmp() : Protocol::other(proto);
}

// Inlined into every link type's decoder, as into Ethernet's alone before there were
// others: a call would add instructions to every packet.
[[gnu::always_inline]] inline DecodeFailure decode_ipv4(std::span<const std::uint8_t> ip, PacketInfo& p) {
    if (ip.size() < 20) return DecodeFailure::TruncatedIpHeader;
    if ((ip[0] >> 4U) != 4) return DecodeFailure::BadIpVersion;
    // The low nibble counts 32-bit words: the usual first byte 0x45 gives 20 bytes.
    const std::size_t header = static_cast<std::size_t>(ip[0] & 0x0FU) * 4;
    if (header < 20 || header > ip.size()) return DecodeFailure::BadIpHeaderLength;
    const std::size_t total = rd16(ip, 2);
    if (total < header) return DecodeFailure::BadIpTotalLength;
    // A total length past the captured bytes means the frame was cut short.
    if (total > ip.size()) return DecodeFailure::TruncatedIpPacket;
    p.src_ip = IpAddr::v4_bytes(ip.data() + 12);
    p.dst_ip = IpAddr::v4_bytes(ip.data() + 16);
    const std::uint8_t proto = ip[9];
    // A nonzero 13-bit fragment offset marks a later piece. The first fragment has offset 0 and is
    // decoded fully, with or without the more-fragments bit.
    const bool later_fragment = (rd16(ip, 6) & 0x1FFFU) != 0;
    if (later_fragment) {
        classify_only(proto, p);
        return DecodeFailure::None;
    }
    // The payload ends at the total length, not at the captured bytes: a 60-byte Ethernet frame
    // holding a 40-byte packet keeps its 6 padding bytes out of l4.
    return decode_transport(proto, ip.subspan(header, total - header), p);
}

[[gnu::always_inline]] inline DecodeFailure decode_ipv6(std::span<const std::uint8_t> ip, PacketInfo& p) {
    if (ip.size() < 40) return DecodeFailure::TruncatedIpHeader;
    if ((ip[0] >> 4U) != 6) return DecodeFailure::BadIpVersion;
    // The payload length excludes the 40-byte fixed header; bytes past end, such as link padding,
    // are never read.
    const std::size_t end = 40 + std::size_t{rd16(ip, 4)};
    if (end > ip.size()) return DecodeFailure::TruncatedIpPacket;
    p.src_ip = IpAddr::v6_bytes(ip.data() + 8);
    p.dst_ip = IpAddr::v6_bytes(ip.data() + 24);
    std::uint8_t next = ip[6];
    std::size_t off = 40;
    // Passes 0 to 8 allow eight extension headers, with the transport reached on the ninth pass; a
    // ninth extension header ends the loop.
    for (int i = 0; i <= kMaxIpv6ExtHeaders; ++i) {
        switch (next) {
            case 0:     // hop-by-hop options
            case 43:    // routing
            case 60:    // destination options
            case 135:   // mobility
            case 139:   // host identity
            case 140: {  // shim6
                if (off + 8 > end) return DecodeFailure::BadIpv6Extension;
                // The length byte counts 8-byte units past the first: 0 gives 8 bytes, 2 gives 24.
                const std::size_t len = (std::size_t{ip[off + 1]} + 1) * 8;
                if (off + len > end) return DecodeFailure::BadIpv6Extension;
                next = ip[off];
                off += len;
                continue;
            }
            case 51: {  // authentication header: length in 4-byte units, minus 2
                if (off + 8 > end) return DecodeFailure::BadIpv6Extension;
                // A length byte of 4 gives (4 + 2) * 4 = 24 bytes.
                const std::size_t len = (std::size_t{ip[off + 1]} + 2) * 4;
                if (off + len > end) return DecodeFailure::BadIpv6Extension;
                next = ip[off];
                off += len;
                continue;
            }
            case 44: {  // fragment
                if (off + 8 > end) return DecodeFailure::BadIpv6Extension;
                // The offset is the upper 13 bits of the two bytes at off+2. Masking the low three
                // drops the reserved bits and the more-fragments flag, so a first fragment walks
                // on to its transport header.
                const bool later_fragment = (rd16(ip, off + 2) & 0xFFF8U) != 0;
                next = ip[off];
                off += 8;
                if (later_fragment) {
                    classify_only(next, p);
                    return DecodeFailure::None;
                }
                continue;
            }
            // Any unlisted value is taken as the transport protocol and decoded from off to end.
            default: return decode_transport(next, ip.subspan(off, end - off), p);
        }
    }
    return DecodeFailure::BadIpv6Extension;  // a chain longer than any real packet carries
}

// The IP packet in `ip`, chosen by its version nibble.
DecodeFailure decode_ip(std::span<const std::uint8_t> ip, PacketInfo& p) {
    // Checked here because the version nibble is read before either parser's own length check.
    if (ip.empty()) return DecodeFailure::TruncatedIpHeader;
    switch (ip[0] >> 4U) {
        case 4: return decode_ipv4(ip, p);
        case 6: return decode_ipv6(ip, p);
        default: return DecodeFailure::BadIpVersion;
    }
}

}  // namespace

DecodeFailure decode_into(std::span<const std::uint8_t> frame, PacketInfo& p) noexcept {
    if (frame.size() < kEthHeader) return DecodeFailure::TruncatedLinkHeader;
    std::uint16_t type = rd16(frame, 12);
    std::size_t off = kEthHeader;
    for (int tags = 0; tags < kMaxVlanTags && is_vlan(type); ++tags) {
        // The 4-byte tag holds a 2-byte control field, then the inner EtherType read next.
        if (off + kVlanTag > frame.size()) return DecodeFailure::TruncatedLinkHeader;
        type = rd16(frame, off + 2);
        off += kVlanTag;
    }
    // Reset only after the link header is accepted, so a truncated link header leaves the caller's
    // p untouched.
    p = PacketInfo{};
    p.length = frame.size();
    const auto ip = frame.subspan(off);
    // Any other EtherType, such as ARP, is UnknownEtherType rather than an IP parse.
    if (type == kEtherIpv4) return decode_ipv4(ip, p);
    if (type == kEtherIpv6) return decode_ipv6(ip, p);
    return DecodeFailure::UnknownEtherType;
}

DecodeFailure decode_raw_ip(std::span<const std::uint8_t> frame, PacketInfo& p) noexcept {
    p = PacketInfo{};
    p.length = frame.size();
    return decode_ip(frame, p);
}

DecodeFailure decode_linux_sll(std::span<const std::uint8_t> frame, PacketInfo& p) noexcept {
    if (frame.size() < kSllHeader) return DecodeFailure::TruncatedLinkHeader;
    std::uint16_t type = rd16(frame, kSllProtocol);
    std::size_t off = kSllHeader;
    // libpcap puts a VLAN tag the kernel stripped back behind the protocol field.
    for (int tags = 0; tags < kMaxVlanTags && is_vlan(type); ++tags) {
        if (off + kVlanTag > frame.size()) return DecodeFailure::TruncatedLinkHeader;
        type = rd16(frame, off + 2);
        off += kVlanTag;
    }
    p = PacketInfo{};
    p.length = frame.size();
    const auto ip = frame.subspan(off);
    if (type == kEtherIpv4) return decode_ipv4(ip, p);
    if (type == kEtherIpv6) return decode_ipv6(ip, p);
    return DecodeFailure::UnknownEtherType;
}

DecodeFailure decode_linux_sll2(std::span<const std::uint8_t> frame, PacketInfo& p) noexcept {
    if (frame.size() < kSll2Header) return DecodeFailure::TruncatedLinkHeader;
    // The protocol leads SLL2's header; no VLAN tags are looked for here.
    const std::uint16_t type = rd16(frame, 0);
    p = PacketInfo{};
    p.length = frame.size();
    const auto ip = frame.subspan(kSll2Header);
    if (type == kEtherIpv4) return decode_ipv4(ip, p);
    if (type == kEtherIpv6) return decode_ipv6(ip, p);
    return DecodeFailure::UnknownEtherType;
}

DecodeFailure decode_bsd_loopback(std::span<const std::uint8_t> frame, PacketInfo& p) noexcept {
    if (frame.size() < kLoopbackHeader) return DecodeFailure::TruncatedLinkHeader;
    // NULL holds the family in the writer's byte order, LOOP in network order: whichever
    // reading is small is the family.
    const std::uint32_t big = (std::uint32_t{frame[0]} << 24U) | (std::uint32_t{frame[1]} << 16U) |
                              (std::uint32_t{frame[2]} << 8U) | frame[3];
    const std::uint32_t little = (std::uint32_t{frame[3]} << 24U) | (std::uint32_t{frame[2]} << 16U) |
                                 (std::uint32_t{frame[1]} << 8U) | frame[0];
    // Linux writes NULL little-endian, so AF_INET arrives as 02 00 00 00: big reads 0x02000000,
    // above 0xFFFF, and little gives 2. LOOP's 00 00 00 02 gives big = 2.
    const std::uint32_t family = big <= 0xFFFFU ? big : little;
    p = PacketInfo{};
    p.length = frame.size();
    const auto ip = frame.subspan(kLoopbackHeader);
    switch (family) {
        case 2: return decode_ipv4(ip, p);  // AF_INET everywhere
        // AF_INET6 differs by system: Linux, Windows, NetBSD/OpenBSD, FreeBSD, macOS.
        case 10:
        case 23:
        case 24:
        case 28:
        case 30: return decode_ipv6(ip, p);
        default: return DecodeFailure::UnknownAddressFamily;
    }
}

// Any other link type gets nullptr, so the result must be checked before it is called.
Decoder decoder_for(int link_type) noexcept {
    switch (link_type) {
        case DLT_EN10MB: return decode_into;
        case DLT_RAW:  // also a capture file's LINKTYPE_RAW (101), which libpcap maps to it
        case DLT_IPV4:
        case DLT_IPV6: return decode_raw_ip;
        case DLT_LINUX_SLL: return decode_linux_sll;
        case DLT_LINUX_SLL2: return decode_linux_sll2;
        case DLT_NULL:
        case DLT_LOOP: return decode_bsd_loopback;
        default: return nullptr;
    }
}

// Ethernet only, and the failure reason is dropped: any failure gives nullopt.
std::optional<PacketInfo> decode(std::span<const std::uint8_t> frame) noexcept {
    PacketInfo p;
    if (decode_into(frame, p) != DecodeFailure::None) return std::nullopt;
    return p;
}

// Fixed snake_case names, one per failure; "unknown" is reached only by a value outside the
// enumeration.
std::string_view describe(DecodeFailure f) noexcept {
    switch (f) {
        case DecodeFailure::None: return "none";
        case DecodeFailure::TruncatedLinkHeader: return "truncated_link_header";
        case DecodeFailure::UnknownEtherType: return "unknown_ethertype";
        case DecodeFailure::UnknownAddressFamily: return "unknown_address_family";
        case DecodeFailure::BadIpVersion: return "bad_ip_version";
        case DecodeFailure::TruncatedIpHeader: return "truncated_ip_header";
        case DecodeFailure::BadIpHeaderLength: return "bad_ip_header_length";
        case DecodeFailure::BadIpTotalLength: return "bad_ip_total_length";
        case DecodeFailure::TruncatedIpPacket: return "truncated_ip_packet";
        case DecodeFailure::BadIpv6Extension: return "bad_ipv6_extension";
        case DecodeFailure::TruncatedTcpHeader: return "truncated_tcp_header";
        case DecodeFailure::BadTcpHeaderLength: return "bad_tcp_header_length";
        case DecodeFailure::TruncatedUdpHeader: return "truncated_udp_header";
        case DecodeFailure::TruncatedIcmpHeader: return "truncated_icmp_header";
    }
    return "unknown";
}

}  // namespace tarvo::capture
