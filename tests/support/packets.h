#pragma once

#include <cstdint>

#include "capture/packet_info.h"

namespace tarvo::test {

// Decoded packets as the capture hands them to the loop, for policy and loop tests:
// `src`:`sport` to `dst`:`dport`, addresses as text, 60 bytes captured, no TCP flag set.
inline capture::PacketInfo packet(capture::Protocol protocol, const char* src, std::uint16_t sport,
                                  const char* dst, std::uint16_t dport) {
    capture::PacketInfo p;
    p.src_ip = *IpAddr::parse(src);
    p.dst_ip = *IpAddr::parse(dst);
    p.src_port = sport;
    p.dst_port = dport;
    p.protocol = protocol;
    p.length = 60;
    return p;
}

inline capture::PacketInfo udp_packet(const char* src, std::uint16_t sport, const char* dst,
                                      std::uint16_t dport) {
    return packet(capture::Protocol::udp(), src, sport, dst, dport);
}

// A segment of an established connection (ACK alone): it opens nothing and scans nothing.
inline capture::PacketInfo tcp_ack_packet(const char* src, std::uint16_t sport, const char* dst,
                                          std::uint16_t dport) {
    capture::PacketInfo p = packet(capture::Protocol::tcp(), src, sport, dst, dport);
    p.tcp_flags = 0x10;  // ACK
    return p;
}

}  // namespace tarvo::test
