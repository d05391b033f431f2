#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "capture/packet_info.h"

namespace tarvo::capture {

// Why a decoder refused a frame; None when it decoded. The first check a frame fails
// names it.
enum class DecodeFailure : std::uint8_t {
    None = 0,
    TruncatedLinkHeader,   // shorter than its Ethernet, cooked or loopback header or a VLAN tag
    UnknownEtherType,      // neither IPv4 nor IPv6 (ARP, LLDP, a third VLAN tag, ...)
    UnknownAddressFamily,  // a loopback family that is neither AF_INET nor an AF_INET6
    BadIpVersion,          // the version nibble is not the one the link header announced
    TruncatedIpHeader,     // shorter than the fixed IPv4 or IPv6 header
    BadIpHeaderLength,     // IPv4 header length below 20 bytes or past the captured bytes
    BadIpTotalLength,      // IPv4 total length below its header length
    TruncatedIpPacket,     // the IP length reaches past the captured bytes (snap length)
    BadIpv6Extension,      // an extension header cut short, or a chain of more than 8
    TruncatedTcpHeader,    // fewer than 20 bytes of TCP header
    BadTcpHeaderLength,    // TCP data offset below 5 words or past the packet
    TruncatedUdpHeader,
    TruncatedIcmpHeader,   // ICMP or ICMPv6 shorter than 8 bytes
};

// Every reason but None, in their order.
inline constexpr std::size_t kDecodeFailureKinds = 13;
inline constexpr std::array<DecodeFailure, kDecodeFailureKinds> kDecodeFailures = [] {
    std::array<DecodeFailure, kDecodeFailureKinds> all{};
    for (std::size_t i = 0; i < kDecodeFailureKinds; ++i) all[i] = static_cast<DecodeFailure>(i + 1);
    return all;
}();

// The reason's label, snake_case: the metric's label value ("truncated_tcp_header").
std::string_view describe(DecodeFailure f) noexcept;

// Decodes an Ethernet II frame (up to two 802.1Q/802.1ad tags) carrying IPv4 or IPv6.
// Pure and allocation-free; nullopt for anything not decodable, never reading past
// the captured bytes.
std::optional<PacketInfo> decode(std::span<const std::uint8_t> frame) noexcept;

// The same, filling `out` in place (the hot path); any answer but None leaves `out`
// unspecified.
DecodeFailure decode_into(std::span<const std::uint8_t> frame, PacketInfo& out) noexcept;

// Decoders of the other link types, with decode_into's contract. `length` is always the
// whole captured length, link header included.
// Raw IP (tun, WireGuard): the version nibble chooses IPv4 or IPv6.
DecodeFailure decode_raw_ip(std::span<const std::uint8_t> frame, PacketInfo& out) noexcept;
// Linux cooked v1 (the "any" device): 16-byte header, protocol last, VLAN tags behind it.
DecodeFailure decode_linux_sll(std::span<const std::uint8_t> frame, PacketInfo& out) noexcept;
// Linux cooked v2: 20-byte header, protocol first.
DecodeFailure decode_linux_sll2(std::span<const std::uint8_t> frame, PacketInfo& out) noexcept;
// BSD loopback (NULL and LOOP): a 4-byte address family in either byte order.
DecodeFailure decode_bsd_loopback(std::span<const std::uint8_t> frame, PacketInfo& out) noexcept;

// One of the decoders above.
using Decoder = DecodeFailure (*)(std::span<const std::uint8_t>, PacketInfo&) noexcept;

// The decoder for a libpcap link type (DLT_ value); null when Tarvo does not capture on it.
Decoder decoder_for(int link_type) noexcept;

// The link types decoder_for accepts, by libpcap's names, for error texts.
inline constexpr std::string_view kSupportedLinkTypes =
    "EN10MB, RAW, IPV4, IPV6, LINUX_SLL, LINUX_SLL2, NULL, LOOP";

}  // namespace tarvo::capture
