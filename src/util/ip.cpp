/*
 * Parses and formats IP addresses and CIDR networks. IpAddr::parse hands the text to inet_pton,
 * trying IPv4 before IPv6. format_to writes the text form with put_v4 and put_hex, collapsing the
 * longest run of zero IPv6 words to "::". IpNetwork turns the prefix into a byte mask, clears the
 * base's host bits with it, and keeps mask and masked base as two 64-bit words for contains.
 */
#include "util/ip.h"

#include <arpa/inet.h>

#include <charconv>

namespace tarvo {
namespace {

// Each octet is written without leading zeros: 7 gives one digit, 10 two, 192 three; returns the
// position after the last character written.
char* put_v4(const std::uint8_t* octets, char* out) noexcept {
    for (std::size_t i = 0; i < 4; ++i) {
        const unsigned octet = octets[i];
        if (i > 0) *out++ = '.';
        if (octet >= 100) *out++ = static_cast<char>('0' + octet / 100);
        if (octet >= 10) *out++ = static_cast<char>('0' + octet / 10 % 10);
        *out++ = static_cast<char>('0' + octet % 10);
    }
    return out;
}

// Lowercase hex from the top nibble down, leading zeros dropped, e.g. 0x0db8 gives "db8"; the
// shift == 0 case writes "0" for a zero word.
char* put_hex(unsigned word, char* out) noexcept {
    constexpr std::string_view kDigits = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned digit = (word >> static_cast<unsigned>(shift)) & 0xFU;
        if (digit != 0 || started || shift == 0) {
            *out++ = kDigits[digit];
            started = true;
        }
    }
    return out;
}

}  // namespace

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    // 45 characters is the longest IPv6 text form; the bound also keeps the copy and its
    // terminator inside buf.
    if (text.empty() || text.size() > 45) return std::nullopt;
    char buf[64];
    // inet_pton needs a null-terminated string, which a string_view does not provide.
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    std::uint8_t bytes[16];
    if (::inet_pton(AF_INET, buf, bytes) == 1) return v4_bytes(bytes);
    if (::inet_pton(AF_INET6, buf, bytes) == 1) return v6_bytes(bytes);
    return std::nullopt;
}

std::size_t IpAddr::format_to(char* out) const noexcept {
    const auto& b = bytes_;
    if (is_v4()) return static_cast<std::size_t>(put_v4(b.data(), out) - out);
    std::array<unsigned, 8> words{};
    for (std::size_t i = 0; i < 8; ++i) words[i] = (unsigned{b[2 * i]} << 8U) | b[2 * i + 1];
    // The longest run of two or more zero words (the first of equal runs) becomes "::".
    std::size_t best_base = 8;
    std::size_t best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < 8 && words[end] == 0) ++end;
        // Strict > keeps the first of equal runs: 1:0:0:2:0:0:3:4 becomes "1::2:0:0:3:4".
        if (end - i > best_len) {
            best_base = i;
            best_len = end - i;
        }
        i = end;
    }
    // A lone zero word stays "0"; only runs of two or more become "::".
    if (best_len < 2) best_base = 8;
    char* p = out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i >= best_base && i < best_base + best_len) {
            // One colon here; the separator before the next word adds the second, so words 0..6
            // zero and a last word of 1 give "::1".
            if (i == best_base) *p++ = ':';
            continue;
        }
        if (i != 0) *p++ = ':';
        // IPv4-compatible (::a.b.c.d) and IPv4-mapped (::ffff:a.b.c.d) addresses.
        if (i == 6 && best_base == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xffff))) {
            p = put_v4(b.data() + 12, p);
            return static_cast<std::size_t>(p - out);
        }
        p = put_hex(words[i], p);
    }
    // A run that reaches the last word needs a closing colon: fe80:: and, for all zeros, "::".
    if (best_base != 8 && best_base + best_len == 8) *p++ = ':';
    return static_cast<std::size_t>(p - out);
}

std::string IpAddr::to_string() const {
    char buf[64];
    return {buf, format_to(buf)};
}

IpNetwork::IpNetwork(IpAddr base, std::uint8_t prefix) : prefix_(prefix) {
    std::array<std::uint8_t, 16> mask{};
    // Only the family's bytes get mask bits; for IPv4 the other 12 stay zero, so the second word
    // of contains compares 0 with 0.
    for (std::size_t i = 0; i < base.byte_size(); ++i) {
        const std::size_t first_bit = i * 8;
        if (first_bit + 8 <= prefix) {
            mask[i] = 0xFF;
        } else if (first_bit < prefix) {
            // A prefix ending inside a byte keeps its top bits: prefix 20 at byte 2 (first_bit 16)
            // gives 0xFF << 4, i.e. 0xF0.
            mask[i] = static_cast<std::uint8_t>(0xFFU << (8 - (prefix - first_bit)));
        }
    }
    std::array<std::uint8_t, 16> b = base.bytes();
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(b[i] & mask[i]);
    base_ = base.is_v4() ? IpAddr::v4_bytes(b.data()) : IpAddr::v6_bytes(b.data());
    // contains reads the address bytes into two words the same way, so the compare holds whatever
    // the machine's byte order.
    std::memcpy(mask_, mask.data(), sizeof mask_);
    std::memcpy(masked_, b.data(), sizeof masked_);
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
    // With no slash, find returns npos and substr takes the whole text; the prefix then stays the
    // full length.
    const std::size_t slash = text.find('/');
    const auto addr = IpAddr::parse(text.substr(0, slash));
    if (!addr) return std::nullopt;
    const unsigned max = addr->is_v4() ? 32 : 128;
    unsigned prefix = max;
    if (slash != std::string_view::npos) {
        const std::string_view p = text.substr(slash + 1);
        const auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
        if (p.empty() || ec != std::errc{} || ptr != p.data() + p.size() || prefix > max) {
            return std::nullopt;
        }
    }
    return IpNetwork(*addr, static_cast<std::uint8_t>(prefix));
}

// The base goes through the fmt formatter for IpAddr, that is, format_to.
std::string IpNetwork::to_string() const { return fmt::format("{}/{}", base_, prefix_); }

}  // namespace tarvo
