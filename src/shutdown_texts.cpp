/*
 * Builds the console texts shown at shutdown: a signal line, a shutdown banner, a closing banner
 * and a final report of the run's figures. Each banner has a plain form made of '=' rules and a
 * framed form drawn with box characters, wrapped in an ANSI colour code and closed with a reset.
 * Each function only returns a string; printing it is left to the caller.
 */
#include "shutdown_texts.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "util/strings.h"

namespace tarvo::banner {
namespace {

constexpr std::string_view kRed = "\x1b[91m";
constexpr std::string_view kMagenta = "\x1b[95m";
constexpr std::string_view kCyan = "\x1b[96m";
constexpr std::string_view kReset = "\x1b[0m";

// Frame rows are a border glyph, 78 fill columns and a border glyph. repeat() is used for "═"
// because it is a multi-byte UTF-8 character, while std::string(n, c) repeats a single byte, as
// for the spaces.
const std::string kTop = "╔" + repeat("═", 78) + "╗\n";
const std::string kEmpty = "║" + std::string(78, ' ') + "║\n";
const std::string kBottom = "╚" + repeat("═", 78) + "╝\n";
const std::string kRule = std::string(80, '=') + "\n";

}  // namespace

std::string signal_line(std::string_view signal_name) {
    return fmt::format("\n[!] Shutdown signal received ({})...\n", signal_name);
}

std::string shutdown_banner(bool plain) {
    // The plain form carries no escape codes or box characters.
    if (plain) {
        return "\n" + kRule + "                       TARVO HALVERIN SOC  --  SHUTDOWN\n" + kRule +
               "\n";
    }
    return fmt::format(
        "{}\n{}{}{}{}{}{}\n", kRed, kTop, kEmpty,
        "║                        TARVO HALVERIN SOC SHUTDOWN                           ║\n",
        kEmpty, kBottom, kReset);
}

std::string closing_banner(bool plain) {
    if (plain) {
        return kRule + "  All monitoring pipelines terminated\n" +
               "  Kernel telemetry streams disconnected\n" +
               "  Security services safely shut down\n" + "  Stay safe out there, operator.\n" +
               kRule + "                        TARVO HALVERIN  --  OFFLINE\n" + kRule + "\n";
    }
    // The magenta code opens the frame, and kReset at its end restores the terminal's colour.
    std::string out = std::string(kMagenta) + "\n" + kTop + kEmpty;
    out += "║                         TARVO HALVERIN OFFLINE                              ║\n";
    out += kEmpty;
    out += "║                  All monitoring pipelines terminated                        ║\n";
    out += "║                  Kernel telemetry streams disconnected                      ║\n";
    out += "║                  Security services safely shut down                         ║\n";
    out += kEmpty;
    out += "║                     Stay safe out there, operator.                          ║\n";
    out += kEmpty + kBottom + std::string(kReset) + "\n";
    return out;
}

double FinalFigures::average_pps() const {
    // Runtime is floored at 0.001 s, so a zero runtime does not divide by zero: 500 packets in 0 s
    // give 500000 pps.
    return static_cast<double>(packets) / std::max(runtime_secs, 0.001);
}

std::string shortest_decimal(double v) {
    // With no precision, to_chars in fixed notation gives the shortest text that reads back as the
    // same double: 1234.5 gives "1234.5", and 1e20 gives "100000000000000000000".
    std::array<char, 400> buf{};  // fixed notation of the largest double needs 309 digits
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                                         std::chars_format::fixed);
    // If to_chars fails, fmt's default formatting of the value is used instead.
    if (ec != std::errc{}) return fmt::format("{}", v);
    return {buf.data(), end};
}

std::string final_report(const FinalFigures& f) {
    std::string out = fmt::format("\n{}\n", kCyan);
    out += "+--------------------  FINAL OPERATION REPORT  ---------------------------+\n";
    out += "|" + std::string(74, ' ') + "|\n";
    const auto count_line = [&out](std::string_view label, std::uint64_t value) {
        // Each value is right-aligned in a 12-wide field and followed by a fixed run of spaces
        // before the closing bar. A value wider than its field widens that line.
        out += fmt::format("|  {} : {:>12}{}|\n", label, value, std::string(34, ' '));
    };
    count_line("Total Packets Processed", f.packets);
    count_line("Threats Blocked        ", f.blocks);
    count_line("Security Alerts Raised ", f.alerts);
    out += fmt::format("|  Average Throughput      : {:>9} pps{}|\n",
                       shortest_decimal(f.average_pps()), std::string(30, ' '));
    // Runtime is shown with one decimal in a 9-wide field: 12.345 becomes "     12.3".
    out += fmt::format("|  Total Runtime           : {:>9.1f} seconds{}|\n", f.runtime_secs,
                       std::string(26, ' '));
    // The webhook drop and socket client lines appear only when export is active.
    if (f.export_active) {
        count_line("Webhook Export Drops   ", f.webhook_drops);
        count_line("Active Socket Clients  ", f.socket_clients);
    }
    out += "|" + std::string(74, ' ') + "|\n";
    out += "+" + std::string(74, '-') + "+\n";
    out += fmt::format("{}\n\n", kReset);
    return out;
}

}  // namespace tarvo::banner
