#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "capture/packet_info.h"

namespace tarvo::capture {

// Decodes an Ethernet II frame (up to two 802.1Q/802.1ad tags) carrying IPv4 or IPv6.
// Pure and allocation-free; nullopt for anything not decodable, never reading past
// the captured bytes.
std::optional<PacketInfo> decode(std::span<const std::uint8_t> frame) noexcept;

// The same, filling `out` in place (the hot path); false leaves `out` unspecified.
bool decode_into(std::span<const std::uint8_t> frame, PacketInfo& out) noexcept;

// Decoders of the other link types, with decode_into's contract. `length` is always the
// whole captured length, link header included.
// Raw IP (tun, WireGuard): the version nibble chooses IPv4 or IPv6.
bool decode_raw_ip(std::span<const std::uint8_t> frame, PacketInfo& out) noexcept;
// Linux cooked v1 (the "any" device): 16-byte header, protocol last, VLAN tags behind it.
bool decode_linux_sll(std::span<const std::uint8_t> frame, PacketInfo& out) noexcept;
// Linux cooked v2: 20-byte header, protocol first.
bool decode_linux_sll2(std::span<const std::uint8_t> frame, PacketInfo& out) noexcept;
// BSD loopback (NULL and LOOP): a 4-byte address family in either byte order.
bool decode_bsd_loopback(std::span<const std::uint8_t> frame, PacketInfo& out) noexcept;

// One of the decoders above.
using Decoder = bool (*)(std::span<const std::uint8_t>, PacketInfo&) noexcept;

// The decoder for a libpcap link type (DLT_ value); null when Tarvo does not capture on it.
Decoder decoder_for(int link_type) noexcept;

// The link types decoder_for accepts, by libpcap's names, for error texts.
inline constexpr std::string_view kSupportedLinkTypes =
    "EN10MB, RAW, IPV4, IPV6, LINUX_SLL, LINUX_SLL2, NULL, LOOP";

}  // namespace tarvo::capture
