/*
 * Turns a Protocol into the text shown in logs and matched by rules; names for protocol numbers
 * without their own kind come from a table built on first use.
 */
#include "capture/packet_info.h"

#include <array>
#include <string>

#include <fmt/format.h>

namespace tarvo::capture {
namespace {

// "PROTO(n)" for every protocol number, built once so describing allocates nothing.
const std::array<std::string, 256>& proto_names() {
    // A function-local static is built once, on the first call, and lives for the rest of the
    // program, so every view that describe returns from it stays valid.
    static const std::array<std::string, 256> names = [] {
        std::array<std::string, 256> n;
        for (std::size_t i = 0; i < n.size(); ++i) n[i] = fmt::format("PROTO({})", i);
        return n;
    }();
    return names;
}

}  // namespace

std::string_view Protocol::describe() const noexcept {
    switch (kind_) {
        case Kind::Tcp: return "TCP";
        case Kind::Udp: return "UDP";
        case Kind::Icmp: return "ICMP";
        case Kind::Icmpv6: return "ICMPv6";
        case Kind::Igmp: return "IGMP";
        case Kind::Other: break;
    }
    // number_ is a uint8_t, so it always indexes inside the 256 entries; Kind::Other with number
    // 50 gives "PROTO(50)".
    return proto_names()[number_];
}

std::string_view Protocol::rule_name() const noexcept {
    return kind_ == Kind::Other ? std::string_view("OTHER") : describe();
}

}  // namespace tarvo::capture
