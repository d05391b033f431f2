/*
 * Turns an ExportEvent into its one-line JSON wire form without a JSON library. append_wire_line
 * writes the fixed keys in order into the caller's string, builds the UTC RFC 3339 timestamp by
 * hand from the event's system_clock time, and escapes each text field as a JSON string. wire_line
 * and rfc3339_utc wrap it and start from an empty string. Every helper only appends, so one buffer
 * can collect many lines back to back.
 */
#include "export/event.h"

#include <fmt/format.h>

#include <array>

#include "util/strings.h"

namespace tarvo::exports {
namespace {

// Year, month, day of a count of days since 1970-01-01 in the proleptic Gregorian
// calendar (H. Hinnant's civil_from_days).
struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The era is a 400-year cycle, and months are counted from March, so January and February belong
// to the next year (the m <= 2 term). Traced for z = 0: era 4, doe 135080, yoe 369, doy 306, mp
// 10, d 1, m 1, year 369 + 1600 + 1, giving 1970-01-01.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    // Subtracting before dividing makes the division round down for days before the shift point,
    // so doe stays in 0..146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Writes exactly `width` digits, the low ones, zero-padded on the left: v = 7 with width 2 gives
// "07". width must not pass the 20-byte buffer.
void put_digits(std::string& out, std::uint64_t v, int width) {
    std::array<char, 20> buf{};
    for (int i = width - 1; i >= 0; --i) {
        buf[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    out.append(buf.data(), static_cast<std::size_t>(width));
}

// Counts the digits first so that put_digits can fill them from the right: 65535 gives width 5,
// and 0 keeps width 1 and prints "0".
void append_decimal(std::string& out, std::uint16_t v) {
    int width = 1;
    for (unsigned rest = v / 10U; rest != 0; rest /= 10U) ++width;
    put_digits(out, v, width);
}

void append_timestamp(std::string& out, ExportEvent::Clock::time_point t) {
    using namespace std::chrono;
    // C++ division truncates toward zero, so a negative remainder is moved into range by borrowing
    // one from the whole part. For ns = -1: secs -1 with frac 999999999, then days -1 with sod
    // 86399, giving 1969-12-31T23:59:59.999999999.
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t frac = ns % 1'000'000'000;
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    std::int64_t days = secs / 86400;
    std::int64_t sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    const Civil c = civil_from_days(days);
    put_digits(out, static_cast<std::uint64_t>(c.year < 0 ? 0 : c.year), 4);
    out.push_back('-');
    put_digits(out, c.month, 2);
    out.push_back('-');
    put_digits(out, c.day, 2);
    out.push_back('T');
    put_digits(out, static_cast<std::uint64_t>(sod / 3600), 2);
    out.push_back(':');
    put_digits(out, static_cast<std::uint64_t>(sod / 60 % 60), 2);
    out.push_back(':');
    put_digits(out, static_cast<std::uint64_t>(sod % 60), 2);
    const auto f = static_cast<std::uint64_t>(frac);
    // Uses the shortest of 3, 6 or 9 digits that holds the value exactly: 123000000 gives ".123",
    // 123456000 gives ".123456", 5 gives ".000000005".
    if (f != 0) {
        out.push_back('.');
        if (f % 1'000'000 == 0) {
            put_digits(out, f / 1'000'000, 3);
        } else if (f % 1000 == 0) {
            put_digits(out, f / 1000, 6);
        } else {
            put_digits(out, f, 9);
        }
    }
    out.append("+00:00");
}

// A JSON string in the compact form nlohmann::json writes: the two-character escapes
// where JSON has them, \u00xx for the other control characters, everything else as is.
void append_escaped_valid(std::string& out, std::string_view s) {
    // Bytes that need no escape are copied in runs rather than one at a time. Bytes of 0x80 and
    // above pass through unchanged, because the input is already valid UTF-8.
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flushes the run before the byte that needs escaping; `run` then skips past that byte.
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default: {
                const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4U], kHex[c & 0xFU]};
                out.append(esc, sizeof esc);
            }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void append_string(std::string& out, std::string_view s) {
    // The common valid case escapes the view directly; only invalid input pays for a repaired
    // copy.
    if (is_valid_utf8(s)) {
        append_escaped_valid(out, s);
    } else {
        append_escaped_valid(out, to_valid_utf8(s));  // rare: allocates only here
    }
}

// The key is written without escaping, so it must be a plain literal name, as every caller here
// passes.
void append_key(std::string& out, std::string_view key) {
    out.push_back('"');
    out.append(key);
    out.append("\":");
}

}  // namespace

std::string_view describe(ExportKind kind) {
    switch (kind) {
        case ExportKind::Threat:
            return "threat";
        case ExportKind::Block:
            return "block";
        case ExportKind::Alert:
            return "alert";
        case ExportKind::AutoBlock:
            return "auto_block";
        case ExportKind::FleetBlock:
            return "fleet_block";
    }
    // Reached only by a value outside the enumerators, such as one cast from a raw byte.
    return "alert";
}

std::string_view describe(ExportSeverity severity) {
    switch (severity) {
        case ExportSeverity::Low:
            return "LOW";
        case ExportSeverity::Medium:
            return "MEDIUM";
        case ExportSeverity::High:
            return "HIGH";
        case ExportSeverity::Critical:
            return "CRITICAL";
    }
    return "MEDIUM";
}

// Fills only the common fields. duration_secs, dry_run, origin_host and `at` keep their defaults,
// and each text is cut to its InlineText capacity instead of failing, which keeps this noexcept.
ExportEvent ExportEvent::make(ExportKind kind, ExportSeverity severity, Clock::time_point time,
                              std::string_view src_ip, std::string_view dst_ip,
                              std::uint16_t src_port, std::uint16_t dst_port,
                              std::string_view protocol, std::string_view process,
                              std::string_view detail) noexcept {
    ExportEvent e;
    e.time = time;
    e.kind = kind;
    e.severity = severity;
    e.src_port = src_port;
    e.dst_port = dst_port;
    e.src_ip.assign(src_ip);
    e.dst_ip.assign(dst_ip);
    e.protocol.assign(protocol);
    e.process.assign(process);
    e.detail.assign(detail);
    return e;
}

std::string rfc3339_utc(ExportEvent::Clock::time_point t) {
    std::string out;
    append_timestamp(out, t);
    return out;
}

void append_wire_line(const ExportEvent& e, std::string& out) {
    out.append("{\"timestamp\":\"");
    append_timestamp(out, e.time);
    // kind and severity come from describe's fixed words, which need no escaping.
    out.append("\",\"kind\":\"");
    out.append(describe(e.kind));
    out.push_back('"');
    out.push_back(',');
    append_key(out, "src_ip");
    append_string(out, e.src_ip.view());
    out.push_back(',');
    append_key(out, "dst_ip");
    append_string(out, e.dst_ip.view());
    out.push_back(',');
    append_key(out, "src_port");
    append_decimal(out, e.src_port);
    out.push_back(',');
    append_key(out, "dst_port");
    append_decimal(out, e.dst_port);
    out.push_back(',');
    append_key(out, "protocol");
    append_string(out, e.protocol.view());
    out.push_back(',');
    append_key(out, "process");
    append_string(out, e.process.view());
    out.push_back(',');
    append_key(out, "detail");
    append_string(out, e.detail.view());
    out.append(",\"severity\":\"");
    out.append(describe(e.severity));
    out.push_back('"');
    // Only the two block kinds carry extra keys after severity. An auto_block also tells whether
    // Monitor mode only reported it, and a fleet_block names the host that decided it.
    if (e.kind == ExportKind::AutoBlock) {
        out.append(",\"duration_secs\":");
        out.append(fmt::format_int(e.duration_secs).str());
        out.append(e.dry_run ? ",\"action\":\"would_block\"" : ",\"action\":\"blocked\"");
    } else if (e.kind == ExportKind::FleetBlock) {
        out.append(",\"duration_secs\":");
        out.append(fmt::format_int(e.duration_secs).str());
        out.push_back(',');
        append_key(out, "origin_host");
        append_string(out, e.origin_host.view());
    }
    out.append("}\n");
}

std::string wire_line(const ExportEvent& event) {
    std::string out;
    // Enough for a typical line, so the usual case appends without growing.
    out.reserve(256);
    append_wire_line(event, out);
    return out;
}

}  // namespace tarvo::exports
