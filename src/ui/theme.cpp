/*
 * Holds the seven colour themes and the startup chooser between them. theme maps a number to a
 * palette and falls back to theme 1. chooser_text draws a box that lists each theme in its own
 * primary colour. choose_theme prints that box, polls a descriptor for one line until a deadline,
 * passes the line to parse_theme_choice and prints a confirmation, with time-out, end of input and
 * read errors all ending in theme 1.
 */
#include "ui/theme.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "util/strings.h"

namespace tarvo::ui {
namespace {

// Entry n - 1 is theme n. The fields follow ThemePalette's order: primary, secondary, accent, dim,
// threat label, chooser name and confirmation.
constexpr std::array<ThemePalette, kThemeCount> kThemes = {{
    {"\x1b[96m", "\x1b[94m", "\x1b[97m", "\x1b[90m", "● MODERATE", "Cyan / Blue   -- Classic (default)",
     "Cyan/Blue"},
    {"\x1b[92m", "\x1b[97m", "\x1b[92m", "\x1b[90m", "● LOW", "Green / White -- Matrix Ops", "Green/White"},
    {"\x1b[93m", "\x1b[91m", "\x1b[93m", "\x1b[90m", "● HIGH", "Amber / Red   -- Threat Alert", "Amber/Red"},
    {"\x1b[38;5;147m", "\x1b[38;5;55m", "\x1b[38;5;207m", "\x1b[38;5;240m", "✦ STEALTH",
     "Midnight Amethyst -- Stealth Forensics", "Midnight Amethyst"},
    {"\x1b[38;5;203m", "\x1b[38;5;160m", "\x1b[38;5;196m", "\x1b[38;5;236m", "⚠️  CRITICAL",
     "Crimson Dawn -- Critical Incident", "Crimson Dawn"},
    {"\x1b[38;5;51m", "\x1b[38;5;165m", "\x1b[38;5;226m", "\x1b[38;5;244m", "⚡ ACTIVE",
     "Cyberpunk Neon -- Active Response", "Cyberpunk Neon"},
    {"\x1b[38;5;255m", "\x1b[38;5;75m", "\x1b[38;5;123m", "\x1b[38;5;250m", "❄️  LOW",
     "Arctic Frost -- Compliance Audit", "Arctic Frost"},
}};

constexpr std::string_view kWhite = "\x1b[97m";
// Fifty dashes between the plus signs, matching kChooserInner.
constexpr std::string_view kBorder = "  +--------------------------------------------------+\n";
constexpr std::size_t kChooserInner = 50;  // between the two "|"

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    // Empty or all-whitespace input gives an empty view.
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

}  // namespace

const ThemePalette& theme(int number) {
    if (number < 1 || number > kThemeCount) number = 1;
    return kThemes[static_cast<std::size_t>(number - 1)];
}

int parse_theme_choice(std::string_view reply) {
    const std::string_view t = trim(reply);
    // Only a lone "2" to "7" picks a theme: " 3\r" gives 3, while "1", "", "8" and "12" all give
    // 1.
    if (t.size() == 1 && t[0] >= '2' && t[0] <= '7') return t[0] - '0';
    return 1;
}

std::string chooser_text() {
    std::string out(kWhite);
    out += kBorder;
    out += "  |" + pad_right("       TARVO  --  Select Color Theme", kChooserInner) + "|\n";
    out += kBorder;
    for (int n = 1; n <= kThemeCount; ++n) {
        const ThemePalette& t = theme(n);
        // Each entry is shown in its theme's primary colour, and kWhite restores the border colour
        // before the closing bar.
        const std::string entry = fmt::format("[{}] {}", n, t.name);
        // "  |  " + entry padded so that the closing "|" sits in column 52.
        out += fmt::format("  |  {}{}{}|\n", t.primary, pad_right(entry, kChooserInner - 2), kWhite);
    }
    out += kBorder;
    // The reset before the prompt leaves the typed reply in the terminal's default colour.
    out += kReset;
    out += "  Enter theme [1-7] (default 1, auto in 5s): ";
    return out;
}

int choose_theme(int in_fd, std::FILE* out, std::chrono::milliseconds wait) {
    const std::string text = chooser_text();
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);

    std::string line;
    // A single deadline covers the whole wait, so retries after signals and partial reads do not
    // extend it.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool done = false;
    while (!done) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remaining time is truncated to whole milliseconds, so less than 1 ms left ends the
        // wait.
        if (left.count() <= 0) break;
        pollfd p{in_fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        // An interrupted poll is retried with the time left at that point.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;  // time-out or error
        char buf[256];
        const ssize_t n = ::read(in_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of input or error
        // Bytes up to the first newline form the reply, capped at 64; anything after the newline
        // in the same read is ignored.
        for (ssize_t i = 0; i < n && !done; ++i) {
            if (buf[i] == '\n') {
                done = true;
            } else if (line.size() < 64) {
                line += buf[i];
            }
        }
    }
    // Only a reply ended by a newline is parsed. Text typed without Enter before the deadline or
    // end of input gives theme 1.
    const int chosen = done ? parse_theme_choice(line) : 1;
    // The confirmation is printed on every path, the time-out included.
    const std::string confirmation = fmt::format("  -> {} selected\n\n", theme(chosen).confirmation);
    std::fwrite(confirmation.data(), 1, confirmation.size(), out);
    std::fflush(out);
    return chosen;
}

}  // namespace tarvo::ui
