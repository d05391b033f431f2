#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarvo::exports {  // `export` is a keyword

enum class ExportKind : std::uint8_t { Threat = 0, Block = 1, Alert = 2, AutoBlock = 3, FleetBlock = 4 };
// "threat", "block", "alert", "auto_block", "fleet_block"
std::string_view describe(ExportKind kind);

enum class ExportSeverity : std::uint8_t { Low, Medium, High, Critical };
// "LOW", "MEDIUM", "HIGH", "CRITICAL"
std::string_view describe(ExportSeverity severity);

// Text of at most N - 1 bytes held in place, so that an event is built and queued without
// allocating. A longer text is cut on a UTF-8 character boundary.
template <std::size_t N>
class InlineText {
    static_assert(N <= 256, "the length is one byte");

public:
    InlineText() = default;
    explicit InlineText(std::string_view s) noexcept { assign(s); }

    void assign(std::string_view s) noexcept {
        std::size_t n = std::min(s.size(), N - 1);
        if (n < s.size()) {
            // Back off the continuation bytes of a character the cut would split.
            while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0U) == 0x80U) --n;
        }
        std::copy_n(s.data(), n, data_.data());
        len_ = static_cast<std::uint8_t>(n);
    }
    std::string_view view() const noexcept { return {data_.data(), len_}; }

private:
    std::array<char, N> data_;  // only the first len_ bytes are ever read
    std::uint8_t len_ = 0;
};

// One security decision for the export stream: built on the packet loop for each block,
// alert and threat, queued, then serialised once by the dispatcher. Trivially copyable;
// the timestamp text is formed from `time` when the line is written, off the packet path.
struct ExportEvent {
    using Clock = std::chrono::system_clock;

    Clock::time_point time;
    // Set instead of `time` by the packet loop, which reads only the monotonic clock: the
    // dispatcher maps it to the wall clock it reads once per batch.
    std::chrono::steady_clock::time_point at{};
    ExportKind kind = ExportKind::Alert;
    ExportSeverity severity = ExportSeverity::Medium;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    InlineText<48> src_ip;    // the longest IPv6 text is 45 bytes
    InlineText<48> dst_ip;    // or "local" for a threat
    InlineText<16> protocol;  // "TCP" ... "PROTO(255)"
    InlineText<64> process;   // the name or "unknown"
    InlineText<208> detail;   // the loop's detail texts are shorter
    // An auto_block or fleet_block event's: the block's length, and whether Monitor mode only reports it.
    std::uint64_t duration_secs = 0;
    bool dry_run = false;
    InlineText<64> origin_host;  // a fleet_block event's: the host that decided it

    static ExportEvent make(ExportKind kind, ExportSeverity severity, Clock::time_point time,
                            std::string_view src_ip, std::string_view dst_ip,
                            std::uint16_t src_port, std::uint16_t dst_port,
                            std::string_view protocol, std::string_view process,
                            std::string_view detail) noexcept;
};
static_assert(std::is_trivially_copyable_v<ExportEvent>);

// "2025-03-01T13:03:07.123456789+00:00": UTC with 3, 6 or 9 fractional digits as the
// value needs them, none for whole seconds.
std::string rfc3339_utc(ExportEvent::Clock::time_point t);

// Appends the event's wire line: a compact JSON object with its keys in the fixed order
// timestamp, kind, src_ip, dst_ip, src_port, dst_port, protocol, process, detail, severity,
// then a line feed. Bytes that are not UTF-8 become U+FFFD, so every event has a line.
void append_wire_line(const ExportEvent& event, std::string& out);
std::string wire_line(const ExportEvent& event);

}  // namespace tarvo::exports
