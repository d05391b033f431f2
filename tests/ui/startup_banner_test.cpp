/*
 * Tests the startup UI. It checks the column counting that box alignment relies on, and the theme
 * chooser on a pipe: which inputs select which theme, and that nothing stays reading afterwards.
 * It also checks banner layout under every theme and with long values, how the token is shown or
 * hidden depending on the terminal, and the posture gauge. The tests strip colour escapes from the
 * rendered text before measuring or searching it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ui/startup_banner.h"
#include "ui/theme.h"
#include "util/strings.h"

namespace tarvo::ui {
namespace {

using namespace std::chrono_literals;

std::string strip_escapes(const std::string& s) {
    // Matches only SGR sequences (ESC [ digits and semicolons, ending in m). Any other escape
    // sequence stays in the text and would be counted.
    static const std::regex kEscape("\x1b\\[[0-9;]*m");
    return std::regex_replace(s, kEscape, "");
}

// getline drops each newline, and a final newline yields no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Each search restarts one character after the last match, so overlapping matches count:
    // count("aaa", "aa") is 2.
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// Emoji and ⚡ take two columns, while ✦, ● and the box glyphs take one. So "⚠️  CRITICAL" is 2 + 2
// + 8 = 12, and "✦ STEALTH" is 1 + 1 + 7 = 9.
TEST(DisplayWidth, CountsTerminalColumns) {
    const struct {
        const char* text;
        std::size_t columns;
    } cases[] = {
        {"abc", 3},           {"│┌─┐█░◉•", 8},       {"⚠️  CRITICAL", 12}, {"❄️  LOW", 7},
        {"⚡ ACTIVE", 9},      {"✦ STEALTH", 9},     {"● MODERATE", 10},   {"日本", 4},
        {"e\xcc\x81", 1},     {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.columns) << c.text;
}

// Runs the chooser on a pipe; `input` is written before it starts, and the write end is
// closed afterwards when `close_after` is set.
struct ChooserRun {
    // The theme choose_theme returned.
    int chosen = 0;
    // Everything the chooser wrote, up to 8192 bytes.
    std::string shown;
    // True when "5\n", written after the chooser returned, could still be read back whole.
    bool input_left_unread = false;
};

// The input sits in the pipe buffer before the call. Without close_after the chooser never sees
// end of input and has to wait out `wait`.
ChooserRun run_chooser(const std::string& input, bool close_after, std::chrono::milliseconds wait) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    if (!input.empty()) {
        EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    if (close_after) ::close(fds[1]);
    std::FILE* out = std::tmpfile();
    ChooserRun r;
    r.chosen = choose_theme(fds[0], out, wait);
    std::rewind(out);
    char buf[8192];
    r.shown.assign(buf, std::fread(buf, 1, sizeof buf, out));
    std::fclose(out);
    if (!close_after) {
        // Whatever arrives after the chooser has returned stays for the next reader: nothing
        // is left reading standard input.
        EXPECT_EQ(::write(fds[1], "5\n", 2), 2);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        char back[4] = {};
        r.input_left_unread = ::read(fds[0], back, sizeof back) == 2 && std::string(back, 2) == "5\n";
        ::close(fds[1]);
    }
    ::close(fds[0]);
    return r;
}

// Surrounding spaces are accepted and out-of-range numbers fall back to theme 1. "3" without a
// newline before end of input also gives theme 1, so only a complete line counts.
TEST(ThemeChooser, TakesTwoToSevenAndOtherwiseTheFirst) {
    const struct {
        const char* input;
        bool close_after;
        int theme;
        const char* confirmation;
    } cases[] = {
        {" 4 \n", true, 4, "  -> Midnight Amethyst selected\n\n"},
        {"7\n", true, 7, "  -> Arctic Frost selected\n\n"},
        {"8\n", true, 1, "  -> Cyan/Blue selected\n\n"},
        {"12\n", true, 1, "  -> Cyan/Blue selected\n\n"},
        {"1\n", true, 1, "  -> Cyan/Blue selected\n\n"},
        {"", true, 1, "  -> Cyan/Blue selected\n\n"},     // end of input
        {"3", true, 1, "  -> Cyan/Blue selected\n\n"},    // no line before the end
        {"", false, 1, "  -> Cyan/Blue selected\n\n"},    // silence until the deadline
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // 150 ms is as long as the silent case takes; the cases with a closed pipe end at end of
        // input.
        const ChooserRun r = run_chooser(c.input, c.close_after, 150ms);
        EXPECT_EQ(r.chosen, c.theme);
        EXPECT_TRUE(r.shown.ends_with(c.confirmation)) << r.shown;
        EXPECT_NE(r.shown.find("  Enter theme [1-7] (default 1, auto in 5s): "), std::string::npos);
        if (!c.close_after) {
            EXPECT_TRUE(r.input_left_unread);
        }
    }
}

TEST(ThemeChooser, BoxLinesAreFiftyTwoColumns) {
    const auto lines = lines_of(strip_escapes(chooser_text()));
    // The box is 52 columns wide and each line has two columns of indent, hence 54. The prompt
    // line is not measured.
    ASSERT_EQ(lines.size(), 12U);  // 11 box lines and the prompt
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(display_width(lines[i]), 54U) << lines[i];  // two columns of indent
    }
    EXPECT_NE(lines[3].find("[1] Cyan / Blue   -- Classic (default)"), std::string::npos);
}

// A fixed input for the banner tests. The 64-character token fills the token box exactly, and the
// interface list has two rows.
BannerInput sample() {
    BannerInput in;
    in.colour = true;
    in.interface = "eth0";
    in.filter = "(ip or ip6) and not (host 203.0.113.5)";
    in.mode = "Block";
    in.promiscuous = true;
    in.buffer_size_mb = 64;
    in.default_action = "drop";
    in.auto_cleanup = true;
    in.block_timeout_seconds = 3600;
    in.configs_dir = "/opt/tarvo/configs";
    in.rule_count = 12;
    in.hostname = "sensor-1";
    in.kernel = "6.1.0-13-amd64";
    in.timestamp = "2026-12-12 20:00:00 UTC";
    in.dashboard = "http://127.0.0.1:7878";
    in.token = std::string(64, 'a');
    in.interfaces = std::vector<InterfaceRow>{{"eth0", "", 2}, {"lo", "Loopback device", 1}};
    return in;
}

// Every line of every box ends at its right border, counted in terminal columns.
TEST(StartupBanner, EveryBoxLineEndsAtItsBorder) {
    struct Case {
        const char* name;
        BannerInput in;
    };
    std::vector<Case> cases;
    // Covers every theme from 1 to kThemeCount. The later cases test no colour, values longer than
    // their fields, an interface error without dashboard or token, and a token kept in its file.
    for (int theme = 1; theme <= kThemeCount; ++theme) {
        BannerInput in = sample();
        in.theme = theme;
        cases.push_back({"a theme", in});
    }
    {
        BannerInput in = sample();
        in.colour = false;
        cases.push_back({"plain", in});
    }
    {
        BannerInput in = sample();
        in.filter = std::string(60, 'f');
        in.configs_dir = "/" + std::string(70, 'd');
        in.preblocked = {"203.0.113.1", "203.0.113.2", "2001:db8::3", "203.0.113.4", "203.0.113.5",
                         "203.0.113.6", "203.0.113.7"};
        std::vector<InterfaceRow> rows;
        for (int i = 0; i < 12; ++i) rows.push_back({"if" + std::to_string(i), std::string(40, 'x'), 3});
        in.interfaces = rows;
        in.rule_count = 250;
        cases.push_back({"long values", in});
    }
    {
        BannerInput in = sample();
        in.interfaces = Expected<std::vector<InterfaceRow>, std::string>(Unexpected(std::string("no devices")));
        in.dashboard.reset();
        in.token.reset();
        cases.push_back({"interface error, no dashboard", in});
    }
    {
        BannerInput in = sample();
        in.token_on_terminal = false;
        in.token_file = "/run/tarvo/dashboard.token";
        cases.push_back({"token in its file", in});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " theme " + std::to_string(c.in.theme));
        for (const auto& line : lines_of(strip_escapes(render(startup_banner(c.in))))) {
            std::size_t expected = 0;
            // Single-lined boxes are 64 columns wide. Lines that start with no border glyph are
            // not measured.
            if (line.starts_with("┌") || line.starts_with("│") || line.starts_with("└")) expected = 64;
            if (line.starts_with("╔") || line.starts_with("║") || line.starts_with("╚")) {
                // The 80-column frame, or the token box that holds "  " + 64 characters + "  ".
                expected = line.find("SESSION TOKEN") != std::string::npos || display_width(line) == 70 ? 70 : 80;
            }
            if (expected != 0) {
                EXPECT_EQ(display_width(line), expected) << line;
            }
        }
    }
}

TEST(StartupBanner, RowsAndCuts) {
    BannerInput in = sample();
    in.filter = std::string(60, 'f');
    in.preblocked = {"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4",
                     "203.0.113.5", "203.0.113.6", "203.0.113.7"};
    std::vector<InterfaceRow> rows;
    for (int i = 0; i < 12; ++i) rows.push_back({"if" + std::to_string(i), "", 1});
    rows[0].name = "eth0";
    in.interfaces = rows;
    in.rule_count = 250;
    // A 60-character filter is cut to 40 characters and "...". Seven pre-blocked addresses show
    // five "+" rows and "... and 2 more". Ten of the twelve interfaces show a row with " addrs",
    // and the first is marked active. Kernel Rules shows the count of pre-blocked addresses, and
    // the token row shows only its first eight characters.
    const std::string text = strip_escapes(render(startup_banner(in)));
    EXPECT_NE(text.find("│ BPF Filter     : " + std::string(40, 'f') + "... │"), std::string::npos) << text;
    EXPECT_EQ(count(text, "│   + "), 5U);
    EXPECT_NE(text.find("│   ... and 2 more"), std::string::npos);
    EXPECT_NE(text.find("│ [!] 7 IPs pre-blocked at kernel level"), std::string::npos);
    EXPECT_EQ(count(text, " addrs"), 10U);
    EXPECT_NE(text.find("│ (*) ACTIVE eth0 "), std::string::npos);
    EXPECT_NE(text.find("│ Posture Gauge   : [██████████>] 100%"), std::string::npos);
    EXPECT_NE(text.find("│ Kernel Rules    : 7 "), std::string::npos);
    EXPECT_NE(text.find("│ Session Token  : aaaaaaaa... "), std::string::npos);
    EXPECT_NE(text.find("[*] Dashboard  : http://127.0.0.1:7878 — open in browser"), std::string::npos);
    EXPECT_NE(text.find("║  " + std::string(64, 'a') + "  ║"), std::string::npos);

    // A 43-character filter is shown uncut. With no pre-blocked address, no dashboard and no
    // token, those sections disappear and the dashboard reads DISABLED.
    in.filter = std::string(43, 'g');
    in.preblocked.clear();
    in.dashboard.reset();
    in.token.reset();
    const std::string plain = strip_escapes(render(startup_banner(in)));
    EXPECT_NE(plain.find("│ BPF Filter     : " + std::string(43, 'g')), std::string::npos);
    EXPECT_EQ(plain.find("ACTIVE THREATS"), std::string::npos);
    EXPECT_NE(plain.find("│ Dashboard      : DISABLED "), std::string::npos);
    EXPECT_EQ(plain.find("Session Token"), std::string::npos);
    EXPECT_EQ(plain.find("SESSION TOKEN"), std::string::npos);
    EXPECT_EQ(plain.find("[*] Dashboard"), std::string::npos);
}

TEST(StartupBanner, PlainTerminalGetsTheTextHeader) {
    BannerInput in = sample();
    in.colour = false;
    in.theme = 5;  // ignored without colour
    // Without colour, the header is a row of 80 '=' and a centred line of text instead of the
    // double-lined frame. The dashboard line reads "(open in browser)" instead of the dash form,
    // and the theme falls back to theme 1's labels.
    const std::string text = render(startup_banner(in));
    EXPECT_TRUE(text.starts_with(std::string(80, '=') +
                                 "\n                          T A R V O   HALVERIN SOC  v1.0.0\n"))
        << text.substr(0, 200);
    EXPECT_EQ(text.find("╔═"), text.find("\n╔") + 1);  // only the token box is double-lined
    EXPECT_NE(text.find("[*] Dashboard  : http://127.0.0.1:7878  (open in browser)"), std::string::npos);
    EXPECT_NE(text.find("● MODERATE"), std::string::npos);  // theme 1's label
    EXPECT_NE(text.find("║  SESSION TOKEN (copy this — rotates on every restart)"), std::string::npos);
}

// Standard output that is no terminal may be a journal others read: the banner names the
// file that holds the token, and shows not even its first characters.
TEST(StartupBanner, TokenOnlyOnATerminal) {
    const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // Covers every mix of colour and terminal. The token text appears only when the banner goes to
    // a terminal; otherwise the token file path is shown, in the box row and in a hint line.
    for (const bool colour : {true, false}) {
        for (const bool terminal : {true, false}) {
            SCOPED_TRACE(std::string(colour ? "colour" : "plain") + (terminal ? ", terminal" : ", pipe"));
            BannerInput in = sample();
            in.colour = colour;
            in.token = token;
            in.token_on_terminal = terminal;
            in.token_file = "/run/tarvo/dashboard.token";
            const std::string text = strip_escapes(render(startup_banner(in)));
            EXPECT_EQ(text.find(token) != std::string::npos, terminal);
            EXPECT_EQ(text.find("01234567...") != std::string::npos, terminal);
            EXPECT_EQ(text.find("│ Session Token  : /run/tarvo/dashboard.token ") != std::string::npos, !terminal)
                << text;
            EXPECT_EQ(text.find("[*] Session token: in /run/tarvo/dashboard.token — show it with "
                                "`tarvo-cli dashboard-token` (root)") != std::string::npos,
                      !terminal);
        }
    }
}

// The percentage is rules plus blocked, capped at 100. The bar has ten cells, filled as percent /
// 10 rounded down, with '>' after the filled cells. So 70 + 5 = 75 gives seven full cells, and 250
// + 7 caps at a full bar.
TEST(StartupBanner, PostureGauge) {
    const struct {
        std::size_t rules, blocked;
        const char* text;
    } cases[] = {
        {0, 0, "[>░░░░░░░░░░]   0%"},
        {70, 5, "[███████>░░░]  75%"},
        {100, 0, "[██████████>] 100%"},
        {250, 7, "[██████████>] 100%"},
    };
    for (const auto& c : cases) EXPECT_EQ(posture_gauge(c.rules, c.blocked), c.text);
}

}  // namespace
}  // namespace tarvo::ui
