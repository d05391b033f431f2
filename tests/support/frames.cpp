/*
 * Builds raw packet bytes for tests by nesting: each builder takes the payload of the layer above,
 * as in eth(type, ipv4(proto, tcp(...), src, dst, 0, 0)). Multi-byte fields are written big-endian
 * through put16, and checksums are left zero. write_pcap stores a list of frames as a capture file
 * of the given link type through a libpcap dead handle, without opening any device.
 */
#include "support/frames.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cstring>
#include <stdexcept>

namespace tarvo::test {
namespace {

// Network byte order: the high byte goes first.
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8U));
    b.push_back(static_cast<std::uint8_t>(v));
}

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Appends 4 bytes for AF_INET and 16 otherwise; text inet_pton rejects throws invalid_argument.
void put_addr(Bytes& b, int family, const std::string& text) {
    std::uint8_t buf[16];
    if (::inet_pton(family, text.c_str(), buf) != 1) throw std::invalid_argument(text);
    b.insert(b.end(), buf, buf + (family == AF_INET ? 4 : 16));
}

}  // namespace

Bytes eth(std::uint16_t type, const Bytes& payload) {
    // Destination MAC, then source MAC; the leading 0x02 marks both as locally administered.
    Bytes b = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
    put16(b, type);
    append(b, payload);
    return b;
}

Bytes vlan(std::uint16_t inner_type, const Bytes& payload) {
    Bytes b;
    put16(b, 0x0064);  // priority 0, VLAN 100
    put16(b, inner_type);
    append(b, payload);
    return b;
}

Bytes ipv4(std::uint8_t proto, const Bytes& payload, const std::string& src,
           const std::string& dst, std::uint16_t frag_offset, std::size_t option_bytes) {
    // The IHL field counts 4-byte words, so option_bytes needs to be a multiple of 4. For example,
    // 4 option bytes give 24 / 4 = 6.
    const std::size_t header = 20 + option_bytes;
    Bytes b;
    b.push_back(static_cast<std::uint8_t>(0x40U | (header / 4)));
    b.push_back(0);
    put16(b, static_cast<std::uint16_t>(header + payload.size()));
    put16(b, 0x1234);
    // Written as given, so the caller supplies the flag bits and offset together.
    put16(b, frag_offset);
    b.push_back(64);
    b.push_back(proto);
    put16(b, 0);
    put_addr(b, AF_INET, src);
    put_addr(b, AF_INET, dst);
    b.insert(b.end(), option_bytes, 0x01);  // NOP options
    append(b, payload);
    return b;
}

Bytes ipv6(std::uint8_t next, const Bytes& payload, const std::string& src,
           const std::string& dst) {
    // Version 6 with traffic class and flow label zero; the payload length that follows leaves out
    // this 40-byte header.
    Bytes b = {0x60, 0, 0, 0};
    put16(b, static_cast<std::uint16_t>(payload.size()));
    b.push_back(next);
    b.push_back(64);
    put_addr(b, AF_INET6, src);
    put_addr(b, AF_INET6, dst);
    append(b, payload);
    return b;
}

// The length byte counts 8-byte units beyond the first, so units_of_8 must be at least 1. With 2
// units the header is 16 bytes: next, length 1, then 14 zeros.
Bytes ext6(std::uint8_t next, std::size_t units_of_8, const Bytes& payload) {
    Bytes b = {next, static_cast<std::uint8_t>(units_of_8 - 1)};
    b.insert(b.end(), units_of_8 * 8 - 2, 0);
    append(b, payload);
    return b;
}

Bytes frag6(std::uint8_t next, std::uint16_t offset, const Bytes& payload) {
    Bytes b = {next, 0};
    // The offset, in 8-byte units, goes in the top 13 bits with the more-fragments bit clear;
    // identification 1 follows.
    put16(b, static_cast<std::uint16_t>(offset << 3U));
    b.insert(b.end(), {0, 0, 0, 1});
    append(b, payload);
    return b;
}

Bytes tcp(std::uint16_t sport, std::uint16_t dport, std::uint8_t flags) {
    Bytes b;
    put16(b, sport);
    put16(b, dport);
    b.insert(b.end(), 8, 0);  // sequence and acknowledgement numbers
    // A data offset of 5 words means a 20-byte header with no options; window 1024, checksum and
    // urgent pointer 0.
    b.push_back(0x50);        // 5 words
    b.push_back(flags);
    put16(b, 1024);
    put16(b, 0);
    put16(b, 0);
    return b;
}

Bytes udp(std::uint16_t sport, std::uint16_t dport) {
    Bytes b;
    put16(b, sport);
    put16(b, dport);
    // The 8-byte header plus the 4 payload bytes "ping".
    put16(b, 12);
    put16(b, 0);
    b.insert(b.end(), {'p', 'i', 'n', 'g'});
    return b;
}

// Echo request, type 8 code 0, zero checksum, identifier 1, sequence 1.
Bytes icmp_echo() { return {8, 0, 0, 0, 0, 1, 0, 1}; }

Bytes arp() {
    // Ethernet hardware type, protocol 0x0800, address lengths 6 and 4, operation 1; the 20 zeros
    // hold the four addresses.
    Bytes b = {0, 1, 8, 0, 6, 4, 0, 1};
    b.insert(b.end(), 20, 0);
    return b;
}

// GRE with no flags carrying protocol 0x0800.
Bytes gre() { return {0, 0, 0x08, 0x00}; }

Bytes padded(Bytes frame, std::size_t size) {
    // Only grows a frame; a longer one is returned unchanged.
    if (frame.size() < size) frame.resize(size, 0);
    return frame;
}

Bytes sll(std::uint16_t protocol, const Bytes& payload) {
    // Packet type 0 (to us), ARPHRD_ETHER, a 6-byte address padded to 8, then the protocol.
    Bytes f = {0, 0, 0, 1, 0, 6, 0x02, 0, 0, 0, 0, 1, 0, 0};
    f.push_back(static_cast<std::uint8_t>(protocol >> 8U));
    f.push_back(static_cast<std::uint8_t>(protocol));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

Bytes sll2(std::uint16_t protocol, const Bytes& payload) {
    // Protocol, reserved, interface index 2, ARPHRD_ETHER, packet type 0, address length 6.
    Bytes f = {static_cast<std::uint8_t>(protocol >> 8U), static_cast<std::uint8_t>(protocol),
               0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 0x02, 0, 0, 0, 0, 1, 0, 0};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The family is written byte by byte in the chosen order: family 2 gives 02 00 00 00 little-endian
// and 00 00 00 02 big-endian.
Bytes loopback(std::uint32_t family, bool big_endian, const Bytes& payload) {
    Bytes f(4);
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<std::uint8_t>(family >> (8U * static_cast<unsigned>(i)));
        f[big_endian ? 3 - i : i] = byte;
    }
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

void write_pcap(const std::filesystem::path& path, const std::vector<Bytes>& frames,
                int link_type) {
    pcap_t* dead = pcap_open_dead(link_type, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    if (dumper == nullptr) throw std::runtime_error(pcap_geterr(dead));
    for (const auto& f : frames) {
        // Zero timestamps, and caplen equals len, so every frame is recorded as whole.
        pcap_pkthdr h{};
        h.caplen = static_cast<bpf_u_int32>(f.size());
        h.len = h.caplen;
        pcap_dump(reinterpret_cast<u_char*>(dumper), &h, f.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
}

}  // namespace tarvo::test
