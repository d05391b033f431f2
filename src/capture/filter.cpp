#include "capture/filter.h"

#include <pcap/pcap.h>

#include <memory>

#include <fmt/format.h>

#include "logger/logger.h"
#include "util/ip.h"

namespace tarvo::capture {

Expected<Ok, std::string> validate_filter(const std::string& filter, int link_type) {
    const std::unique_ptr<pcap_t, decltype(&pcap_close)> dead(pcap_open_dead(link_type, 65535),
                                                              &pcap_close);
    if (!dead) {
        return Unexpected(std::string("Could not create validation handle: pcap_open_dead failed"));
    }
    // Compiling is the whole check: libpcap refuses pcap_setfilter on a dead handle
    // ("A filter cannot be set on a pcap_open_dead pcap_t"), for valid filters too.
    bpf_program raw{};
    if (pcap_compile(dead.get(), &raw, filter.c_str(), 1, 0) != 0) {
        return Unexpected(fmt::format("Invalid BPF filter '{}': {}", filter, pcap_geterr(dead.get())));
    }
    pcap_freecode(&raw);
    return Ok{};
}

namespace {

// The Ethernet type field at `at` names an 802.1Q, 802.1ad or legacy QinQ tag, as the
// decoder reads them.
std::string tag_test(std::size_t at) {
    return fmt::format("(ether[{0}:2] = 0x8100 or ether[{0}:2] = 0x88a8 or ether[{0}:2] = 0x9100)",
                       at);
}

// `address` as the source or destination of the IP header behind the type field at `at`.
std::string host_bytes(std::size_t at, const IpAddr& address) {
    const auto& b = address.bytes();
    const auto word = [&](std::size_t field, std::size_t i) {
        const std::uint32_t value = (std::uint32_t{b[i]} << 24U) | (std::uint32_t{b[i + 1]} << 16U) |
                                    (std::uint32_t{b[i + 2]} << 8U) | std::uint32_t{b[i + 3]};
        return fmt::format("ether[{}:4] = 0x{:08x}", field + i, value);
    };
    const std::size_t ip = at + 2;
    if (address.is_v4()) return fmt::format("{} or {}", word(ip + 12, 0), word(ip + 16, 0));
    std::string src;
    std::string dst;
    for (std::size_t i = 0; i < 16; i += 4) {
        src += (i == 0 ? "" : " and ") + word(ip + 8, i);
        dst += (i == 0 ? "" : " and ") + word(ip + 24, i);
    }
    return fmt::format("({}) or ({})", src, dst);
}

// IPv4 or IPv6 behind the type field at `at`, to or from none of `hosts`.
std::string ip_behind(std::size_t at, const std::vector<IpAddr>& hosts) {
    std::string out;
    for (const bool v4 : {true, false}) {
        std::string excluded;
        for (const auto& h : hosts) {
            if (h.is_v4() != v4) continue;
            if (!excluded.empty()) excluded += " or ";
            excluded += host_bytes(at, h);
        }
        std::string type = fmt::format("ether[{}:2] = {}", at, v4 ? "0x0800" : "0x86dd");
        if (!excluded.empty()) type = fmt::format("({} and not ({}))", type, excluded);
        out += (v4 ? "(" : " or ") + type;
    }
    return out + ")";
}

}  // namespace

std::string build_auto_filter(const std::vector<std::string>& preblock, int link_type) {
    std::vector<IpAddr> hosts;
    std::string host_words;
    for (const auto& address : preblock) {
        // A word would make libpcap resolve it as a host name at startup (a DNS query)
        // or fail to compile, which would stop capture altogether.
        const auto ip = IpAddr::parse(address);
        if (!ip) {
            logger::warn("tarvo", fmt::format("Pre-block entry '{}' is not an IP address — left "
                                              "out of the BPF filter",
                                              address));
            continue;
        }
        hosts.push_back(*ip);
        if (!host_words.empty()) host_words += " or ";
        host_words += "host " + address;
    }
    std::string untagged = "(ip or ip6)";
    if (!host_words.empty()) untagged += " and not (" + host_words + ")";
    if (link_type != kEthernetLinkType) return untagged;
    if (!host_words.empty()) untagged = "(" + untagged + ")";
    // Tagged frames are matched by their bytes, not with libpcap's `vlan`: on a live Linux
    // socket the first `vlan` also takes a tag the kernel moved into the metadata, the
    // offsets it shifts carry past an `or` into every later branch, and libpcap 1.10's
    // optimizer loses the unshifted offset of the metadata branch once anything precedes
    // it, so a stripped frame is read 4 bytes off. The filter sees the frame as the kernel
    // left it: up to two tags still in the bytes (a live socket has already taken the
    // outer tag of a QinQ frame out of them, a capture file has not).
    return fmt::format("{} or ({} and ({} or ({} and {})))", untagged, tag_test(12),
                       ip_behind(16, hosts), tag_test(16), ip_behind(20, hosts));
}

std::string choose_filter(const std::optional<std::string>& configured,
                          const std::vector<std::string>& preblock, int link_type) {
    if (configured) {
        auto valid = validate_filter(*configured, link_type);
        if (valid) {
            logger::info("tarvo", "Using config BPF filter", {{"filter", *configured}});
            return *configured;
        }
        logger::warn("tarvo",
                     fmt::format("Config BPF filter invalid: {} — falling back", valid.error()));
    }
    std::string filter = build_auto_filter(preblock, link_type);
    logger::info("tarvo", "Using auto-built BPF filter", {{"filter", filter}});
    return filter;
}

}  // namespace tarvo::capture
