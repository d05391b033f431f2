/*
 * Holds the blocker's small value helpers: folding an IPv4-mapped IPv6 address into IPv4, naming
 * the address kinds no block may hold, and the text shown for a BlockError and a BlockOrigin. The
 * functions keep no state. The quoting helper serves only describe, so that a process name or path
 * with quotes or control bytes stays one readable field.
 */
#include "blocker/types.h"

#include <fmt/format.h>

#include <cstring>

namespace tarvo::blocker {
namespace {

// A double-quoted string with backslash escapes for quotes, backslashes and control
// characters; other bytes (UTF-8 included) pass unchanged.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default: {
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", byte);
                } else {
                    out += c;
                }
            }
        }
    }
    out += '"';
}

}  // namespace

IpAddr canonical_address(const IpAddr& ip) noexcept {
    if (!ip.is_v6()) return ip;
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const auto& b = ip.bytes();
    if (std::memcmp(b.data(), kMappedPrefix, sizeof kMappedPrefix) != 0) return ip;
    return IpAddr::v4_bytes(b.data() + sizeof kMappedPrefix);
}

std::optional<std::string_view> never_blocked_kind(const IpAddr& ip) noexcept {
    if (ip.is_v4()) {
        const std::uint32_t v = ip.v4_value();
        if ((v >> 24U) == 127) return "a loopback address";
        if (v == 0) return "the unspecified address";
        if (v == 0xFFFFFFFFU) return "the broadcast address";
        if ((v >> 28U) == 0xE) return "a multicast address";
        return std::nullopt;
    }
    const auto& b = ip.bytes();
    // ff00::/8 is multicast. Otherwise only :: and ::1 are refused, both starting with fifteen
    // zero bytes, so ::2 passes.
    if (b[0] == 0xFF) return "a multicast address";
    static constexpr std::uint8_t kZero[15] = {};
    if (std::memcmp(b.data(), kZero, sizeof kZero) != 0) return std::nullopt;
    if (b[15] == 0) return "the unspecified address";
    if (b[15] == 1) return "a loopback address";
    return std::nullopt;
}

std::string BlockError::display() const {
    switch (kind) {
        case Kind::Nftables:
            return fmt::format("nftables error: {}", text);
        case Kind::PermissionDenied:
            return "Permission denied: run as root/Administrator";
        case Kind::CommandFailed:
            return fmt::format("Failed to execute command: {}", text);
        case Kind::Process:
            return fmt::format("Process error: {}", text);
    }
    // Reached only by a kind value outside the four named ones; the raw text is then shown.
    return text;
}

std::string describe(const BlockOrigin& origin) {
    // Manual is whatever remains when the origin is neither Auto, Fleet nor a process.
    if (std::holds_alternative<AutoOrigin>(origin)) return "Auto";
    if (std::holds_alternative<FleetOrigin>(origin)) return "Fleet";
    const auto* process = std::get_if<ProcessOrigin>(&origin);
    if (process == nullptr) return "Manual";
    std::string out = fmt::format("ProcessBlock {{ pid: {}, name: ", process->pid);
    append_quoted(out, process->name);
    out += ", exe: ";
    if (process->exe) {
        out += "Some(";
        append_quoted(out, *process->exe);
        out += ')';
    } else {
        out += "None";
    }
    out += " }";
    return out;
}

}  // namespace tarvo::blocker
